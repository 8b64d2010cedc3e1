// Progress of a long run on a terminal: simulated time, speed and expects so far, on one line
// rewritten about once a second, once the run has taken a few seconds of wall time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace scenario {

class Progress {
public:
    Progress(std::ostream *out, double after_seconds) : out_(out), after_(after_seconds) {}
    void update(uint64_t cycle, int passed, int failed);
    void finish();  // clears the line, if one was shown

private:
    using Clock = std::chrono::steady_clock;
    std::ostream *out_;
    double after_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_ = start_;
    bool shown_ = false;
};

}  // namespace scenario
