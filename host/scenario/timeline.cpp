#include "timeline.h"

#include <cstdio>

#include "scenario.h"

namespace scenario {
namespace {

constexpr uint64_t cycles_per_second = 40'000'000;

}  // namespace

void Timeline::line(uint64_t cycle, std::string_view text)
{
    if (quiet_) {
        return;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%11s  ", format_time(cycle).c_str());
    out_ << time << text << '\n';
}

void Timeline::power_on(uint64_t cycle)
{
    blinks_ = 0;
    blink_reported_ = false;
    line(cycle, "power on");
}

void Timeline::output_changed(uint64_t cycle, const machine::OutputInfo &output, bool on)
{
    line(cycle, std::string(output.name) + (on ? " on" : " off"));
}

void Timeline::input_changed(uint64_t cycle, const machine::InputInfo &input, bool high)
{
    line(cycle, std::string(input.name) + (high ? " high" : " low"));
}

void Timeline::state_changed(uint64_t cycle, uint32_t state)
{
    const char *name = machine::state_name(state);
    line(cycle, "state " + (name != nullptr ? std::string(name) : std::to_string(state)));
}

void Timeline::green_led_on(uint64_t cycle)
{
    ++blinks_;
    if (!blink_reported_ || cycle - last_blink_report_ >= cycles_per_second) {
        line(cycle, "green LED blinks " + std::to_string(blinks_));
        last_blink_report_ = cycle;
        blink_reported_ = true;
    }
}

void Timeline::action(uint64_t cycle, std::string_view text)
{
    line(cycle, "> " + std::string(text));
}

void Timeline::passed(uint64_t cycle, std::string_view text)
{
    line(cycle, "ok " + std::string(text));
}

void Timeline::note(uint64_t cycle, std::string_view text)
{
    line(cycle, text);
}

void Timeline::failure(std::string_view message)
{
    out_ << message << '\n';
}

}  // namespace scenario
