#include "sampled_rules.h"

#include "scenario.h"

namespace probe {
namespace {

constexpr uint64_t cycles_per_ms = 40'000;
constexpr uint64_t hold_off = 5000 * cycles_per_ms - 2 * cycles_per_ms;
constexpr uint64_t record_delay = 700 * cycles_per_ms;  // two 300 ms refreshes and a margin

}  // namespace

std::optional<std::string> FanHoldOffRule::sample(const FanSample &s)
{
    const bool was_on = last_ && last_->on;
    if (s.excused) {
        excused_ = true;
    }
    if (last_ && !was_on && s.on) {
        on_after_ = last_->time;
        excused_ = s.excused;
    } else if (was_on && !s.on) {
        off_seen_ = s.time;
    }
    last_ = s;
    if (!off_seen_ || s.time < *off_seen_ + record_delay) {
        return std::nullopt;
    }
    const uint64_t longest = *off_seen_ - on_after_;
    const bool broken = !excused_ && longest < hold_off;
    const uint64_t on_after = on_after_;
    const uint64_t off_seen = *off_seen_;
    off_seen_.reset();
    ++checks_;
    if (!broken) {
        return std::nullopt;
    }
    return "the fan was on for at most " + std::to_string(longest / cycles_per_ms) + " ms (on after " +
           scenario::format_time(on_after) + ", off by " + scenario::format_time(off_seen) + ")";
}

}  // namespace probe
