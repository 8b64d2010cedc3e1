// The readable timeline of a run: what changed at the board and in the controller, and the
// outcome of the scenario's checks, one line each with the simulated time.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "names.h"

namespace scenario {

class Timeline {
public:
    Timeline(std::ostream &out, bool quiet) : out_(out), quiet_(quiet) {}

    void power_on(uint64_t cycle);
    void output_changed(uint64_t cycle, const machine::OutputInfo &output, bool on);
    void input_changed(uint64_t cycle, const machine::InputInfo &input, bool high);
    void state_changed(uint64_t cycle, uint32_t state);
    // Counts green LED blinks; reports the count at most about once a second.
    void green_led_on(uint64_t cycle);
    void action(uint64_t cycle, std::string_view text);   // a scenario line applied
    void passed(uint64_t cycle, std::string_view text);   // an expect that held
    void failure(std::string_view message);               // shown even when quiet
    void note(uint64_t cycle, std::string_view text);

private:
    void line(uint64_t cycle, std::string_view text);

    std::ostream &out_;
    bool quiet_;
    uint64_t blinks_ = 0;
    uint64_t last_blink_report_ = 0;
    bool blink_reported_ = false;
};

}  // namespace scenario
