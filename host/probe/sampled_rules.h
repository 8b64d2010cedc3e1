// The safety rules a run on a live board can judge from samples of its pins and record: only
// what the samples prove broken is reported, whatever happened between two of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace probe {

// What one sample shows of the fan.
struct FanSample {
    uint64_t time = 0;       // 40 MHz cycles
    bool on = false;         // the fan output as its pin is driven
    bool excused = false;    // the record shows FSC_POWER_OFF or output-test mode
};

// fan-hold-off: a fan the fan control switched on stays on at least 5 s (less one 2 ms tick),
// unless a power-off switches it off. It was on for at most the time from the sample before the
// one that showed it on to the one that showed it off; the record shows a power-off or
// output-test mode up to a refresh late, so the verdict waits two refreshes.
class FanHoldOffRule {
public:
    // The detail of a violation this sample proves, if any.
    std::optional<std::string> sample(const FanSample &s);
    void reset_made() { excused_ = true; }  // the firmware starts again: no hold-off across it
    uint64_t checks() const { return checks_; }

private:
    std::optional<FanSample> last_;
    uint64_t on_after_ = 0;
    bool excused_ = false;
    std::optional<uint64_t> off_seen_;
    uint64_t checks_ = 0;
};

}  // namespace probe
