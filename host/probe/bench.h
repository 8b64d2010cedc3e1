// The bench-test commands by their meaning, each written into the record and then checked
// against it: the command member cleared by the firmware, the state or output as asked.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "probe/target.h"

namespace probe {

struct Timing {
    std::chrono::milliseconds refresh{300};  // the firmware's record refresh
    std::chrono::milliseconds margin{200};   // on top of each wait for a refresh, by the wall clock
    // The longest the firmware's heartbeat counter may stand still while a command is checked.
    std::chrono::milliseconds stall{5000};
    std::chrono::milliseconds poll{20};
};

struct BenchOutcome {
    bool confirmed = false;
    std::string report;
};

// Names and argument forms, for the help text and the dashboard's buttons.
const std::vector<std::string> &bench_commands();
bool is_bench_command(const std::string &word);

// `words`: the command and its arguments ("output", "OUT_FAN", "on").
// Throws ProbeError(usage) for a malformed command, or one the machine's mode does not allow.
BenchOutcome run_bench(Target &target, const std::vector<std::string> &words, const Timing &timing);

// Polls the record until `done` holds or `limit` has passed; returns whether it held.
template <typename Done>
bool wait_for(Target &target, std::chrono::milliseconds limit, std::chrono::milliseconds poll,
              Snapshot &last, Done done);

}  // namespace probe

#include <thread>

template <typename Done>
bool probe::wait_for(Target &target, std::chrono::milliseconds limit,
                     std::chrono::milliseconds poll, Snapshot &last, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        last = target.read_record();
        if (done(last)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}
