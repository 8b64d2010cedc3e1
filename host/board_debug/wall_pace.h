// A run kept at a pace of the wall clock: the simulated cycle it may reach now.
#pragma once

#include <chrono>
#include <cstdint>

namespace board_debug {

class WallPace {
public:
    explicit WallPace(double speed) : speed_(speed) {}

    // The cycle the run may reach now, `now` being where it stands.
    std::uint64_t limit(std::uint64_t now);
    // The clock stood (a halt): pacing starts afresh from where the run is.
    void restart() { anchored_ = false; }

private:
    double speed_;  // simulated seconds per wall second
    bool anchored_ = false;
    std::chrono::steady_clock::time_point anchor_wall_;
    std::uint64_t anchor_cycle_ = 0;
};

}  // namespace board_debug
