// Runs a scenario: the firmware's real main() on the simulated board, from power-on.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rules.h"
#include "scenario.h"
#include "sim.h"

namespace sim {
class Processor;
}

namespace scenario {

constexpr uint64_t default_max_cycles = 24ull * 3600 * 40'000'000;  // 24 h of simulated time
// With a control connection its lines are taken at least this often: "ok" means applied within
// a millisecond of simulated time.
constexpr uint64_t control_step_cycles = sim::cycles_per_ms;

struct RunOptions {
    std::ostream *out = nullptr;  // timeline, failures and summary
    std::ostream *err = nullptr;  // problems that stop the run before it starts, or lose output
    bool quiet = false;
    std::string vcd_path;
    std::string vcd_signals;  // comma-separated signal and scope names; empty: every signal
    std::string eeprom_path;
    std::string record_path;
    std::string junit_path;
    bool fast_forward = true;  // the simulated chip's exact skip over repeated loop passes
    sim::Shortcuts shortcuts;  // its further exact shortcuts
    uint64_t max_cycles = default_max_cycles;  // a longer scenario is refused before it runs
    // Set (by a signal handler) to end the run at the current simulated time, as `end` would.
    const volatile std::sig_atomic_t *stop_requested = nullptr;
    // Where to show progress once the run has taken progress_after wall seconds; none: nullptr.
    std::ostream *progress = nullptr;
    double progress_after = 3.0;
    std::string image_path;  // run this chip image on the emulated core instead of the host build
    // The emulated core's exact resume after interrupts (also off with FLUIDISER_IMAGE_SHORTCUTS=off
    // in the environment).
    bool resume_after_interrupts = true;
    bool resume_mid_pass = true;  // and its skip of the rest of a pass after an interrupt
    // Its exact memo of interrupt handlers (off with FLUIDISER_IMAGE_SHORTCUTS=off too).
    bool handler_memo = true;
    bool report = false;     // measure the image's figures (RunResult::report)
    // A debugger's session (--jtag): `attach` gets the processor before power-on (false with
    // `error` set: the run is refused), and `run_until` takes the place of sim::run_until.
    std::function<bool(sim::Processor *, std::string &error)> attach;
    std::function<void(uint64_t cycle)> run_until;
    bool rules = false;        // check the safety rules at every loop pass and pin change
    // Told each broken rule's failure line as it is found (a debugger's stop there).
    std::function<void(const std::string &line)> on_violation;
    // Lines from outside the scenario (the control connection), taken between the run's steps,
    // which are then at most control_step_cycles long: called with the function that applies
    // one at the current time. Returns the processor cycles until its next timed line is due
    // (none: no line waits), where the run's step then ends.
    std::function<std::optional<uint32_t>(const std::function<void(const Command &)> &apply)> control;
};

// fluidiser-sim's exit statuses, as a run's result carries them.
constexpr int exit_expects_held = 0;
constexpr int exit_expect_failed = 1;  // or the chip faulted
constexpr int exit_cannot_run = 2;     // the scenario cannot run, or an output was not written
constexpr int exit_interrupted = 130;  // 128 + SIGINT, as a shell reports it

struct RunResult {
    int exit_code = exit_expects_held;
    uint64_t cycles = 0;
    uint64_t passes = 0;
    uint64_t interrupts = 0;
    uint64_t conversion_replays = 0;  // conversion runs taken from the converter memo
    // What the shortcuts saved, for the benchmark (print_speed_figures).
    uint64_t passes_skipped = 0;      // passes the fast-forward accounted without running them
    uint64_t conversion_lookups = 0;  // conversion runs looked up in the converter memo
    uint64_t passes_cut = 0;          // passes whose rest after an interrupt was accounted unrun
    uint64_t ticks = 0;               // the timer handler's runs
    uint64_t handler_entries = 0;     // the emulated core's handlers entered from thread mode
    uint64_t handler_replays = 0;     // and of them replayed by its handler memo
    int passed = 0;
    int failed = 0;
    int not_reached = 0;
    bool interrupted = false;
    bool ran = false;  // false: refused before anything ran
    double wall_seconds = 0;
    std::string report;  // the image's measured figures, when asked for
    uint64_t rule_checks = 0;
    uint32_t rows_reached = 0;  // bit n: rules::transition_rows()[n]
    std::vector<uint64_t> checks_by_rule;  // by rules::rule_list() index (with the rules)
    std::vector<uint64_t> row_counts;      // by rules::transition_rows() index
    std::vector<uint64_t> least_slack;     // by rule: rules::Checker::least_slack_by_rule()
    std::vector<rules::Violation> violations;
};

RunResult run_scenario(const Scenario &scenario, const RunOptions &options);

void print_summary(std::ostream &out, const RunResult &result);
// The passes that ran a tick and the converter memo's replays, one line (fluidiser-sim
// --speed-figures, bench/run.sh).
void print_speed_figures(std::ostream &out, const RunResult &result);

}  // namespace scenario
