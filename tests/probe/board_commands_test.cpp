// fluidiser-probe's commands on the emulated board through the real openocd: what the tool shows
// and does checked against the record as OpenOCD's mdb reads it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <regex>
#include <thread>

#include "board_fixture.h"
#include "fluidiser.h"
#include "fluidiser_states.h"
#include "names.h"

namespace {

using namespace std::chrono_literals;
using probe_board::EmulatedBoard;
using probe_board::run_probe;

// One board for the whole suite: starting it and OpenOCD costs seconds.
class ProbeOnTheBoard : public ::testing::Test {
protected:
    // The board is a static pointer shared by the suite's tests, so the machine state, inputs and
    // stored delay one test leaves are what the next one finds. A test that depends on a starting
    // state has to establish it itself.
    static void SetUpTestSuite() { board = new EmulatedBoard("suite", probe_board::powered_up_scenario); }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    static probe_board::ProbeRun probe(const std::vector<std::string> &args) { return run_probe(board->tcl_port(), args); }
    static std::uint32_t state() { return board->record_word(offsetof(tAppState, fsc_state)); }
    // Waits for a state with a budget counted in refreshes of the record, not in wall-clock time,
    // because the emulated board's speed depends on the host. The record is read afresh at every
    // check.
    static bool state_becomes(std::uint32_t wanted, unsigned refreshes = 3)
    {
        return board->within_refreshes(refreshes, [&] { return state() == wanted; });
    }
    // Back to blower mode through a restart, as after power-up, whatever an earlier test left.
    static void restart_machine()
    {
        // The PTO fault input goes high before the restart: with it low the machine can sit in
        // FSC_POWER_OFF, and the wait for blower mode below would run out. The function returns
        // void because gtest's ASSERT macros need that.
        ASSERT_EQ(board->control("input pto_fault_b6 high"), "ok");
        const probe_board::ProbeRun r = probe({"restart"});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(state_becomes(FSC_BLOWER_MODE));
    }

    static EmulatedBoard *board;
};

EmulatedBoard *ProbeOnTheBoard::board = nullptr;

// What the record held at one of two reads, taken before and after the probe's: a member both
// agree on is what the probe must show.
struct Reads {
    std::vector<std::uint8_t> before, after;
    // Takes the first read alone, so it suits members that hold still while the probe runs, such
    // as a steady input or the blower's read-back.
    std::uint32_t byte(std::size_t offset) const { return before[offset]; }
    std::uint32_t word(std::size_t offset, const std::vector<std::uint8_t> &r) const
    {
        // Puts a little-endian word together from its bytes: DC 05 00 00 gives 220 + 5 * 256 =
        // 1500. The cast brings the promoted int back to unsigned for the comparisons.
        return static_cast<std::uint32_t>(r[offset] | r[offset + 1] << 8 | r[offset + 2] << 16 | r[offset + 3] << 24);
    }
    // Either read will do, so a member that changed once while the probe ran passes with its old
    // or its new value, while one that held still has a single accepted value.
    bool byte_is(std::size_t offset, std::uint32_t shown) const { return shown == before[offset] || shown == after[offset]; }
    bool word_is(std::size_t offset, std::uint32_t shown) const
    {
        return shown == word(offset, before) || shown == word(offset, after);
    }
};

TEST_F(ProbeOnTheBoard, ShowAndGetAreTheRecordAsOpenOcdReadsIt)
{
    ASSERT_TRUE(state_becomes(FSC_BLOWER_MODE, 10));
    Reads reads;
    reads.before = board->record();
    const probe_board::ProbeRun show = probe({"show"});
    reads.after = board->record();
    ASSERT_EQ(show.status, 0) << show.output;
    const std::string &text = show.output;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(state      (\S+) \((\d+)\))"))) << text;
    const auto state_shown = static_cast<std::uint32_t>(std::stoul(m[2].str()));
    EXPECT_TRUE(reads.word_is(offsetof(tAppState, fsc_state), state_shown)) << text;
    ASSERT_NE(machine::state_name(state_shown), nullptr);
    EXPECT_EQ(m[1].str(), machine::state_name(state_shown));
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(heartbeat  (\d+) +override left (\d+) ms +delay in force (\d+) ms +new delay (\d+) ms)")))
        << text;
    EXPECT_TRUE(reads.word_is(offsetof(tAppState, blink_count), static_cast<std::uint32_t>(std::stoul(m[1].str()))));
    EXPECT_TRUE(reads.word_is(offsetof(tAppState, estop_override_timer), static_cast<std::uint32_t>(std::stoul(m[2].str()))));
    EXPECT_TRUE(reads.word_is(offsetof(tAppState, eeprom.hyd_delay), static_cast<std::uint32_t>(std::stoul(m[3].str()))));
    EXPECT_TRUE(reads.word_is(offsetof(tAppState, eeprom_new.hyd_delay), static_cast<std::uint32_t>(std::stoul(m[4].str()))));

    // Every input: its level and raw counts where the record has them.
    struct Input {
        const char *name;
        std::size_t level;
        std::ptrdiff_t counts;  // -1: a pin, no reading
    };
    const Input inputs[] = {
        {"IN_FCV_START_A2", offsetof(tAppState, input_A2), offsetof(tAppState, V_A2)},
        {"IN_THERMOSTAT_A3", offsetof(tAppState, input_A3), offsetof(tAppState, V_A3)},
        {"IN_NOT_BLOWER_MODE_SWITCH_A4", offsetof(tAppState, input_A4), offsetof(tAppState, V_A4)},
        {"IN_DIGITAL_PRESSURE_A5", offsetof(tAppState, input_A5), offsetof(tAppState, V_A5)},
        {"IN_ESTOP_A6", offsetof(tAppState, input_A6_EStop), offsetof(tAppState, V_estop)},
        {"IN_BLOWER_STOP_BUTTON_A9", offsetof(tAppState, input_A9), offsetof(tAppState, V_A9)},
        {"IN_PTO_NO_DELAY_B8", offsetof(tAppState, input_B8), offsetof(tAppState, V_B8)},
        {"IN_PTO_FAULT_B6", offsetof(tAppState, input_B6), offsetof(tAppState, V_in_pto)},
        {"IN_AIR_SWITCH_A1", offsetof(tAppState, input_A1), -1},
    };
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.name);
        ASSERT_TRUE(std::regex_search(text, m, std::regex(std::string("\n  ") + in.name + R"( +(high|low) +(\S+) +(\S+))")));
        EXPECT_TRUE(reads.byte_is(in.level, m[1].str() == "high" ? 1 : 0)) << m[0];
        if (in.counts < 0) {
            EXPECT_EQ(m[2].str(), "-");
            continue;
        }
        const auto counts = static_cast<std::uint32_t>(std::stoul(m[2].str()));
        EXPECT_TRUE(reads.word_is(static_cast<std::size_t>(in.counts), counts)) << m[0];
        char volts[16];
        std::snprintf(volts, sizeof volts, "%.3f", counts * 3.3 / 4095);
        EXPECT_EQ(m[3].str(), volts);
    }
    EXPECT_EQ(reads.byte(offsetof(tAppState, input_A6_EStop)), 1u) << "the scenario's inputs are not the record's";
    // Every output: on or off as its read-back, and its command.
    const char *outputs[] = {"OUT_OCD", "OUT_FLUIDISER_TRUCK", "OUT_FCV_B9", "OUT_FLUIDISER_TRAILER",
                             "OUT_ESTOP_LAMP", "OUT_HYD_PTO", "OUT_BLOWER_B2", "OUT_ESTOP_CIRCUIT",
                             "OUT_ECU_PNP", "OUT_ECU_NPN", "OUT_HOURMETER_NPN_NOT_USED", "OUT_FAN"};
    for (std::size_t ch = 0; ch < 12; ++ch) {
        SCOPED_TRACE(outputs[ch]);
        ASSERT_TRUE(std::regex_search(text, m, std::regex(std::string("\n  ") + outputs[ch] + R"( +(on|off) +(\d+))")));
        const std::size_t shown = ch == 0 ? offsetof(tAppState, output) : offsetof(tAppState, output_led) + ch;
        EXPECT_TRUE(reads.byte_is(shown, m[1].str() == "on" ? 1 : 0)) << m[0];
        EXPECT_TRUE(reads.byte_is(offsetof(tAppState, output) + ch, static_cast<std::uint32_t>(std::stoul(m[2].str())))) << m[0];
    }
    EXPECT_EQ(reads.byte(offsetof(tAppState, output_led) + OUT_BLOWER_B2), 1u) << "blower mode with the blower off";

    const probe_board::ProbeRun get = probe({"get", "fsc_state", "V_estop", "eeprom"});
    ASSERT_EQ(get.status, 0) << get.output;
    EXPECT_EQ(get.output, "fsc_state FSC_BLOWER_MODE\nV_estop " +
                              std::to_string(reads.word(offsetof(tAppState, V_estop), reads.after)) + "\neeprom.hyd_delay " +
                              std::to_string(reads.word(offsetof(tAppState, eeprom.hyd_delay), reads.after)) + "\n");
}

TEST_F(ProbeOnTheBoard, SetTestBlowerModeGivesBlowerMode)
{
    // Starting from the E-stop state makes blower mode a real change; from blower mode the test
    // would pass even if the write did nothing. The state is read without waiting, so the command
    // has to return after the state has been reached.
    ASSERT_EQ(probe({"estop"}).status, 0);
    ASSERT_EQ(state(), FSC_ESTOP);
    const probe_board::ProbeRun set = probe({"set", "test_blower_mode", "1"});
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_EQ(set.output, "test_blower_mode 1\n");
    // The refresh after the write takes it, the one after shows the state.
    EXPECT_TRUE(state_becomes(FSC_BLOWER_MODE, 2));
    EXPECT_EQ(board->record_byte(offsetof(tAppState, test_blower_mode)), 0u) << "the firmware clears the command";
}

TEST_F(ProbeOnTheBoard, EachBenchCommandIsConfirmedAndDoneOnTheBoard)
{
    restart_machine();
    // The address of a firmware variable outside the record. The test-mode case reads a whole word
    // there and takes it modulo 256, which keeps the byte at that address and drops its three
    // neighbours: 0x0101 gives 1.
    const std::uint32_t testing = probe_board::symbol("testing");
    struct Case {
        std::vector<std::string> args;
        const char *reports;
        std::function<bool()> done;  // read through mdb/mdw after the command
    };
    // The inner lambda is called long after in_state has returned, so it captures the wanted state
    // by value; a reference would dangle. The same goes for led below.
    const auto in_state = [](std::uint32_t s) { return [s] { return state() == s; }; };
    const auto led = [](std::size_t ch, std::uint32_t on) {
        return [ch, on] { return board->record_byte(offsetof(tAppState, output_led) + ch) == on; };
    };
    // The order matters, as a case starts from what the one before left. The second auger command
    // moves on from FSC_AUGER_MODE to FSC_AUGER_MODE2, the override follows the E-stop, restart
    // has to leave FSC_ESTOP, and the fan is switched between test-mode on and off.
    const Case cases[] = {
        {{"hydraulic"}, "state FSC_HYDRAULIC_MODE after", in_state(FSC_HYDRAULIC_MODE)},
        {{"auger"}, "state FSC_AUGER_MODE after", in_state(FSC_AUGER_MODE)},
        {{"auger"}, "state FSC_AUGER_MODE2 after", in_state(FSC_AUGER_MODE2)},
        {{"blower"}, "state FSC_BLOWER_MODE after", in_state(FSC_BLOWER_MODE)},
        {{"estop"}, "state FSC_ESTOP after", in_state(FSC_ESTOP)},
        {{"override"}, "E-stop override running", [] { return board->record_word(offsetof(tAppState, estop_override_timer)) > 0; }},
        {{"store-delay", "1500"}, "hydraulic delay 1500 ms in force",
         [] { return board->record_word(offsetof(tAppState, eeprom.hyd_delay)) == 1500; }},
        {{"restart"}, "restarted from FSC_POWER_OFF", [] { return state() != FSC_ESTOP; }},
        {{"test-mode", "on"}, "output-test mode on", [testing] { return board->word(testing) % 256 == 1; }},
        {{"output", "OUT_FAN", "on"}, "OUT_FAN on after", led(OUT_FAN, 1)},
        {{"output", "OUT_FAN", "off"}, "OUT_FAN off after", led(OUT_FAN, 0)},
        {{"test-mode", "off"}, "left by a restart", [] { return board->record_byte(offsetof(tAppState, output_test_mode)) == 0; }},
    };
    for (const Case &c : cases) {
        const probe_board::ProbeRun r = probe(c.args);
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.reports), std::string::npos) << r.output;
        // Checked once, without waiting: when the probe reports success, the effect must already
        // be readable on the board.
        EXPECT_TRUE(c.done()) << r.output;
    }
    // Outside output-test mode an output command is refused, and nothing is written.
    const probe_board::ProbeRun refused = probe({"output", "OUT_FAN", "on"});
    // Status 2 tells a refusal from the 0 of a command carried out. The command byte is checked
    // because a write by the probe would land there.
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(board->record_byte(offsetof(tAppState, output) + OUT_FAN), 0u);
}

TEST_F(ProbeOnTheBoard, ChartAfterAnOutputSwitchInTestModeIsTheBoardsCurrent)
{
    restart_machine();
    // The board model's current sense: each output its own reading, so the chart shows whose.
    ASSERT_EQ(board->control("current hyd_pto 1234"), "ok");
    ASSERT_EQ(board->control("current blower_b2 3000"), "ok");
    ASSERT_EQ(probe({"test-mode", "on"}).status, 0);
    const std::string prefix = probe_board::temp("chart");
    // A CSV left by an earlier run would otherwise satisfy the checks below even if this chart
    // wrote nothing.
    std::remove((prefix + ".csv").c_str());
    auto chart = probe_board::start_probe(board->tcl_port(), {"chart", "--kind", "current", "--wait", "120", "--out", prefix},
                                          probe_board::temp("chart.txt"));
    // The chart command needs a moment to check the flash before it watches: switch until a
    // chart it has seen start completes.
    bool on = true;
    // Turning the output on and off alternately makes every pass a real switch. The loop ends as
    // soon as the chart process exits, or after 40 switches, and the wait below then collects its
    // status.
    for (int i = 0; i < 40 && chart->running(); ++i, on = !on) {
        const probe_board::ProbeRun r = probe({"output", "OUT_HYD_PTO", on ? "on" : "off"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    ASSERT_EQ(chart->wait(120s), 0) << debug_test::read_file(probe_board::temp("chart.txt"));
    EXPECT_NE(debug_test::read_file(probe_board::temp("chart.txt")).find("current chart of OUT_HYD_PTO: 50 samples"),
              std::string::npos);
    const std::vector<std::string> rows = probe_board::csv_rows(debug_test::read_file(prefix + ".csv"));
    // One header row and 50 samples.
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows[0], "sample,time_ms,diag_i_chart_data,diag_v_chart_data");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(rows[i], m, std::regex(R"((\d+),([0-9.]+),(\d+),(\d+))"))) << rows[i];
        EXPECT_EQ(std::stoul(m[1].str()), i - 1);
        // Samples count from 0 but their times start at 4 ms: row 1 is sample 0 at 4.0, row 50 is
        // sample 49 at 200.0. Multiples of 4 are exact in a double, so plain equality works.
        EXPECT_EQ(std::stod(m[2].str()), 4.0 * static_cast<double>(i));
        EXPECT_EQ(m[3].str(), "1234") << "sample " << i - 1;
    }
    // Leaves output-test mode so that the shared board goes back to normal running for whatever
    // test comes next.
    EXPECT_EQ(probe({"test-mode", "off"}).status, 0);
}

TEST_F(ProbeOnTheBoard, WatchHighlightsWhatChanges)
{
    restart_machine();
    const std::string output = probe_board::temp("watch.txt");
    // The frame limit lets the tool end by itself, so the wait below can check its exit status and
    // the file then holds the complete output.
    auto watch = probe_board::start_probe(board->tcl_port(), {"watch", "--rate", "2", "--frames", "30"}, output);
    // Once it draws, the thermostat opens: its level and counts change.
    for (int i = 0; i < 600 && debug_test::read_file(output).find("IN_THERMOSTAT_A3") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    // The input changes after a frame has been drawn with the old values; changed earlier, there
    // would be nothing to compare with and no highlight to see.
    ASSERT_EQ(board->control("input thermostat_a3 low"), "ok");
    ASSERT_EQ(watch->wait(300s), 0) << debug_test::read_file(output);
    const std::string text = debug_test::read_file(output);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(IN_THERMOSTAT_A3 +high +4095 )"))) << text;
    // The star marks a changed value, here on both the level and the counts. The pattern above
    // wants the same row without stars, as it was before the switch.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(IN_THERMOSTAT_A3 +low\* +0\*)"))) << text;
    // The board is shared, so the thermostat goes back to high for later tests.
    ASSERT_EQ(board->control("input thermostat_a3 high"), "ok");
}

}  // namespace
