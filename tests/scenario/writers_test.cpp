// The timeline, the Value Change Dump and the record CSV, without the firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fluidiser.h"
#include "junit_report.h"
#include "progress.h"
#include "names.h"
#include "record_csv.h"
#include "timeline.h"
#include "vcd_signals.h"
#include "vcd_writer.h"

using namespace machine;
using namespace scenario;

namespace {

// One cycle is 25 ns at this rate, which the VCD and CSV times below are worked out from.
constexpr uint64_t ms = 40'000;  // cycles

// Identifiers are handed out in the order of add, from '!' upwards, and a signal wider than one
// bit takes one per bit, starting with bit 0. fsc_state thus gets '#' for bit 0 to '&' for bit 3,
// though its wires are declared from the top bit down.
TEST(Vcd, HeaderDeclaresScopesAndInitialValues)
{
    std::ostringstream out;
    VcdWriter vcd(out);
    vcd.add("outputs", "OUT_FAN", 1);
    vcd.add("outputs", "OUT_HYD_PTO", 1);
    vcd.add("controller", "fsc_state", 4);
    // The initial values go in the order of the add calls. The 5 is binary 0101, so '&' and '$'
    // start at 0 and '%' and '#' at 1.
    vcd.begin({1, 0, 5});
    const std::string text = out.str();
    EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
    EXPECT_NE(text.find("$scope module outputs $end\n$var wire 1 ! OUT_FAN $end\n"
                        "$var wire 1 \" OUT_HYD_PTO $end\n$upscope $end\n"
                        "$scope module controller $end\n"
                        "$var wire 1 & fsc_state [3] $end\n$var wire 1 % fsc_state [2] $end\n"
                        "$var wire 1 $ fsc_state [1] $end\n$var wire 1 # fsc_state [0] $end\n"
                        "$upscope $end\n$enddefinitions $end\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("#0\n$dumpvars\n1!\n0\"\n0&\n1%\n0$\n1#\n$end\n"), std::string::npos)
        << text;
}

TEST(Vcd, ChangesInNanosecondsOnlyWhenAValueChanges)
{
    std::ostringstream out;
    VcdWriter vcd(out);
    const int pin = vcd.add("leds", "green_PA1", 1);
    const int state = vcd.add("controller", "fsc_state", 4);
    vcd.begin({0, 0});
    // The length of the header is noted here so that the comparison at the end covers only what
    // the changes wrote.
    const std::size_t header = out.str().size();
    vcd.change(150 * ms, pin, 1);
    // Going from 0 to 8 alters bit 3 alone, so only '%' is written. The 150 ms are 6,000,000
    // cycles of 25 ns, hence the mark #150000000.
    vcd.change(150 * ms, state, 8);  // same time: no second time mark
    vcd.change(200 * ms, pin, 1);    // unchanged: nothing at all
    vcd.change(250 * ms, state, 9);  // only the bit that changes is written
    // From 9 to 0 two bits fall, and they are written top bit first: '%', then '"'.
    vcd.change(300 * ms, state, 0);
    // The closing time is marked even though no value changes at it, so the dump shows how long
    // the last values held.
    vcd.finish(400 * ms);
    // The state's bits 0 to 3 are the wires '"', '#', '$' and '%'.
    EXPECT_EQ(out.str().substr(header),
              "#150000000\n1!\n1%\n#250000000\n1\"\n#300000000\n0%\n0\"\n#400000000\n");
}

TEST(Vcd, ManySignalsGetDistinctIdentifiers)
{
    std::ostringstream out;
    VcdWriter vcd(out);
    // The printable characters from '!' to '~' give 94 identifiers of one character, used up by w0
    // to w93. w94 is the first with two, and its low digit comes first: 94 is 0 + 1 x 94, written
    // '!' and then '"'.
    for (int i = 0; i < 100; ++i) {
        vcd.add("s", "w" + std::to_string(i), 1);
    }
    vcd.begin({});
    EXPECT_NE(out.str().find("$var wire 1 ~ w93 $end\n$var wire 1 !\" w94 $end"), std::string::npos);
}

TEST(Timeline, LinesCarryTheTimeAndBlinksAreThinnedToAboutOnePerSecond)
{
    std::ostringstream out;
    Timeline timeline(out, false);
    timeline.power_on(0);
    timeline.output_changed(62 * ms, *find_output("OUT_ESTOP_CIRCUIT"), true);
    // These are blinks 1 to 5, at 150, 450, 750, 1050 and 1350 ms. The first is shown; the fourth
    // comes only 900 ms later and is held back, and the fifth, 1200 ms later, is shown with the
    // full count.
    for (uint64_t t = 150; t < 1500; t += 300) {  // the heartbeat: on every 300 ms
        timeline.green_led_on(t * ms);
    }
    timeline.input_changed(1534 * ms, *find_input("IN_FCV_START_A2"), false);
    // Blink 6 is counted but not shown, being 300 ms after the last line. Blink 7 at 2250 ms is
    // 900 ms after it and is held back as well, so the next line, at 2550 ms, says 8.
    timeline.green_led_on(1650 * ms);
    timeline.state_changed(1650 * ms, 4);
    // A state without a name is shown as its number.
    timeline.state_changed(1950 * ms, 42);
    timeline.green_led_on(2250 * ms);
    timeline.green_led_on(2550 * ms);
    EXPECT_EQ(out.str(), "     0.000s  power on\n"
                         "     0.062s  OUT_ESTOP_CIRCUIT on\n"
                         "     0.150s  green LED blinks 1\n"
                         "     1.350s  green LED blinks 5\n"
                         "     1.534s  IN_FCV_START_A2 low\n"
                         "     1.650s  state FSC_BLOWER_MODE\n"
                         "     1.950s  state 42\n"
                         "     2.550s  green LED blinks 8\n");
}

TEST(Timeline, QuietShowsOnlyFailures)
{
    std::ostringstream out;
    Timeline timeline(out, true);
    timeline.power_on(0);
    timeline.state_changed(ms, 1);
    // A failure gets no time in front, because its message already carries one, and it is written
    // even when quiet.
    timeline.failure("t.scenario:3: expected state FSC_ESTOP at 1.000s, but fsc_state was FSC_POWER_ON");
    EXPECT_EQ(out.str(), "t.scenario:3: expected state FSC_ESTOP at 1.000s, but fsc_state was FSC_POWER_ON\n");
}

TEST(RecordCsv, OneColumnPerMemberInDeclarationOrder)
{
    std::ostringstream out;
    RecordCsv csv(out);
    csv.header();
    // The record starts zeroed, so that the few values set below stand out in the row and
    // eeprom.hyd_delay reads 0.
    tAppState record{};
    record.output[11] = 1;
    record.fsc_state = 8;
    // The largest 32-bit value shows that the column is printed as unsigned: 4294967295 and not
    // -1.
    record.eeprom_new.hyd_delay = 0xFFFF'FFFFu;
    record.V_A2 = 4095;
    // The extra cycle adds 25 ns, which shows that the time column keeps nine decimals:
    // 0.450000025.
    csv.row(450 * ms + 1, &record);
    std::istringstream lines(out.str());
    std::string header;
    std::string row;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_EQ(header.rfind("time,restart,output_test_mode,test_estop_override,", 0), 0u);
    // Columns that belong to a signal carry its name after a colon, including each array element,
    // so a reader need not know the index.
    EXPECT_NE(header.find(",write_eeprom,output[0]:OUT_OCD,output[1]:OUT_FLUIDISER_TRUCK,"),
              std::string::npos);
    EXPECT_NE(header.find(",output[11]:OUT_FAN,output_led[0]:OUT_OCD,"), std::string::npos);
    EXPECT_NE(header.find(",diag_output[8]:OUT_ECU_PNP,diag_mux_channel,"), std::string::npos);
    EXPECT_NE(header.find(",input_A1:IN_AIR_SWITCH_A1,input_A2:IN_FCV_START_A2,"), std::string::npos);
    EXPECT_NE(header.find(",input_A6_EStop:IN_ESTOP_A6,input_A9:IN_BLOWER_STOP_BUTTON_A9,"
                          "input_B6:IN_PTO_FAULT_B6,input_B8:IN_PTO_NO_DELAY_B8,blink_count,"),
              std::string::npos)
        << header;
    EXPECT_TRUE(header.ends_with(",fsc_state,fsc_state_name,eeprom.hyd_delay,eeprom_new.hyd_delay"));
    // 8 commands, 24 array bytes, 9 levels, 2, 9 diag, 5, 8 readings, state and its name,
    // 2 settings
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 8 + 24 + 9 + 2 + 9 + 5 + 8 + 2 + 2);
    EXPECT_EQ(row.substr(0, 12), "0.450000025,");
    EXPECT_TRUE(row.ends_with(",8,FSC_ESTOP,0,4294967295")) << row;
    EXPECT_NE(row.find(",4095,"), std::string::npos);
    EXPECT_NE(row.find(",8,"), std::string::npos);
}

TEST(VcdSignals, ScopesNamesAndNamesWithoutPrefix)
{
    const std::vector<SignalName> signals = {
        {"outputs", "OUT_FAN"}, {"outputs", "OUT_HYD_PTO"}, {"leds", "green_PA1"},
        {"inputs", "IN_ESTOP_A6"}, {"controller", "fsc_state"},
    };
    std::vector<bool> selected;
    std::string error;
    ASSERT_TRUE(select_signals("leds, estop_a6,FSC_STATE,out_hyd_pto", signals, selected, error)) << error;
    EXPECT_EQ(selected, (std::vector<bool>{false, true, true, true, true}));
    ASSERT_TRUE(select_signals("outputs", signals, selected, error));
    EXPECT_EQ(selected, (std::vector<bool>{true, true, false, false, false}));
    const struct {
        const char *list;
        const char *message;
    } refused[] = {
        {"outputs,fna", "--vcd-signals: no signal or scope 'fna' (did you mean OUT_FAN?)"},
        // Nothing chosen is no VCD worth writing, and a left-out name is a typing slip.
        {",,,", "--vcd-signals: an empty name in ',,,'"},
        {"leds, ,fan", "--vcd-signals: an empty name in 'leds, ,fan'"},
        {"leds,", "--vcd-signals: an empty name in 'leds,'"},
    };
    for (const auto &r : refused) {
        EXPECT_FALSE(select_signals(r.list, signals, selected, error)) << r.list;
        EXPECT_EQ(error, r.message);
    }
}

TEST(Junit, ACasePerExpectWithFailuresAndWhatWasNotReached)
{
    std::ostringstream out;
    // The '&' in the file name and the '<' in the probe line are there to be escaped, both in
    // names and in the failure message.
    write_junit(out, "a&b.scenario",
                {{"a&b.scenario:3: expect state FSC_ESTOP", ExpectOutcome::Status::passed, "", 0},
                 {"a&b.scenario:4: expect probe V_A2 < 5", ExpectOutcome::Status::failed,
                  "a&b.scenario:4: expected probe V_A2 < 5 at 1.000s, but V_A2 was 9", 0},
                 {"a&b.scenario:5: expect output fan on", ExpectOutcome::Status::not_reached, "", 0}},
                1.5);
    const std::string xml = out.str();
    EXPECT_NE(xml.find("<testsuite name=\"a&amp;b.scenario\" tests=\"3\" failures=\"1\" errors=\"0\" "
                       "skipped=\"1\" time=\"1.500\">"),
              std::string::npos)
        << xml;
    // A passed case has no content and closes itself, while one that was not reached holds a
    // skipped element and counts in the suite's skipped total, not in its failures.
    EXPECT_NE(xml.find("name=\"a&amp;b.scenario:3: expect state FSC_ESTOP\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<failure message=\"a&amp;b.scenario:4: expected probe V_A2 &lt; 5 at 1.000s, "
                       "but V_A2 was 9\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"a&amp;b.scenario:5: expect output fan on\">\n      <skipped "),
              std::string::npos);
    EXPECT_TRUE(xml.ends_with("</testsuite>\n</testsuites>\n"));
}

TEST(Progress, ShownOnlyAfterItsDelayAndClearedAtTheEnd)
{
    std::ostringstream late;
    // With a delay of 1000 s nothing is shown during the test, and finish must then write nothing
    // either, not even the sequence that clears the line.
    Progress waiting(&late, 1000.0);
    waiting.update(40'000'000, 1, 0);
    waiting.finish();
    EXPECT_EQ(late.str(), "");
    std::ostringstream out;
    Progress shown(&out, 0.0);
    shown.update(12 * 40'000'000ull, 3, 1);
    shown.update(13 * 40'000'000ull, 3, 1);  // within a second of the first: not rewritten
    shown.finish();
    const std::string text = out.str();
    // The leading carriage return makes each update overwrite the one before on the same terminal
    // line.
    EXPECT_EQ(text.rfind("\r12.000s simulated, ", 0), 0u) << text;
    EXPECT_NE(text.find(" simulated s per wall s, 3 expects passed, 1 failed "), std::string::npos);
    EXPECT_EQ(text.find("13.000s"), std::string::npos);
    // The ending returns to the start of the line and erases it, so that later output does not run
    // into leftover progress text.
    EXPECT_TRUE(text.ends_with("\r\033[K"));
}

}  // namespace
