// fluidiser-probe: the record, the charts and the bench commands of a running fluidiser
// controller, by name, through OpenOCD's Tcl RPC server.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench.h"
#include "board_control.h"
#include "chart.h"
#include "dashboard.h"
#include "errors.h"
#include "output_file.h"
#include "peer_text.h"
#include "record_log.h"
#include "record_view.h"
#include "scenario_on_target.h"
#include "values.h"

namespace {

using namespace probe;
using std::chrono::milliseconds;

std::atomic<bool> interrupted{false};

void on_interrupt(int) { interrupted = true; }

// A file name given empty (an unset shell variable) names nothing: refused, not taken as "none".
const CLI::Validator not_empty(
    [](const std::string &value) { return value.empty() ? std::string("an empty file name") : std::string(); }, "",
    "not empty");

struct Options {
    std::string host = "localhost";
    uint16_t port = 6666;
    std::string elf = "build/tm4c123/chip/fluidiser.elf";
    int timeout_ms = 2000;
    Timing timing;
};

// Zero or less would give up before any reply; an hour is beyond any reply OpenOCD makes.
CLI::Validator whole_milliseconds(int max)
{
    return CLI::Validator(
        [max](std::string &text) -> std::string {
            int value = 0;
            const char *const end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if ((error != std::errc() && error != std::errc::result_out_of_range) || stop != end) {
                return "'" + peer_text(text, 32) + "' is not a whole number of milliseconds";
            }
            if (error == std::errc::result_out_of_range || value < 1 || value > max) {
                return text + " ms is out of range (1 to " + std::to_string(max) + " ms)";
            }
            return "";
        },
        "MS");
}

std::optional<uint32_t> testing_flag(Target &target)
{
    if (!target.has_variable("testing")) {
        return std::nullopt;
    }
    return target.read_scalar("testing");
}

int show(Target &target)
{
    std::cout << render_record(target.image(), target.read_record(), {}, Highlight::none,
                               testing_flag(target));
    return 0;
}

int get(Target &target, const std::vector<std::string> &names)
{
    std::vector<const Member *> list;
    for (const std::string &name : names) {
        const auto expanded = expand_member(target.image(), name);
        list.insert(list.end(), expanded.begin(), expanded.end());
    }
    const Snapshot record = target.read_record();
    for (const Member *m : list) {
        std::cout << m->name << ' ' << format_value(target.image(), *m, record.value(*m)) << '\n';
    }
    return 0;
}

int set(Target &target, const std::vector<std::string> &words)
{
    const Assignment a = parse_assignment(target.image(), words);
    target.write(*a.member, a.value);
    std::cout << a.member->name << ' ' << format_value(target.image(), *a.member, a.value) << '\n';
    return 0;
}

int watch(Target &target, double rate, int frames, bool colour)
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    // A change stays highlighted for a second, or one frame at slow rates.
    const auto hold = std::max<Clock::duration>(std::chrono::seconds(1), period);
    const std::size_t count = target.image().members.size();
    std::vector<Clock::time_point> changed_at(count, Clock::time_point{});
    std::optional<Snapshot> before;
    const Highlight highlight = colour ? Highlight::ansi : Highlight::mark;
    for (int i = 0; (frames == 0 || i < frames) && !interrupted; ++i) {
        const Snapshot now = target.read_record();
        const auto at = Clock::now();
        Changed changed(count, false);
        for (std::size_t m = 0; m < count; ++m) {
            const Member &member = target.image().members[m];
            if (before && before->value(member) != now.value(member)) {
                changed_at[m] = at;
            }
            changed[m] = before && at - changed_at[m] < hold;
        }
        const std::string text = render_record(target.image(), now, changed, highlight, testing_flag(target));
        std::cout << (colour ? "\x1b[H\x1b[2J" : "\n") << text << std::flush;
        before = now;
        std::this_thread::sleep_for(period);
    }
    return 0;
}

// Written as it goes, so that it can be followed, and the rows so far stay when the connection
// is lost; a write error ends the recording.
int record(Target &target, const std::string &file, std::size_t rows, double seconds,
           const Options &options)
{
    scenario::OutputFile out;
    std::string error;
    if (!out.open(file, error, scenario::OutputFile::Writing::as_it_goes)) {
        throw ProbeError(Failure::usage, error);
    }
    const std::size_t written =
        record_rows(target, out.stream(), rows, milliseconds(static_cast<long>(seconds * 1000)),
                    options.timing.poll, [&out] { return interrupted.load() || out.failed(); });
    if (!out.commit(error)) {
        throw ProbeError(Failure::usage, error);
    }
    std::cerr << file << ": " << written << " rows\n";
    return 0;
}

int chart(Target &target, const std::string &kind, const std::string &prefix, double seconds)
{
    std::optional<ChartKind> which;
    if (kind == "current") {
        which = ChartKind::current;
    } else if (kind == "fan") {
        which = ChartKind::fan;
    }
    const auto chart = wait_chart(target, which, milliseconds(static_cast<long>(seconds * 1000)),
                                  milliseconds(5));
    if (!chart) {
        throw ProbeError(Failure::not_confirmed, "no " + (which ? kind + " " : std::string()) +
                                                     "chart completed within " + std::to_string(seconds) + " s");
    }
    std::ofstream csv(prefix + ".csv");
    std::ofstream svg(prefix + ".svg");
    if (!csv || !svg) {
        throw ProbeError(Failure::usage, prefix + ".csv/.svg: cannot write");
    }
    write_chart_csv(csv, *chart);
    write_chart_svg(svg, *chart);
    std::cout << (chart->kind == ChartKind::current ? "current" : "fan") << " chart of " << chart->output
              << ": " << chart->series[0].samples.size() << " samples, " << prefix << ".csv, "
              << prefix << ".svg\n";
    return 0;
}

int bench(Target &target, const std::vector<std::string> &words, const Options &options)
{
    const BenchOutcome outcome = run_bench(target, words, options.timing);
    (outcome.confirmed ? std::cout : std::cerr) << outcome.report << '\n';
    return outcome.confirmed ? 0 : static_cast<int>(Failure::not_confirmed);
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"The fluidiser controller's record, charts and bench commands, by name, on a "
                 "running target through OpenOCD's Tcl RPC server.\n"
                 "Exit status: 0 done; 1 the firmware did not do it in time; 2 usage, unknown member "
                 "or value out of range; 3 the ELF is unreadable or lacks a name; 4 the target does "
                 "not hold the image; 5 connection refused; 6 timeout; 7 connection closed; "
                 "8 malformed reply; 9 OpenOCD reported an error.",
                 "fluidiser-probe"};
    app.require_subcommand(1);
    Options options;
    app.add_option("--host", options.host, "OpenOCD's host")->capture_default_str();
    app.add_option("--port", options.port, "OpenOCD's Tcl RPC port")->capture_default_str();
    app.add_option("--elf", options.elf, "The image the target runs (with its debug information)")
        ->capture_default_str();
    app.add_option("--timeout", options.timeout_ms, "Connection and reply timeout, ms (1 to 3600000)")
        ->capture_default_str()
        ->check(whole_milliseconds(3'600'000));
    int margin_ms = static_cast<int>(options.timing.margin.count());
    app.add_option("--margin", margin_ms,
                   "Wait beyond each 300 ms refresh for a command's effect, ms, where the image has no "
                   "heartbeat counter to count the refreshes by")
        ->capture_default_str();
    int stall_ms = static_cast<int>(options.timing.stall.count());
    app.add_option("--stall", stall_ms,
                   "Give up a bench command's check when the firmware's heartbeat counter stands still "
                   "this long, ms")
        ->capture_default_str();

    app.add_subcommand("show", "The whole record, by name");
    auto *get_cmd = app.add_subcommand("get", "Members, as set takes them");
    std::vector<std::string> get_names;
    get_cmd->add_option("MEMBER", get_names, "A member, or a whole array or record")->required();
    auto *set_cmd = app.add_subcommand("set", "Write a member: MEMBER VALUE, or a scenario's probe line");
    std::vector<std::string> set_words;
    set_cmd->add_option("WORDS", set_words)->required();
    auto *watch_cmd = app.add_subcommand("watch", "The record live, changes highlighted");
    double rate = 4;
    int frames = 0;
    watch_cmd->add_option("--rate", rate, "Frames a second")->capture_default_str()->check(CLI::Range(0.1, 50.0));
    watch_cmd->add_option("--frames", frames, "Stop after N frames (0: at Ctrl-C)");
    auto *record_cmd = app.add_subcommand("record", "One CSV row per record refresh, as fluidiser-sim --record");
    std::string record_file;
    std::size_t rows = 0;
    double seconds = 0;
    record_cmd->add_option("FILE", record_file)->required()->check(not_empty);
    record_cmd->add_option("--rows", rows, "Stop after N rows (0: at Ctrl-C)");
    record_cmd->add_option("--seconds", seconds, "Stop after S seconds");
    auto *chart_cmd = app.add_subcommand("chart", "Wait for the next chart to complete; write CSV and SVG");
    std::string chart_kind = "any";
    std::string chart_prefix = "chart";
    double chart_wait = 30;
    chart_cmd->add_option("--kind", chart_kind)->check(CLI::IsMember({"current", "fan", "any"}))->capture_default_str();
    chart_cmd->add_option("--out", chart_prefix, "Writes PREFIX.csv and PREFIX.svg")->capture_default_str();
    chart_cmd->add_option("--wait", chart_wait, "Give up after S seconds")->capture_default_str();
    auto *dashboard_cmd = app.add_subcommand("dashboard", "A live web page on 127.0.0.1, with the bench commands");
    DashboardOptions dashboard;
    dashboard_cmd->add_option("--port", dashboard.port, "Its HTTP port (0: any free one)")->capture_default_str();
    dashboard_cmd->add_flag("--allow-commands", dashboard.allow_commands, "Let the page send bench commands");
    dashboard_cmd->add_option("--rate", dashboard.rate, "Record frames a second")
        ->capture_default_str()->check(CLI::Range(0.5, 20.0));
    int board_control_port = -1;
    dashboard_cmd->add_option("--board-control", board_control_port,
                              "The emulated board's control connection (fluidiser-sim --control PORT): "
                              "the page gets a switch per board input")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    // Empty, as an unset shell variable gives it, it would name nothing, not the default.
    const CLI::Validator named_file(
        [](const std::string &value) { return value.empty() ? std::string("an empty file name") : std::string(); }, "",
        "not empty");
    const std::string token_file_help =
        "The file holding the board's control token (default: where fluidiser-sim --control PORT keeps it, "
        "$XDG_RUNTIME_DIR/fluidiser-sim/control-PORT.token or, without XDG_RUNTIME_DIR, "
        "${TMPDIR:-/tmp}/fluidiser-sim-UID/control-PORT.token)";
    std::string board_token_file;
    dashboard_cmd->add_option("--board-token-file", board_token_file, token_file_help)
        ->type_name("FILE")
        ->check(named_file)
        ->needs("--board-control");
    auto *run_cmd = app.add_subcommand(
        "run", "Run a scenario file on the target, in its own time, judged from samples of its pins and "
               "record; exit status as fluidiser-sim's (0, 1, 2, 130) or the connection's");
    std::string run_file;
    ScenarioRunOptions run;
    int run_board_port = -1;
    std::string tolerance = "50ms";
    std::string operator_timeout = "60s";
    run_cmd->add_option("SCENARIO", run_file, "The scenario file, as fluidiser-sim takes it")
        ->required()
        ->check(not_empty);
    run_cmd->add_option("--board-control", run_board_port,
                        "Set the inputs through the emulated board's control connection (fluidiser-sim "
                        "--control PORT), each at its time in the board's own")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    std::string run_token_file;
    run_cmd->add_option("--board-token-file", run_token_file, token_file_help)
        ->type_name("FILE")
        ->check(named_file)
        ->needs("--board-control");
    auto *operator_flag = run_cmd->add_flag("--operator", run.operator_mode,
                                            "Ask an operator at the machine to set each input; the run goes on "
                                            "when the record shows it");
    run_cmd->get_option("--board-control")->excludes(operator_flag);
    run_cmd->add_option("--junit", run.junit_path, "Write a JUnit XML report to FILE")
        ->type_name("FILE")
        ->check(not_empty);
    run_cmd->add_option("--record", run.record_path, "Write the record at every change seen to FILE as CSV")
        ->type_name("FILE")
        ->check(not_empty);
    run_cmd->add_flag("--rules", run.rules, "Check the safety rules that samples can judge");
    run_cmd->add_option("--tolerance", tolerance,
                        "An expect whose first sample comes later than T after its time, or a span with "
                        "samples further apart, is undecided: a failure")
        ->capture_default_str()
        ->type_name("T");
    run_cmd->add_option("--operator-timeout", operator_timeout,
                        "How long the firmware may take to show an operator's input")
        ->capture_default_str()
        ->type_name("T");
    run_cmd->add_flag("-q,--quiet", run.quiet, "Print only failures and the summary");
    std::vector<std::string> bench_words;
    for (const std::string &usage : bench_commands()) {
        const std::string name = usage.substr(0, usage.find(' '));
        auto *cmd = app.add_subcommand(name, "Bench command: " + usage + ", checked against the record");
        if (usage.find(' ') != std::string::npos) {
            cmd->add_option("ARGS", bench_words)->required();
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return static_cast<int>(Failure::usage);
    }
    options.timing.margin = milliseconds(margin_ms);
    options.timing.stall = milliseconds(stall_ms);
    // Every signal that would end the tool unasked (a closed terminal, a reader gone, a user's
    // signal) ends it as Ctrl-C does: a run or a record stops with its files whole.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2}) {
        std::signal(signal, on_interrupt);
    }

    const CLI::App *chosen = app.get_subcommands().front();
    const std::string command = chosen->get_name();
    try {
        const Image image = load_image(options.elf);
        if (command == "dashboard") {
            // cpp-httplib writes without MSG_NOSIGNAL: a browser that drops a connection must
            // cost that connection its write, not end the dashboard.
            std::signal(SIGPIPE, SIG_IGN);
            dashboard.timing = options.timing;
            dashboard.log = &std::cerr;
            dashboard.banner = &std::cout;
            std::optional<BoardControl> board;
            if (board_control_port > 0) {
                board.emplace(image, static_cast<uint16_t>(board_control_port), board_token_file,
                              milliseconds(options.timeout_ms));
                dashboard.board = &*board;
            }
            const Connect connect = [&] {
                Session s;
                s.rpc = std::make_unique<TclRpc>(options.host, options.port, milliseconds(options.timeout_ms));
                s.target = std::make_unique<Target>(*s.rpc, image);
                s.target->verify_image();
                return s;
            };
            return run_dashboard(image, connect, dashboard, interrupted);
        }
        scenario::ParseResult parsed;
        std::optional<BoardControl> run_board;
        if (command == "run") {
            std::string text;
            std::string error;
            if (!scenario::read_scenario_file(run_file, text, error)) {
                throw ProbeError(Failure::usage, run_file + ": " + error);
            }
            parsed = scenario::parse_scenario(text, run_file);
            if (!parsed.ok()) {
                scenario::print_errors(std::cerr, parsed.errors);
                return static_cast<int>(Failure::usage);
            }
            if (!scenario::parse_time(tolerance, run.tolerance_cycles, error)) {
                throw ProbeError(Failure::usage, "--tolerance: " + error);
            }
            if (!scenario::parse_time(operator_timeout, run.operator_timeout_cycles, error)) {
                throw ProbeError(Failure::usage, "--operator-timeout: " + error);
            }
            if (run_board_port > 0) {
                run_board.emplace(image, static_cast<uint16_t>(run_board_port), run_token_file,
                                  milliseconds(options.timeout_ms));
                run.board = &*run_board;
            }
        }
        TclRpc rpc(options.host, options.port, milliseconds(options.timeout_ms));
        Target target(rpc, image);
        target.verify_image();
        if (command == "run") {
            std::cout << std::unitbuf;  // a live run's timeline is followed as it goes, also through a pipe
            run.out = &std::cout;
            run.err = &std::cerr;
            run.operator_out = &std::cerr;
            run.stop = &interrupted;
            return run_scenario_on_target(parsed.scenario, rpc, target, run);
        }
        if (command == "show") {
            return show(target);
        }
        if (command == "get") {
            return get(target, get_names);
        }
        if (command == "set") {
            return set(target, set_words);
        }
        if (command == "watch") {
            return watch(target, rate, frames, ::isatty(STDOUT_FILENO) != 0);
        }
        if (command == "record") {
            return record(target, record_file, rows, seconds, options);
        }
        if (command == "chart") {
            return chart(target, chart_kind, chart_prefix, chart_wait);
        }
        std::vector<std::string> words{command};
        words.insert(words.end(), bench_words.begin(), bench_words.end());
        return bench(target, words, options);
    } catch (const ProbeError &e) {
        std::cerr << "fluidiser-probe: " << e.what() << '\n';
        return e.exit_status();
    }
}
