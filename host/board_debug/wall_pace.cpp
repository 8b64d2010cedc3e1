#include "wall_pace.h"

#include <algorithm>

#include "processor.h"
#include "sim.h"

namespace board_debug {
namespace {

constexpr double cycles_per_second = 1000.0 * static_cast<double>(sim::cycles_per_ms);
// A host too slow for the pace leaves the run behind the wall clock; once it can keep up again
// the run catches up by at most this much, not with a burst of everything it fell behind by.
constexpr std::uint64_t catch_up_cycles = 20 * sim::cycles_per_ms;
// The least the run goes on by at a time while the wall clock leads it by less than its end: a
// tenth of a simulated millisecond. Without it the loop chases the clock a few cycles at a time
// and keeps a host core busy for a run that needs a small part of one.
constexpr std::uint64_t least_step_cycles = sim::cycles_per_ms / 10;

}  // namespace

std::uint64_t WallPace::limit(std::uint64_t now)
{
    const auto wall = std::chrono::steady_clock::now();
    if (!anchored_) {
        anchored_ = true;
        anchor_wall_ = wall;
        anchor_cycle_ = now;
    }
    const double seconds = std::chrono::duration<double>(wall - anchor_wall_).count();
    // Bounded before the conversion, so that no speed and no long stretch overflows it: past
    // the catch-up the anchor moves anyway.
    const double most = static_cast<double>(now + 2 * catch_up_cycles) - static_cast<double>(anchor_cycle_);
    double ahead = seconds * cycles_per_second * speed_;
    ahead = ahead > 0 ? std::min(ahead, most) : 0.0;
    const std::uint64_t limit = anchor_cycle_ + static_cast<std::uint64_t>(ahead);
    if (limit > now + catch_up_cycles) {
        anchor_wall_ = wall;
        anchor_cycle_ = now + catch_up_cycles;
        return anchor_cycle_;
    }
    return limit;
}

WallPace::Slice WallPace::run_slice(std::uint64_t cycle, std::uint64_t slice,
                                    const std::function<bool()> &halted)
{
    const std::uint64_t target = std::min({cycle, sim::now() + slice, limit(sim::now())});
    if (target <= sim::now() || (target < std::min(cycle, sim::now() + slice) && target - sim::now() < least_step_cycles)) {
        return Slice::ahead;
    }
    sim::run_until(target);
    const bool stopped = halted() || sim::faulted() || sim::firmware_halted();
    return sim::now() < target && !stopped ? Slice::ended_early : Slice::ran;
}

}  // namespace board_debug
