#include "progress.h"

#include <cstdio>

#include "scenario.h"

namespace scenario {

void Progress::update(uint64_t cycle, int passed, int failed)
{
    if (out_ == nullptr) {
        return;
    }
    const Clock::time_point now = Clock::now();
    const double wall = std::chrono::duration<double>(now - start_).count();
    if (wall < after_ || (shown_ && std::chrono::duration<double>(now - last_).count() < 1.0)) {
        return;
    }
    last_ = now;
    shown_ = true;
    char line[160];
    std::snprintf(line, sizeof line,
                  "\r%s simulated, %.0f simulated s per wall s, %d expects passed, %d failed ",
                  format_time(cycle).c_str(), static_cast<double>(cycle) / 40e6 / wall, passed,
                  failed);
    *out_ << line << std::flush;
}

void Progress::finish()
{
    if (out_ != nullptr && shown_) {
        *out_ << "\r\033[K" << std::flush;
    }
}

}  // namespace scenario
