// A run kept at a pace of the wall clock: the simulated cycle it may reach now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace board_debug {

class WallPace {
public:
    explicit WallPace(double speed) : speed_(speed) {}

    // The cycle the run may reach now, `now` being where it stands.
    std::uint64_t limit(std::uint64_t now);

    enum class Slice : std::uint8_t {
        ahead = 0,        // the run is ahead of the wall clock: nothing ran, wait a moment
        ran = 1,          // it ran to the end of the slice, or stopped there halted or faulted
        ended_early = 2,  // the run was ended on purpose inside it (a wait met)
    };
    // Runs the simulation towards `cycle`, at most `slice` cycles and no faster than the pace.
    // `halted` tells whether a debugger's halt stopped it.
    Slice run_slice(std::uint64_t cycle, std::uint64_t slice, const std::function<bool()> &halted);
    // The clock stood (a halt): pacing starts afresh from where the run is.
    void restart() { anchored_ = false; }

private:
    double speed_;  // simulated seconds per wall second
    bool anchored_ = false;
    std::chrono::steady_clock::time_point anchor_wall_;
    std::uint64_t anchor_cycle_ = 0;
};

}  // namespace board_debug
