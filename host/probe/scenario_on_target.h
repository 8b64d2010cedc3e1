// A scenario file run on a live target through OpenOCD: time 0 is a reset the run makes, every
// time is the target's own (its DWT cycle counter), and every expect is judged from samples of
// the pins and the record read while the core runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "board_control.h"
#include "scenario.h"
#include "probe/target.h"
#include "tcl_rpc.h"

namespace probe {

struct ScenarioRunOptions {
    std::ostream *out = nullptr;  // timeline, failures and summary
    std::ostream *err = nullptr;  // what stops the run, or loses an output
    bool quiet = false;
    std::string junit_path;
    std::string record_path;
    bool rules = false;
    // A sample taken later than this after an expect's instant (or a gap between samples this
    // long within a span) leaves the expect undecided: a failure.
    uint64_t tolerance_cycles = 50 * 40'000;
    // Who sets the board's inputs: the emulated board's control connection, or an operator.
    BoardControl *board = nullptr;
    bool operator_mode = false;
    std::istream *operator_in = nullptr;   // the operator's Enter, for a current
    std::ostream *operator_out = nullptr;  // the prompts
    uint64_t operator_timeout_cycles = 60ull * 40'000'000;
    const std::atomic<bool> *stop = nullptr;
};

// Exit status as fluidiser-sim's (0, 1, 2, 130), or a connection failure's (ProbeError's), with
// every output written whole in each case.
int run_scenario_on_target(const scenario::Scenario &scenario, TclRpc &rpc, Target &target,
                           const ScenarioRunOptions &options);

}  // namespace probe
