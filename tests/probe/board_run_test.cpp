// fluidiser-probe run on the emulated board through the real openocd, judged against
// fluidiser-sim's own run of the same file; the operator at a terminal; and what goes wrong: no
// OpenOCD, OpenOCD gone mid-run, an image the target does not hold, a line the mode cannot
// carry out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "board_fixture.h"
#include "fluidiser.h"
#include "fluidiser_states.h"
#include "junit_report.h"
#include "pty_child.h"

namespace {

using namespace std::chrono_literals;
using probe_board::EmulatedBoard;
using debug_test::read_file;
using probe_board::temp;

// The board's own run: nothing at its inputs, which the tool sets, for longer than any test.
const char *const idle_board = "@1440min end\n";
// The boards run at a quarter of real time: a run is judged in the board's own time, and on a
// machine shared with other tests (CI's two cores) the tool's samples, 6 to 9 ms apart on an idle
// host, can come 50 ms or more apart in wall time; at this pace that is about 13 ms of the board's.
const std::vector<std::string> board_pace{"--speed", "0.25"};

struct Judged {
    int status = -1;
    std::string output;
    std::string junit;
};

Judged sim_run(const std::string &scenario, const std::string &tag)
{
    Judged j;
    const std::string junit = temp(tag + "-sim.xml");
    const std::string output = temp(tag + "-sim-run.txt");
    std::remove(junit.c_str());
    debug_test::ChildProcess sim({FLUIDISER_SIM, "--image", PROBE_ELF, "--junit", junit, scenario}, output);
    j.status = sim.wait(600s);
    j.output = read_file(output);
    j.junit = read_file(junit);
    return j;
}

Judged tool_run(EmulatedBoard &board, const std::string &scenario, const std::string &tag)
{
    Judged j;
    const std::string junit = temp(tag + "-probe.xml");
    std::remove(junit.c_str());
    const probe_board::ProbeRun r = probe_board::run_probe(
        board.tcl_port(), {"run", scenario, "--board-control", std::to_string(board.control_port()), "--junit", junit});
    j.status = r.status;
    j.output = r.output;
    j.junit = read_file(junit);
    return j;
}

std::optional<probe_board::JUnitReport> junit_of(const Judged &j, const std::string &who)
{
    std::string error;
    auto report = probe_board::read_junit(j.junit, error);
    EXPECT_TRUE(report) << who << "'s JUnit report: " << error << "\n" << j.junit << "\n" << who << ":\n" << j.output;
    return report;
}

// A scenario of the test's own; the boards' own scenarios are named by the board.
std::string write_file(const std::string &name, const std::string &text)
{
    const std::string path = temp("test-" + name);
    std::ofstream(path) << text;
    return path;
}

// The number (from 1) of the line of `text` that is `line`, after the first; 0 if there is none.
int line_number(const std::string &text, const std::string &line)
{
    const auto at = text.find("\n" + line + "\n");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at) + 1, '\n')) + 1;
}

struct Example {
    std::string file;
    int wrong_line = 0;  // the line of an expect turned wrong, which both runs must fail
};

// Every example but the 15-minute override: the emulated board runs at real time, and an hour's
// quarter per run is no test. Besides, a copy of the fan's hold-off with one expect inverted.
std::vector<Example> examples()
{
    std::vector<Example> out;
    for (const auto &entry : std::filesystem::directory_iterator(PROBE_EXAMPLES_DIR)) {
        if (entry.path().extension() == ".scenario" && entry.path().filename() != "estop-override.scenario") {
            out.push_back({entry.path().string()});
        }
    }
    std::sort(out.begin(), out.end(), [](const Example &a, const Example &b) { return a.file < b.file; });

    std::string text = read_file(std::string(PROBE_EXAMPLES_DIR) + "/fan-hold-off.scenario");
    const std::string right = "@5.7s expect output fan off";
    const std::string wrong = "@5.7s expect output fan on";
    const int line = line_number(text, right);
    if (line == 0) {
        throw std::runtime_error("fan-hold-off.scenario no longer has the line '" + right + "'");
    }
    text.replace(text.find("\n" + right + "\n") + 1, right.size(), wrong);
    out.push_back({write_file("wrong-fan.scenario", text), line});
    return out;
}

struct Outcome {
    Example example;
    Judged sim;
    Judged tool;
    std::string error;  // the board could not be set up
};

// Each example on a fresh board, with the inputs and currents sent to its control connection at
// their target time, and in fluidiser-sim; three at a time.
TEST(ProbeRunOnTheBoard, EveryExampleIsJudgedAsFluidiserSimJudgesIt)
{
    const std::vector<Example> all = examples();
    std::vector<Outcome> outcomes(all.size());
    std::atomic<std::size_t> next = 0;
    const auto worker = [&] {
        for (std::size_t i = next++; i < all.size(); i = next++) {
            Outcome &o = outcomes[i];
            o.example = all[i];
            const std::string tag = "run-" + std::filesystem::path(o.example.file).stem().string();
            try {
                EmulatedBoard board(tag, idle_board, board_pace);
                o.tool = tool_run(board, o.example.file, tag);
            } catch (const std::exception &e) {
                o.error = e.what();
            }
            o.sim = sim_run(o.example.file, tag);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back(worker);
    }
    for (std::thread &t : workers) {
        t.join();
    }

    const std::regex summary(R"(summary: .*\b(\d+) samples every ([0-9.]+) ms on average, at most ([0-9.]+) ms)");
    for (const Outcome &o : outcomes) {
        SCOPED_TRACE(o.example.file);
        if (!o.error.empty()) {
            ADD_FAILURE() << o.error;
            continue;
        }
        if (o.sim.status != (o.example.wrong_line != 0 ? 1 : 0)) {
            ADD_FAILURE() << "fluidiser-sim, status " << o.sim.status << ":\n" << o.sim.output;
            continue;
        }
        EXPECT_EQ(o.tool.status, o.sim.status) << "fluidiser-probe run:\n" << o.tool.output;
        EXPECT_TRUE(std::regex_search(o.tool.output, summary)) << o.tool.output;

        const auto sim_report = junit_of(o.sim, "fluidiser-sim");
        const auto tool_report = junit_of(o.tool, "fluidiser-probe run");
        if (!sim_report || !tool_report) {
            continue;
        }
        const probe_board::JUnitReport &sim = *sim_report;
        const probe_board::JUnitReport &tool = *tool_report;
        ASSERT_FALSE(sim.cases.empty());
        EXPECT_EQ(sim.tests, static_cast<long>(sim.cases.size()));
        EXPECT_EQ(tool.tests, static_cast<long>(tool.cases.size()));
        for (const auto &[name, status] : sim.cases) {
            const auto found = tool.cases.find(name);
            if (found == tool.cases.end()) {
                ADD_FAILURE() << "fluidiser-probe run's report has no testcase '" << name << "'";
            } else {
                EXPECT_EQ(found->second, status) << name << "\nfluidiser-probe run:\n" << o.tool.output;
            }
        }
        for (const auto &[name, status] : tool.cases) {
            EXPECT_EQ(sim.cases.count(name), 1u) << "fluidiser-probe run's report has a testcase '" << name
                                                 << "' that fluidiser-sim's has not";
        }

        if (o.example.wrong_line != 0) {
            const std::string at = o.example.file + ":" + std::to_string(o.example.wrong_line) + ": ";
            const auto failed = [&](const probe_board::JUnitReport &r) {
                return std::count_if(r.cases.begin(), r.cases.end(), [](const auto &c) { return c.second == "failed"; });
            };
            EXPECT_EQ(failed(sim), 1);
            EXPECT_EQ(failed(tool), 1);
            const std::string line = "\n" + at + "expected output fan on at ";
            EXPECT_NE(("\n" + o.sim.output).find(line), std::string::npos) << o.sim.output;
            EXPECT_NE(("\n" + o.tool.output).find(line), std::string::npos) << o.tool.output;
        }
    }
}

// --- The operator at a terminal -------------------------------------------------------------

const std::regex prompt(R"(operator: set (IN_[A-Z0-9_]+) (high|low)( \(before the start\))?|operator: set the current of (OUT_[A-Z0-9_]+) to (\d+) counts, then press Enter)");

// Blower mode at the operator's hands, a current set, then the E-stop loop opened.
const char *const operator_scenario = R"(input estop_a6 high
input blower_stop_button_a9 high
input not_blower_mode_switch_a4 high
input thermostat_a3 high
@0.2s input pto_fault_b6 high
@0.5s input fcv_start_a2 high
+1s   expect state FSC_BLOWER_MODE
      current blower_b2 2000
+0.5s expect output blower_b2 on
      input estop_a6 low
+1s   expect state FSC_ESTOP
)";

std::unique_ptr<probe_board::PtyChild> operator_run(EmulatedBoard &board, const std::string &scenario,
                                                    const std::string &junit, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args{"run", scenario, "--operator", "--junit", junit};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<probe_board::PtyChild>(probe_board::probe_argv(board.tcl_port(), args));
}

// The operator: each prompt read from the terminal, its input set on the board as a person
// would flip the switch; `until` ends it at a prompt, which is returned and left undone.
struct Operator {
    std::vector<std::string> before_start;  // the switches set before the time-0 reset
    std::vector<std::string> during;        // the prompts after it, in order

    std::optional<std::vector<std::string>> serve(probe_board::PtyChild &tool, EmulatedBoard &board,
                                                  const std::string &until = "")
    {
        while (auto p = tool.next(prompt, 120s)) {
            const std::vector<std::string> &g = *p;
            const std::string what = !g[1].empty() ? g[1] + " " + g[2] : g[4] + " " + g[5];
            if (what == until) {
                return p;
            }
            (g[3].empty() ? during : before_start).push_back(what);
            if (!g[1].empty()) {
                EXPECT_EQ(board.control("input " + what), "ok");
                continue;
            }
            EXPECT_EQ(board.control("current " + what), "ok");
            // The run waits for the Enter: the next line's prompt does not come before it.
            EXPECT_FALSE(tool.next(prompt, 2s)) << "the run went on before the Enter:\n" << tool.output();
            tool.type("\r");
        }
        return std::nullopt;
    }
};

TEST(ProbeRunOperator, TheOperatorSetsEachInputAtThePromptAndTheRunPasses)
{
    EmulatedBoard board("operator", idle_board, board_pace);
    const std::string scenario = write_file("operator.scenario", operator_scenario);
    const std::string junit = temp("operator.xml");
    std::remove(junit.c_str());
    auto tool = operator_run(board, scenario, junit);
    Operator person;
    person.serve(*tool, board);
    const int status = tool->wait(120s);
    EXPECT_EQ(status, 0) << tool->output();
    // Before the start, every input the idle board holds low and the scenario starts high.
    std::sort(person.before_start.begin(), person.before_start.end());
    EXPECT_EQ(person.before_start,
              (std::vector<std::string>{"IN_BLOWER_STOP_BUTTON_A9 high", "IN_ESTOP_A6 high",
                                        "IN_NOT_BLOWER_MODE_SWITCH_A4 high", "IN_THERMOSTAT_A3 high"}))
        << tool->output();
    EXPECT_EQ(person.during, (std::vector<std::string>{"IN_PTO_FAULT_B6 high", "IN_FCV_START_A2 high",
                                                        "OUT_BLOWER_B2 2000", "IN_ESTOP_A6 low"}))
        << tool->output();
    std::string error;
    const auto report = probe_board::read_junit(read_file(junit), error);
    ASSERT_TRUE(report) << error;
    EXPECT_EQ(report->cases,
              (std::map<std::string, std::string>{
                  // An operator's input is reported as the wait it stands for.
                  {scenario + ":1: input estop_a6 high (the operator)", "passed"},
                  {scenario + ":2: input blower_stop_button_a9 high (the operator)", "passed"},
                  {scenario + ":3: input not_blower_mode_switch_a4 high (the operator)", "passed"},
                  {scenario + ":4: input thermostat_a3 high (the operator)", "passed"},
                  {scenario + ":5: input pto_fault_b6 high (the operator)", "passed"},
                  {scenario + ":6: input fcv_start_a2 high (the operator)", "passed"},
                  {scenario + ":7: expect state FSC_BLOWER_MODE", "passed"},
                  {scenario + ":9: expect output blower_b2 on", "passed"},
                  {scenario + ":10: input estop_a6 low (the operator)", "passed"},
                  {scenario + ":11: expect state FSC_ESTOP", "passed"}}));
}

// An operator who does not do what the prompt asks: the run fails at that line as a wait's
// timeout does, and goes no further.
TEST(ProbeRunOperator, AnInputNotSetAsAskedFailsAtItsLineWhenTheWaitRunsOut)
{
    struct Case {
        const char *what;
        const char *prompt;  // the one not done as asked
        int line;            // its line
        const char *done;    // what the operator does instead: nothing if empty
    };
    const Case cases[] = {
        {"nothing", "IN_PTO_FAULT_B6 high", 5, ""},
        {"the wrong level", "IN_PTO_FAULT_B6 high", 5, "input pto_fault_b6 low"},
        {"another switch", "IN_PTO_FAULT_B6 high", 5, "input pto_no_delay_b8 high"},
        {"nothing before the start", "IN_THERMOSTAT_A3 high", 4, ""},
    };
    const std::string scenario = write_file("operator-wrong.scenario", operator_scenario);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedBoard board("operator-wrong", idle_board, board_pace);
        const std::string junit = temp("operator-wrong.xml");
        std::remove(junit.c_str());
        auto tool = operator_run(board, scenario, junit, {"--operator-timeout", "3s"});
        Operator person;
        ASSERT_TRUE(person.serve(*tool, board, c.prompt)) << tool->output();
        if (*c.done != '\0') {
            ASSERT_EQ(board.control(c.done), "ok");
        }
        EXPECT_EQ(tool->wait(120s), 1) << tool->output();
        EXPECT_NE(tool->output().find(scenario + ":" + std::to_string(c.line) + ": waited for "), std::string::npos)
            << tool->output();
        EXPECT_FALSE(tool->next(prompt, 0ms)) << "the run went on past the failed line:\n" << tool->output();
        // A CI server reads the report, not the exit status: the failure must be in it.
        std::string error;
        const auto report = probe_board::read_junit(read_file(junit), error);
        ASSERT_TRUE(report) << error;
        EXPECT_TRUE(std::any_of(report->cases.begin(), report->cases.end(),
                                [](const auto &testcase) { return testcase.second == "failed"; }))
            << "the run failed, but its JUnit report has no failure:\n" << read_file(junit);
    }
}

// --- What goes wrong ------------------------------------------------------------------------

class ProbeRunFailures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board = new EmulatedBoard("run-failures", idle_board, board_pace); }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    void TearDown() override
    {
        if (restart) {
            board->restart_openocd();
        }
        restart = false;
    }

    static std::uint32_t heartbeat() { return board->word(probe_board::symbol("led_blink_count")); }

    // Some seconds of the board's run: a reset now would show as a counter that starts again.
    static std::uint32_t counted_heartbeat()
    {
        EXPECT_TRUE(board->within_refreshes(40, [] { return heartbeat() >= 20; }));
        return heartbeat();
    }

    static EmulatedBoard *board;
    bool restart = false;
};

EmulatedBoard *ProbeRunFailures::board = nullptr;

std::string demonstration() { return std::string(PROBE_EXAMPLES_DIR) + "/demonstration.scenario"; }

TEST_F(ProbeRunFailures, NoOpenOcdListening)
{
    const std::uint16_t nobody = debug_test::free_port();
    const probe_board::ProbeRun r = probe_board::run_probe(
        nobody, {"run", demonstration(), "--board-control", std::to_string(board->control_port())});
    EXPECT_EQ(r.status, 5) << r.output;
    EXPECT_NE(r.output.find("nothing listens at 127.0.0.1:" + std::to_string(nobody)), std::string::npos) << r.output;
}

TEST_F(ProbeRunFailures, AnImageTheTargetDoesNotHoldIsRefusedAndTheTargetLeftAsItWas)
{
    const std::uint32_t before = counted_heartbeat();
    const probe_board::ProbeRun r = probe_board::run_probe(
        board->tcl_port(), {"run", demonstration(), "--board-control", std::to_string(board->control_port())},
        probe_board::image_with_other_code());
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(the target's flash does not hold .*other-code\.elf: at 0x[0-9a-f]{8} \(\.text\))")))
        << r.output;
    EXPECT_GE(heartbeat(), before) << "the target was reset";
}

// A line the mode cannot carry out is refused before anything is done to the target.
TEST_F(ProbeRunFailures, ALineTheModeCannotCarryOutIsRefusedBeforeTheRun)
{
    struct Case {
        const char *what;
        std::vector<std::string> mode;
        const char *lines;  // the refused one is the third
    };
    const Case cases[] = {
        {"an input with neither mode", {}, "@1s expect state FSC_POWER_OFF\n\n@2s input estop_a6 high\n@3s end\n"},
        {"a current with neither mode", {}, "@1s expect state FSC_POWER_OFF\n\ncurrent hyd_pto 100\n@3s end\n"},
        // A person sets switches; a chip's EEPROM cannot be made to fail through the debug port.
        {"a level in counts for the operator", {"--operator"}, "input estop_a6 high\n\n@1s input thermostat_a3 2000\n"},
        {"an EEPROM fault for the operator", {"--operator"}, "input estop_a6 high\n\n@1s eeprom-fail\n@2s end\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scenario = write_file("refused.scenario", c.lines);
        const std::uint32_t before = counted_heartbeat();
        std::vector<std::string> args{"run", scenario};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        const probe_board::ProbeRun r = probe_board::run_probe(board->tcl_port(), args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(scenario + ":3: "), std::string::npos) << r.output;
        EXPECT_GE(heartbeat(), before) << "the target was reset";
    }
}

// The run cut short, by OpenOCD going as a crash takes it or by Ctrl-C: the reports written so
// far are whole.
TEST_F(ProbeRunFailures, ARunCutShortLeavesItsOutputsWhole)
{
    struct Case {
        const char *what;
        bool kill_openocd;  // else SIGINT to the tool
    };
    const Case cases[] = {{"OpenOCD killed", true}, {"the tool interrupted", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string junit = temp("cut.xml");
        const std::string record = temp("cut.csv");
        const std::string output = temp("cut.txt");
        std::remove(junit.c_str());
        std::remove(record.c_str());
        auto tool = probe_board::start_probe(board->tcl_port(),
                                             {"run", demonstration(), "--board-control",
                                              std::to_string(board->control_port()), "--junit", junit, "--record",
                                              record},
                                             output);
        // Well into the run, as the record shows it: this run's reset (the state cleared), blower
        // mode, then the thermostat's line at 8 s. (The tool's own output, to a file, comes in
        // blocks.)
        const auto byte = [](std::size_t offset) { return board->record_byte(offset); };
        int stage = 0;
        for (int i = 0; i < 2400 && tool->running() && stage < 3; ++i) {
            const std::uint32_t state = byte(offsetof(tAppState, fsc_state));
            if ((stage == 0 && state == FSC_POWER_OFF) || (stage == 1 && state == FSC_BLOWER_MODE) ||
                (stage == 2 && byte(offsetof(tAppState, input_A3)) == 0)) {
                ++stage;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::string text = read_file(output);
        ASSERT_TRUE(tool->running()) << text;
        if (c.kill_openocd) {
            board->openocd().signal(SIGKILL);
            restart = true;
        } else {
            tool->signal(SIGINT);
        }
        const int status = tool->wait(120s);
        text = read_file(output);
        if (c.kill_openocd) {
            EXPECT_TRUE(status == 5 || status == 6 || status == 7) << status << "\n" << text;
        } else {
            EXPECT_EQ(status, 130) << text;
        }

        std::string error;
        const auto report = probe_board::read_junit(read_file(junit), error);
        ASSERT_TRUE(report) << error << "\n" << read_file(junit);
        EXPECT_EQ(report->tests, static_cast<long>(report->cases.size()));
        EXPECT_EQ(report->cases.at(demonstration() + ":26: expect output fcv_b9 on"), "passed");

        const std::string csv = read_file(record);
        ASSERT_FALSE(csv.empty());
        EXPECT_EQ(csv.back(), '\n') << "a row cut short";
        const std::vector<std::string> rows = probe_board::csv_rows(csv);
        EXPECT_GE(rows.size(), 3u);
        for (const std::string &row : rows) {
            EXPECT_EQ(std::count(row.begin(), row.end(), ','), std::count(rows[0].begin(), rows[0].end(), ',')) << row;
        }
        if (!c.kill_openocd) {
            const std::uint32_t after = heartbeat();
            EXPECT_TRUE(board->within_refreshes(10, [&] { return heartbeat() > after + 2; }))
                << "the target was not left running";
        }
        if (restart) {
            board->restart_openocd();
            restart = false;
        }
    }
}

}  // namespace

// Samples come every few milliseconds at the board's pace; a tolerance below that gap leaves the
// expects undecided, failed with that reason, where the default tolerance decides them.
TEST_F(ProbeRunFailures, AnExpectTheSamplesCannotDecideFailsAsUndecided)
{
    const std::string scenario = write_file("undecided.scenario",
                                            "@0.5s expect state FSC_POWER_OFF\n"
                                            "@1s expect output fan off throughout 300ms\n"
                                            "@2s end\n");
    // With the board's control connection the run starts every input low, whatever came before.
    const std::string control = std::to_string(board->control_port());
    const probe_board::ProbeRun decided =
        probe_board::run_probe(board->tcl_port(), {"run", scenario, "--board-control", control});
    EXPECT_EQ(decided.status, 0) << decided.output;
    // A sample gap is at least the 0.1 ms a Tcl exchange through the bitbang adapter takes.
    const probe_board::ProbeRun undecided =
        probe_board::run_probe(board->tcl_port(), {"run", scenario, "--board-control", control, "--tolerance", "0.025ms"});
    EXPECT_EQ(undecided.status, 1) << undecided.output;
    EXPECT_TRUE(std::regex_search(undecided.output,
                                  std::regex(scenario + R"(:1: expected state FSC_POWER_OFF at 0\.500s, undecided: )")))
        << undecided.output;
    EXPECT_TRUE(std::regex_search(undecided.output, std::regex(scenario + R"(:2: expected output fan off throughout .*undecided: samples)")))
        << undecided.output;
    EXPECT_EQ(undecided.output.find("ok expect"), std::string::npos) << undecided.output;
}
