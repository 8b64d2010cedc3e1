// fluidiser-sim: runs the firmware's real main() on the simulated board through a scenario and
// prints a readable timeline.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

#include "control_server.h"
#include "code_map.h"
#include "control_token.h"
#include "coverage_file.h"
#include "debug_session.h"
#include "demo_scenario.h"
#include "gdb_session.h"
#include "image_core.h"
#include "scenario.h"
#include "scenario_run.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

bool parse_speed(const std::string &text, double &speed, std::string &error)
{
    constexpr double min_speed = board_debug::DebugSession::min_speed;
    constexpr double max_speed = board_debug::DebugSession::max_speed;
    static_assert(min_speed == 0.001 && max_speed == 1000, "the message below names the range");
    const std::string range = " (simulated seconds per wall second, from 0.001 to 1000)";
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || std::isnan(value)) {
        error = "--speed: '" + scenario::excerpt(text) + "' is not a number" + range;
        return false;
    }
    if (!(value >= min_speed && value <= max_speed)) {
        error = "--speed: " + scenario::excerpt(text) + " is out of range" + range;
        return false;
    }
    speed = value;
    return true;
}

// Ctrl-C, SIGTERM and the other signals that would end the program unasked (a closed terminal,
// a reader of the output gone, a user's signal) end the run at the current simulated time, with
// every output kept whole and no temporary file left behind.
void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2}) {
        sigaction(signal, &action, nullptr);
    }
}

// A value given empty (an unset shell variable) names nothing: refused, not taken as "none".
CLI::Validator not_empty(const std::string &what)
{
    return CLI::Validator(
        [what](const std::string &value) { return value.empty() ? "an empty " + what : std::string(); }, "",
        "not empty");
}

// The run's control token, removed when the run ends: it admits no one after.
class TokenFile {
public:
    TokenFile(std::string path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
    ~TokenFile() { scenario::remove_control_token(path_, token_); }
    TokenFile(const TokenFile &) = delete;
    TokenFile &operator=(const TokenFile &) = delete;

private:
    std::string path_;
    std::string token_;
};

}  // namespace

int main(int argc, char **argv)
{
    static_assert(scenario::exit_expects_held == 0 && scenario::exit_expect_failed == 1 &&
                      scenario::exit_cannot_run == 2 && scenario::exit_interrupted == 130,
                  "the help names the exit statuses");
    CLI::App app{"Runs the fluidiser firmware on the simulated board, from power-on, through a "
                 "scenario, and prints a timeline.\nWithout SCENARIO it runs the built-in "
                 "demonstration.\nExit status: 0 every expect held, 1 an expect failed, 2 the "
                 "scenario cannot run or an output could not be written, 130 interrupted.",
                 "fluidiser-sim"};
    std::string scenario_path;
    scenario::RunOptions options;
    app.add_option("SCENARIO", scenario_path, "Scenario file (default: the demonstration)")
        ->check(not_empty("file name"));
    app.add_option("--vcd", options.vcd_path,
                   "Write a Value Change Dump of the pins, filtered inputs and state to FILE")
        ->type_name("FILE")
        ->check(not_empty("file name"));
    app.add_option("--vcd-signals", options.vcd_signals,
                   "Only these signals in the VCD: scope or signal names, comma-separated "
                   "(outputs,leds,mux,inputs,controller, OUT_FAN, estop_a6, ...)")
        ->type_name("LIST")
        ->check(not_empty("list"));
    app.add_option("--eeprom", options.eeprom_path,
                   "Load the EEPROM from FILE (absent: erased) and save it there at the end")
        ->type_name("FILE")
        ->check(not_empty("file name"));
    app.add_option("--record", options.record_path,
                   "Write app_state after every refresh to FILE as CSV")
        ->type_name("FILE")
        ->check(not_empty("file name"));
    app.add_option("--junit", options.junit_path,
                   "Write a JUnit XML report to FILE: a test case per expect and wait")
        ->type_name("FILE")
        ->check(not_empty("file name"));
    std::string max_time = "1440min";
    app.add_option("--max-time", max_time,
                   "Refuse a scenario whose run can take longer than T of simulated time "
                   "(default 1440min, 24 h)")
        ->type_name("T");
    app.add_option("--image", options.image_path,
                   "Run this chip image (fluidiser.elf) on the emulated Cortex-M4F instead of "
                   "the host build of the firmware")
        ->type_name("FILE.elf")
        ->check(not_empty("file name"));
    app.add_flag("--report", options.report,
                 "With --image: print the image's measured figures (handler and loop-pass "
                 "cycles, share of the tick, deepest stack) after the summary");
    std::string coverage_path;
    app.add_option("--coverage", coverage_path,
                   "With --image: write the image's object coverage (each instruction run, each "
                   "conditional branch's ways) to FILE; image-coverage adds and reports such files")
        ->type_name("FILE")
        ->check(not_empty("file name"));
    app.add_flag("-q,--quiet", options.quiet, "Print only failures and the summary");
    bool speed_figures = false;
    app.add_flag("--speed-figures", speed_figures,
                 "Print after the summary the passes that ran a tick and the converter memo's "
                 "replays (bench/run.sh)");
    int jtag_port = -1;
    app.add_option("--jtag", jtag_port,
                   "With --image: serve OpenOCD's remote_bitbang adapter on 127.0.0.1:PORT "
                   "(0: a free port, printed as \"jtag: listening on 127.0.0.1:PORT\") and run "
                   "at real time; without SCENARIO, run until stopped")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    std::string speed_text;
    app.add_option("--speed", speed_text,
                   "With --jtag or --gdb: simulated time runs X times the wall clock (0.001 to "
                   "1000, default 1)")
        ->type_name("X");
    bool end_on_quit = false;
    app.add_flag("--end-on-quit", end_on_quit,
                 "With --jtag and no SCENARIO: end the run when OpenOCD quits (otherwise the "
                 "board, its flash included, outlives one OpenOCD for the next)");
    int gdb_port = -1;
    app.add_option("--gdb", gdb_port,
                   "With --image: serve GDB's remote protocol on 127.0.0.1:PORT, one client, with "
                   "reverse execution (0: a free port, printed as \"gdb: listening on "
                   "127.0.0.1:PORT\"); the protocol has no token, so the port is loopback-only; "
                   "without SCENARIO, run until stopped")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535))
        ->excludes("--jtag");
    std::string snapshot_interval = "100ms";
    app.add_option("--snapshot-interval", snapshot_interval,
                   "With --gdb: simulated time between snapshots of the machine (default 100ms)")
        ->type_name("T")
        ->needs("--gdb");
    std::string history = "10min";
    app.add_option("--history", history,
                   "With --gdb: how far back the machine can run (default 10min of simulated time)")
        ->type_name("T")
        ->needs("--gdb");
    bool stop_on_violation = false;
    app.add_flag("--stop-on-violation", stop_on_violation,
                 "With --gdb and --rules: halt at the first broken rule, print its failure line "
                 "and wait for GDB");
    int control_port = -1;
    app.add_option("--control", control_port,
                   "Take scenario lines (input, current, probe, eeprom-fail, reset) on 127.0.0.1:PORT "
                   "while the run goes, each applied at once (or, as \"at CYCLES LINE\", when "
                   "DWT_CYCCNT reaches CYCLES) and answered \"ok\" or with the parser's error "
                   "(0: a free port, printed as \"control: listening on 127.0.0.1:PORT\"); a client's "
                   "first line is \"token TOKEN\", the run's token from the file printed as "
                   "\"control: token in FILE\"; meant for a run paced by --jtag")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    std::string control_token_file;
    app.add_option("--control-token-file", control_token_file,
                   "With --control: keep the connection's token, which a client sends as its first "
                   "line (\"token TOKEN\"), in FILE (mode 0600) instead of "
                   "$XDG_RUNTIME_DIR/fluidiser-sim/control-PORT.token (without XDG_RUNTIME_DIR: "
                   "${TMPDIR:-/tmp}/fluidiser-sim-UID/), where fluidiser-probe --board-control looks")
        ->type_name("FILE")
        ->check(not_empty("file name"))
        ->needs("--control");
    app.add_flag("--rules", options.rules,
                 "Check the machine's safety rules at every loop pass and pin change");
    bool step_every_pass = false;
    app.add_flag("--no-fast-forward", step_every_pass,
                 "Simulate every loop pass instead of skipping repeated ones (same results, slower)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return scenario::exit_cannot_run;
    }
    std::string error;
    if (!scenario::parse_time(max_time, options.max_cycles, error)) {
        std::cerr << "--max-time: " << error << '\n';
        return scenario::exit_cannot_run;
    }

    const bool gdb = gdb_port >= 0;
    const bool debugging = jtag_port >= 0 || gdb;
    if (debugging && options.image_path.empty()) {
        std::cerr << (gdb ? "--gdb" : "--jtag") << " needs --image: the debugger reaches the chip image's core\n";
        return scenario::exit_cannot_run;
    }
    uint64_t interval_cycles = 0;
    uint64_t history_cycles = 0;
    if (!scenario::parse_time(snapshot_interval, interval_cycles, error) || interval_cycles == 0) {
        std::cerr << "--snapshot-interval: " << (error.empty() ? "zero" : error) << '\n';
        return scenario::exit_cannot_run;
    }
    if (!scenario::parse_time(history, history_cycles, error)) {
        std::cerr << "--history: " << error << '\n';
        return scenario::exit_cannot_run;
    }
    if (stop_on_violation && (!gdb || !options.rules)) {
        std::cerr << "--stop-on-violation needs --gdb and --rules: it stops at a broken rule for GDB\n";
        return scenario::exit_cannot_run;
    }
    if (!options.vcd_signals.empty() && options.vcd_path.empty()) {
        std::cerr << "--vcd-signals needs --vcd: it chooses the VCD's signals\n";
        return scenario::exit_cannot_run;
    }
    double speed = 1.0;
    if (!speed_text.empty() || app.count("--speed") != 0) {
        if (!parse_speed(speed_text, speed, error)) {
            std::cerr << error << '\n';
            return scenario::exit_cannot_run;
        }
        if (!debugging) {
            std::cerr << "--speed needs --jtag or --gdb: without a debugger the run goes as fast as it can\n";
            return scenario::exit_cannot_run;
        }
    }
    std::string text;
    std::string name;
    if (scenario_path.empty() && debugging) {
        text = "@" + max_time + " end\n";
        name = "(debug session)";
    } else if (scenario_path.empty()) {
        text = scenario::demo_scenario_text();
        name = scenario::demo_scenario_name;
    } else {
        if (!scenario::read_scenario_file(scenario_path, text, error)) {
            std::cerr << scenario_path << ": " << error << '\n';
            return scenario::exit_cannot_run;
        }
        name = scenario_path;
    }

    const scenario::ParseResult parsed = scenario::parse_scenario(text, name);
    if (!parsed.ok()) {
        scenario::print_errors(std::cerr, parsed.errors);
        return scenario::exit_cannot_run;
    }

    if (options.report && options.image_path.empty()) {
        std::cerr << "--report needs --image: the figures are the chip image's\n";
        return scenario::exit_cannot_run;
    }
    if (!coverage_path.empty() && options.image_path.empty()) {
        std::cerr << "--coverage needs --image: the coverage is the chip image's\n";
        return scenario::exit_cannot_run;
    }
    catch_stop_signals();
    options.stop_requested = &stop_requested;
    options.fast_forward = !step_every_pass;
    board_debug::DebugSession session(static_cast<uint16_t>(jtag_port < 0 ? 0 : jtag_port), speed,
                                      options.fast_forward);
    board_debug::GdbSession gdb_session(static_cast<uint16_t>(gdb ? gdb_port : 0), speed, options.fast_forward,
                                        interval_cycles, history_cycles);
    if (gdb) {
        options.attach = [&gdb_session](sim::Processor *processor, std::string &refusal) {
            auto *core = dynamic_cast<image_core::ImageCore *>(processor);
            if (core == nullptr) {
                refusal = "--gdb: the run has no emulated core";
                return false;
            }
            try {
                gdb_session.attach(*core);
            } catch (const std::system_error &e) {
                refusal = "--gdb: " + std::string(e.what());
                return false;
            }
            std::cout << "gdb: listening on 127.0.0.1:" << gdb_session.port() << std::endl;
            return true;
        };
        options.run_until = [&gdb_session](uint64_t cycle) { gdb_session.run_until(cycle, &stop_requested); };
        if (stop_on_violation) {
            options.on_violation = [&gdb_session](const std::string &line) {
                static bool stopped = false;
                if (stopped) {
                    return;
                }
                stopped = true;
                std::cout << "gdb: stopped for a broken rule: " << line << std::endl;
                gdb_session.stop_here();
            };
        }
    } else if (debugging) {
        options.attach = [&session](sim::Processor *processor, std::string &refusal) {
            auto *core = dynamic_cast<image_core::ImageCore *>(processor);
            if (core == nullptr) {
                refusal = "--jtag: the run has no emulated core";
                return false;
            }
            try {
                session.attach(*core);
            } catch (const std::system_error &e) {
                refusal = "--jtag: " + std::string(e.what());
                return false;
            }
            std::cout << "jtag: listening on 127.0.0.1:" << session.port() << std::endl;
            return true;
        };
        const bool session_only = scenario_path.empty() && end_on_quit;
        options.run_until = [&session, session_only](uint64_t cycle) {
            session.run_until(cycle, &stop_requested);
            if (session_only && session.debugger_quit()) {
                stop_requested = 1;
            }
        };
    }
    emu::ObjectCoverage coverage;
    uint64_t code_fingerprint = 0;
    if (!coverage_path.empty()) {
        try {
            const image_coverage::CodeMap code = image_coverage::load_code_map(options.image_path);
            coverage.it_instructions = code.it_instructions();
            code_fingerprint = code.fingerprint;
        } catch (const image_coverage::CoverageError &e) {
            std::cerr << "--coverage: " << e.what() << '\n';
            return scenario::exit_cannot_run;
        }
        auto debugger = std::move(options.attach);
        options.attach = [&coverage, debugger](sim::Processor *processor, std::string &refusal) {
            auto *core = dynamic_cast<image_core::ImageCore *>(processor);
            if (core == nullptr) {
                refusal = "--coverage: the run has no emulated core";
                return false;
            }
            core->core().set_coverage(&coverage);
            return !debugger || debugger(processor, refusal);
        };
    }
    std::unique_ptr<scenario::ControlServer> control;
    std::unique_ptr<TokenFile> token_file;
    if (control_port >= 0) {
        scenario::ControlOptions control_options;
        control_options.log = [](const std::string &message) { std::cerr << "control: " << message << std::endl; };
        try {
            control_options.token = scenario::make_control_token();
            control = std::make_unique<scenario::ControlServer>(static_cast<uint16_t>(control_port), control_options);
        } catch (const std::system_error &e) {
            std::cerr << "--control: " << e.what() << '\n';
            return scenario::exit_cannot_run;
        }
        std::string path = control_token_file;
        if (path.empty()) {
            path = scenario::default_control_token_file(control->port());
            if (!scenario::make_private_dir(scenario::control_token_dir(), error)) {
                std::cerr << "--control: " << error << '\n';
                return scenario::exit_cannot_run;
            }
        }
        if (!scenario::write_control_token(path, control_options.token, error)) {
            std::cerr << "--control-token-file: " << error << '\n';
            return scenario::exit_cannot_run;
        }
        token_file = std::make_unique<TokenFile>(path, control_options.token);
        // The file before the port: a client that has seen the port finds its token.
        std::cout << "control: listening on 127.0.0.1:" << control->port() << std::endl;
        std::cout << "control: token in " << path << std::endl;
        scenario::CycleCounter counter;
        if (debugging && !gdb) {
            counter = [&session](std::uint32_t &count) { return session.cycle_count(count); };
        }
        options.control = [&control, counter](const std::function<void(const scenario::Command &)> &apply) {
            return control->apply_pending(apply, counter);
        };
    }
    options.out = &std::cout;
    options.err = &std::cerr;
    if (::isatty(STDERR_FILENO) != 0) {
        options.progress = &std::cerr;
    }
    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    // Written after a failed expect or a fault too: what ran up to there is the evidence.
    image_coverage::CoverageFile covered = image_coverage::from_marks(coverage, code_fingerprint);
    covered.rule_checks = result.checks_by_rule;
    covered.row_counts = result.row_counts;
    covered.least_slack = result.least_slack;
    const bool coverage_lost = !coverage_path.empty() && result.ran &&
                               !image_coverage::save_coverage_file(coverage_path, covered, error);
    if (coverage_lost) {
        std::cerr << "--coverage: " << error << '\n';
    }
    if (result.ran) {
        scenario::print_summary(std::cout, result);
        std::cout << result.report;
        if (speed_figures) {
            scenario::print_speed_figures(std::cout, result);
        }
    }
    if (coverage_lost) {
        return scenario::exit_cannot_run;
    }
    // OpenOCD's quit ends a debug session the way the session's end would.
    if (debugging && scenario_path.empty() && end_on_quit && session.debugger_quit() &&
        result.exit_code == scenario::exit_interrupted) {
        return result.failed != 0 ? scenario::exit_expect_failed : scenario::exit_expects_held;
    }
    return result.exit_code;
}
