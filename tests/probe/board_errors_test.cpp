// fluidiser-probe's record against fluidiser-sim's for the same scenario, and what goes wrong
// end to end: no OpenOCD, OpenOCD stopping mid-session, an image the target does not hold.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "board_fixture.h"
#include "fluidiser.h"
#include "fluidiser_states.h"

namespace {

using namespace std::chrono_literals;
using probe_board::EmulatedBoard;
using probe_board::run_probe;

// Inputs that change every 1.3 s, so that any dozen refreshes hold several different records.
std::string changing_scenario()
{
    std::ostringstream text;
    text << "include " FLUIDISER_START_DIR "/every-switch-high.scenario\n"
            "@0.1s input pto_fault_b6 high\n@0.5s input fcv_start_a2 high\n";
    for (int i = 0; i < 45; ++i) {
        const int ms = 1000 + 1300 * i;
        text << '@' << ms << "ms input thermostat_a3 " << (i % 2 == 0 ? "low" : "high") << '\n'
             << '@' << ms + 400 << "ms input digital_pressure_a5 " << (i % 2 == 0 ? "low" : "high") << '\n';
    }
    text << "@60s end\n";
    return text.str();
}

// Keeps the comma, so "1.2,4,0" becomes ",4,0". A row without a comma makes substr throw
// out_of_range, which fails the test.
std::string without_time(const std::string &row) { return row.substr(row.find(',')); }

// Splits on bare commas with no regard for quotes. An empty field in the middle is kept, but one
// after a trailing comma is lost: "a,,b" gives three fields and "a,b," gives two.
std::vector<std::string> fields(const std::string &row)
{
    std::vector<std::string> out;
    std::istringstream in(row);
    std::string field;
    while (std::getline(in, field, ',')) {
        out.push_back(field);
    }
    return out;
}

// The emulated board runs the same simulation as a run without a debugger (the debugger's reads
// take no simulated time, and the fast-forward is exact), so the probe's rows, whenever it
// started, are a run of consecutive rows of fluidiser-sim's own record: every member equal, only
// the time column differs (the host's clock against the simulated one).
TEST(ProbeRecordOnTheBoard, RowsAreFluidiserSimsRowsForTheSameScenario)
{
    const std::string scenario = probe_board::temp("changing.scenario");
    std::ofstream(scenario) << changing_scenario();
    const std::string reference = probe_board::temp("reference.csv");
    debug_test::ChildProcess sim({FLUIDISER_SIM, "--image", PROBE_ELF, "--quiet", "--record", reference, scenario},
                                 probe_board::temp("reference.txt"));
    // The reference run must have ended before its file is read, since the probe's window may lie
    // anywhere in the scenario.
    ASSERT_EQ(sim.wait(600s), 0) << debug_test::read_file(probe_board::temp("reference.txt"));
    const std::vector<std::string> expected = probe_board::csv_rows(debug_test::read_file(reference));

    EmulatedBoard board("record", changing_scenario());
    const std::string file = probe_board::temp("probe.csv");
    const probe_board::ProbeRun r = run_probe(board.tcl_port(), {"record", file, "--rows", "12"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> rows = probe_board::csv_rows(debug_test::read_file(file));
    // The header and the twelve rows asked for; the fixed size also makes rows[0] and rows[1]
    // below valid to read.
    ASSERT_EQ(rows.size(), 13u);
    ASSERT_EQ(rows[0], expected[0]) << "the same columns";

    // Only the probe's first data row is searched for. The rest must then follow the reference one
    // for one, so a refresh that the probe skipped or wrote twice fails the comparison.
    std::size_t first = 0;
    while (first < expected.size() && without_time(expected[first]) != without_time(rows[1])) {
        ++first;
    }
    ASSERT_LT(first, expected.size()) << "no row of fluidiser-sim's record is the probe's first:\n" << rows[1];
    // The loop reads expected[first] to expected[first + 11]. With first at 5 that ends at index
    // 16, so 17 rows must exist.
    ASSERT_LE(first + 12, expected.size());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(without_time(rows[i]), without_time(expected[first + i - 1])) << "row " << i;
    }
    // The window compared holds changes of the inputs, not only of the heartbeat.
    const std::vector<std::string> columns = fields(rows[0]);
    // A missing column leaves find at end(), which makes the index columns.size(); the assertion
    // after it stops the test before that index is used on a row.
    const auto thermostat = static_cast<std::size_t>(
        std::find(columns.begin(), columns.end(), "input_A3:IN_THERMOSTAT_A3") - columns.begin());
    ASSERT_LT(thermostat, columns.size());
    std::set<std::string> levels;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        levels.insert(fields(rows[i])[thermostat]);
    }
    EXPECT_EQ(levels.size(), 2u) << "the thermostat did not change within the rows compared";
}

// One board for the error paths; each test that stops OpenOCD starts the next.
class ProbeFailuresOnTheBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board = new EmulatedBoard("failures", probe_board::powered_up_scenario); }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    // Runs after each test, including those that left OpenOCD alone. The simulator is not
    // restarted, so the state of the target carries over from one test to the next.
    void TearDown() override { board->restart_openocd(); }

    // Runs the command in the background until its output shows `started`, then stops OpenOCD.
    static probe_board::ProbeRun stop_openocd_during(const std::vector<std::string> &args, const std::string &started,
                                                     int signal, const std::string &watched_file = "")
    {
        // Named after the command alone, so two calls with the same first argument share one
        // output file.
        const std::string output = probe_board::temp("during-" + args.front() + ".txt");
        auto probe = probe_board::start_probe(board->tcl_port(), args, output);
        // Both arms are const std::string lvalues, so the reference binds to one of them and not
        // to a temporary copy.
        const std::string &watched = watched_file.empty() ? output : watched_file;
        // Polls for about a minute, 1200 times 50 ms, and stops early if the probe exits. Three
        // line ends are asked for besides the text: in a CSV file they are the header and two
        // rows, so the stop comes in the middle of recording.
        for (int i = 0; i < 1200 && probe->running(); ++i) {
            const std::string text = debug_test::read_file(watched);
            if (std::count(text.begin(), text.end(), '\n') >= 3 && text.find(started) != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // The signal goes out however the loop ended. The output is read only after wait()
        // returns, when the probe has written its last message.
        board->openocd().signal(signal);
        probe_board::ProbeRun r;
        r.status = probe->wait(120s);
        r.output = debug_test::read_file(output);
        return r;
    }

    static EmulatedBoard *board;
};

EmulatedBoard *ProbeFailuresOnTheBoard::board = nullptr;

TEST_F(ProbeFailuresOnTheBoard, NoOpenOcdListening)
{
    const std::uint16_t nobody = debug_test::free_port();
    const probe_board::ProbeRun r = run_probe(nobody, {"show"});
    EXPECT_EQ(r.status, 5) << r.output;
    EXPECT_NE(r.output.find("nothing listens at 127.0.0.1:" + std::to_string(nobody)), std::string::npos) << r.output;
}

TEST_F(ProbeFailuresOnTheBoard, OpenOcdKilledDuringRecordLeavesTheRowsSoFarWhole)
{
    const std::string file = probe_board::temp("cut.csv");
    // The helper polls this file for its first rows, and start_probe clears only the output file.
    // A CSV left by an earlier run would match at once and have OpenOCD killed before the probe
    // recorded anything.
    std::remove(file.c_str());
    const probe_board::ProbeRun r = stop_openocd_during({"record", file}, "time,", SIGKILL, file);
    EXPECT_EQ(r.status, 7) << r.output;
    EXPECT_NE(r.output.find("closed the connection"), std::string::npos) << r.output;
    const std::string text = debug_test::read_file(file);
    // back() on an empty string is undefined, hence the assertion before it. The final line end is
    // checked on the raw text because csv_rows drops it and returns a cut row like a whole one.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a row cut short";
    const std::vector<std::string> rows = probe_board::csv_rows(text);
    EXPECT_GE(rows.size(), 3u);
    for (const std::string &row : rows) {
        EXPECT_EQ(std::count(row.begin(), row.end(), ','), std::count(rows[0].begin(), rows[0].end(), ',')) << row;
    }
}

TEST_F(ProbeFailuresOnTheBoard, OpenOcdStoppedDuringWatchEndsIt)
{
    // No file to watch is given, so the helper polls the command's own output for the first frame.
    const probe_board::ProbeRun r = stop_openocd_during({"watch", "--rate", "4"}, "state", SIGTERM);
    EXPECT_EQ(r.status, 7) << r.output;
    EXPECT_NE(r.output.find("fluidiser-probe: OpenOCD at 127.0.0.1:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("state      FSC_BLOWER_MODE"), std::string::npos) << "the frames before it";
}

using probe_board::image_with_other_code;

TEST_F(ProbeFailuresOnTheBoard, AnImageTheTargetDoesNotHoldIsRefusedAndNothingWritten)
{
    const std::string other = image_with_other_code();
    const auto state = [] { return board->record_word(offsetof(tAppState, fsc_state)); };
    ASSERT_TRUE(board->within_refreshes(10, [&] { return state() == FSC_BLOWER_MODE; }));
    const probe_board::ProbeRun r = run_probe(board->tcl_port(), {"set", "test_estop_mode", "1"}, other);
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(the target's flash does not hold .*other-code\.elf: at 0x[0-9a-f]{8} \(\.text\))")))
        << r.output;
    // The wait is expected to fail: it returns false once three heartbeat changes, or a minute,
    // have passed with the state still FSC_BLOWER_MODE. That leaves the firmware time to act on a
    // command, had one been written.
    EXPECT_FALSE(board->within_refreshes(2, [&] { return state() != FSC_BLOWER_MODE; }))
        << "the command reached the target: state " << state();
}

// OpenOCD's GDB port given for its Tcl port: the tool says so at once, not at the end of its
// timeout.
TEST_F(ProbeFailuresOnTheBoard, OpenOcdsGdbPortIsNamedAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    const probe_board::ProbeRun r = run_probe(board->openocd().gdb_port(), {"show"});
    EXPECT_EQ(r.status, 8) << r.output;
    EXPECT_NE(r.output.find("that is a GDB port"), std::string::npos) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited for the timeout (60 s)";
    // OpenOCD halted the core for the GDB client, as the message warns.
    board->openocd().command("catch resume");
}

// The dashboard on that image tells the page why on every attempt and logs it once, never
// connects, and passes on no command.
TEST_F(ProbeFailuresOnTheBoard, TheDashboardRefusesAnImageTheTargetDoesNotHold)
{
    const std::string other = image_with_other_code();
    const auto state = [] { return board->record_word(offsetof(tAppState, fsc_state)); };
    ASSERT_TRUE(board->within_refreshes(10, [&] { return state() == FSC_BLOWER_MODE; }));
    const std::string log = probe_board::temp("dashboard-other-code.txt");
    auto dashboard = probe_board::start_probe(board->tcl_port(), {"dashboard", "--port", "0", "--allow-commands"},
                                              log, other);
    const std::regex refusal(R"(dashboard: the target's flash does not hold .*other-code\.elf: at 0x[0-9a-f]{8} \(\.text\))");
    std::string text;
    const auto refusals = [&] {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), refusal), std::sregex_iterator());
    };
    const auto connected = [&] { return text.find("connected to") != std::string::npos; };
    for (int i = 0; i < 2400 && refusals() < 1 && !connected() && dashboard->running(); ++i) {
        std::this_thread::sleep_for(50ms);
        text = debug_test::read_file(log);
    }
    ASSERT_FALSE(connected()) << text;
    ASSERT_EQ(refusals(), 1) << text;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << text;
    const std::string origin = "http://127.0.0.1:" + m[1].str();
    const auto port = static_cast<std::uint16_t>(std::stoul(m[1].str()));
    // The latest status first, then one an attempt: two more attempts.
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(120, 0);
    std::string stream;
    std::size_t told = 0;
    events.Get("/events", [&](const char *data, std::size_t n) {
        stream.append(data, n);
        told = 0;
        for (std::size_t at = stream.find("flash does not hold"); at != std::string::npos;
             at = stream.find("flash does not hold", at + 1)) {
            ++told;
        }
        return told < 3;
    });
    EXPECT_GE(told, 3u) << stream;
    text = debug_test::read_file(log);
    ASSERT_FALSE(connected()) << text;
    EXPECT_EQ(refusals(), 1) << "logged more than once:\n" << text;
    httplib::Client client("127.0.0.1", port);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(name="probe-token" content="([0-9a-f]+)")re")));
    const auto sent = client.Post("/api/bench", {{"X-Probe-Token", m[1].str()}, {"Origin", origin}}, "words=estop",
                                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 503) << sent->body;
    EXPECT_FALSE(board->within_refreshes(2, [&] { return state() != FSC_BLOWER_MODE; }))
        << "the command reached the target: state " << state();
}

}  // namespace
