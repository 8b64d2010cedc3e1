// The scenario format: times, names, values, and every way a scenario can be refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "scenario.h"

using namespace machine;
using namespace machine;
using namespace scenario;
using namespace std::string_literals;

namespace {

constexpr uint64_t ms = 40'000;  // cycles

ParseResult parse(const std::string &text) { return parse_scenario(text, "t.scenario"); }

TEST(ScenarioTimes, AbsoluteRelativeAndInheritedTimesInCycles)
{
    const ParseResult r = parse("input pto_fault_b6 high\n"      // 0
                                "@1.5s input fcv_start_a2 high\n" // 1.5 s
                                "+34ms expect state fsc_power_on\n"
                                "expect output fan off\n"         // same time as the line before
                                "  # a comment line\n\n"
                                "@2min reset   # trailing comment\n"
                                "+0.025ms end\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    const auto &c = r.scenario.commands;
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0].cycle, 0u);
    EXPECT_EQ(c[1].cycle, 1500 * ms);
    EXPECT_EQ(c[2].cycle, 1534 * ms);
    EXPECT_EQ(c[3].cycle, 1534 * ms);
    EXPECT_EQ(c[4].cycle, 120'000 * ms);
    EXPECT_EQ(c[5].cycle, 120'000 * ms + 1000);
    EXPECT_EQ(r.scenario.end_cycle, 120'000 * ms + 1000);
    EXPECT_EQ(c[4].line, 7);
    EXPECT_EQ(c[4].text, "reset");
}

TEST(ScenarioTimes, RunEndsAtTheLastLineWithoutEnd)
{
    const ParseResult r = parse("@3s expect state FSC_POWER_OFF\n@4s\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.scenario.end_cycle, 4000 * ms);
}

// Pins have their reset levels at a power-on, and a span or a wait looks again at every change:
// only an expect of the record at that moment alone is refused (see the errors below).
TEST(ScenarioTimes, PinsSpansAndWaitsMayStartAtThePowerOn)
{
    const ParseResult r = parse("expect output fan off\n"
                                "expect pin PA1 low\n"
                                "expect state FSC_POWER_ON within 1s\n"
                                "wait state FSC_POWER_ON timeout 1s\n"
                                "+0ms expect state FSC_POWER_ON\n"
                                "+0ms reset\n"
                                "expect state FSC_POWER_OFF throughout 1ms\n");
    EXPECT_TRUE(r.ok()) << r.errors.at(0).message;
}

TEST(ScenarioTimes, Units)
{
    struct Row {
        const char *text;
        uint64_t cycles;
    } rows[] = {
        {"0ms", 0}, {"34ms", 34 * ms}, {"1.5s", 1500 * ms}, {"15min", 900'000 * ms},
        {"0.001s", ms}, {"1S", 1000 * ms}, {"2.5MS", 100'000},
        // One cycle is 25 ns; digits that carry nothing are not counted.
        {"1.000000025s", 1000 * ms + 1}, {"0.000025ms", 1}, {".5s", 500 * ms},
        {"0000000000000000000001s", 1000 * ms}, {"1.5000000000000000000000000s", 1500 * ms},
    };
    for (const Row &row : rows) {
        uint64_t cycles = 1;
        std::string error;
        EXPECT_TRUE(parse_time(row.text, cycles, error)) << row.text << ": " << error;
        EXPECT_EQ(cycles, row.cycles) << row.text;
    }
}

TEST(ScenarioValues, InputLevelsCountsAndVoltages)
{
    const InputInfo &analogue = *find_input("IN_ESTOP_A6");
    const InputInfo &air = *find_input("air_switch_a1");
    struct Row {
        const InputInfo &input;
        const char *text;
        uint32_t counts;
    } rows[] = {
        {analogue, "low", 0},      {analogue, "HIGH", 4095},  {analogue, "600", 600},
        {analogue, "0x3FF", 1023}, {analogue, "3.3V", 4095},  {analogue, "0V", 0},
        {analogue, "1.65V", 2048}, {analogue, "0.5v", 620},   {analogue, "1.6543V", 2053},
        {analogue, "0.80000000000000000000V", 993},              {air, "high", 1},
        {air, "low", 0},
    };
    for (const Row &row : rows) {
        uint32_t counts = 99999;
        std::string error;
        EXPECT_TRUE(parse_input_value(row.text, row.input, counts, error)) << row.text << error;
        EXPECT_EQ(counts, row.counts) << row.text;
    }
}

// A byte member holds 0 to 255, a word 0 to 2^32 - 1; one past either is refused (below).
TEST(ScenarioValues, AMemberTakesUpToTheLargestValueItHolds)
{
    const ParseResult r = parse("probe restart 255\n"
                                "probe blink_count 4294967295\n"
                                "probe eeprom_new.hyd_delay 0xFFFFFFFF\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    EXPECT_EQ(r.scenario.commands[0].value, 255u);
    EXPECT_EQ(r.scenario.commands[1].value, 4294967295u);
    EXPECT_EQ(r.scenario.commands[2].value, 4294967295u);
}

TEST(ScenarioNames, CaseAndPrefixAreOptional)
{
    const ParseResult r = parse("input In_Pto_Fault_B6 1.65V\n"
                                "current fan 1200\n"
                                "current OUT_OCD 7\n"
                                "probe OUTPUT[5] 1\n"
                                "probe eeprom_new.HYD_DELAY 3000\n"
                                "probe fsc_state fsc_estop\n"
                                "@1ms expect probe v_a2 >= 0x10\n"
                                "expect pin pb6 HIGH\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    const auto &c = r.scenario.commands;
    ASSERT_NE(c[0].input->ain(), nullptr);
    EXPECT_EQ(c[0].input->ain()->channel, 3u);
    EXPECT_EQ(c[0].value, 2048u);
    EXPECT_EQ(c[1].output->channel, 11u);
    EXPECT_EQ(c[2].output->channel, 0u);
    EXPECT_EQ(c[3].member->name, "output[5]");
    EXPECT_EQ(c[3].member->offset, 8u + 5u);
    EXPECT_EQ(c[4].member->name, "eeprom_new.hyd_delay");
    EXPECT_EQ(c[4].member->offset, 148u);
    EXPECT_EQ(c[5].value, 8u);
    EXPECT_EQ(c[6].op, CompareOp::ge);
    EXPECT_EQ(c[6].value, 16u);
    EXPECT_EQ(c[7].pin.port, 'B');
    EXPECT_EQ(c[7].pin.pin, 6u);
    EXPECT_TRUE(c[7].level);
}

TEST(ScenarioNames, EveryInputMapsToItsConverterChannelOrPin)
{
    struct Row {
        const char *name;
        unsigned ain;
    } rows[] = {
        {"FCV_START_A2", 7}, {"THERMOSTAT_A3", 8}, {"NOT_BLOWER_MODE_SWITCH_A4", 9},
        {"DIGITAL_PRESSURE_A5", 10}, {"ESTOP_A6", 11}, {"BLOWER_STOP_BUTTON_A9", 0},
        {"PTO_NO_DELAY_B8", 1}, {"PTO_FAULT_B6", 3},
    };
    for (const Row &row : rows) {
        const InputInfo *input = find_input(row.name);
        ASSERT_NE(input, nullptr) << row.name;
        EXPECT_EQ(input->pin(), nullptr) << row.name;
        ASSERT_NE(input->ain(), nullptr) << row.name;
        EXPECT_EQ(input->ain()->channel, row.ain) << row.name;
    }
    // The air switch is wired to PF4, read as a pin level.
    const InputInfo &air = *find_input("AIR_SWITCH_A1");
    EXPECT_EQ(air.ain(), nullptr);
    ASSERT_NE(air.pin(), nullptr);
    EXPECT_EQ(air.pin()->port, 'F');
    EXPECT_EQ(air.pin()->pin, 4u);
}

// Each way a scenario is refused, with the line it is reported on.
TEST(ScenarioErrors, EachErrorIsReportedWithItsLine)
{
    struct Row {
        std::string text;
        int line;
        const char *message;  // part of the message
    } rows[] = {
        {"frobnicate\n", 1, "unknown command 'frobnicate'"},
        {"\ninput no_such_input high\n", 2, "unknown input 'no_such_input'"},
        {"current no_such_output 5\n", 1, "unknown output"},
        {"expect output blower on\n", 1, "unknown output 'blower'"},
        {"probe no_member 1\n", 1, "unknown member 'no_member'"},
        {"probe output[12] 1\n", 1, "unknown member 'output[12]'"},
        {"probe eeprom 1\n", 1, "unknown member 'eeprom'"},
        {"expect state FSC_FLYING\n", 1, "unknown state 'FSC_FLYING'"},
        {"probe fsc_state fsc_flying\n", 1, "unknown state"},
        {"input estop_a6 4096\n", 1, "out of range"},
        {"input estop_a6 3.4V\n", 1, "out of range"},
        {"input estop_a6 -1\n", 1, "bad number"},
        {"input estop_a6 1.5\n", 1, "bad number"},
        {"input estop_a6 1,5V\n", 1, "bad number '1,5' in voltage"},
        {"input estop_a6 1.65W\n", 1, "bad number '1.65W'"},
        {"input estop_a6 99999999999999999999\n", 1, "out of range (0 to 4095)"},
        {"input air_switch_a1 4095\n", 1, "digital pin"},
        {"current fan 4096\n", 1, "out of range"},
        {"probe restart 256\n", 1, "out of range"},
        {"probe blink_count 4294967296\n", 1, "out of range"},
        {"@2s reset\n@1s reset\n", 2, "time goes backwards"},
        {"@1.5h reset\n", 1, "bad time unit 'h'"},
        {"@15 reset\n", 1, "needs a unit"},
        {"@s reset\n", 1, "time 's' has no number"},
        {"@1.s reset\n", 1, "bad number '1.'"},
        {"+-3ms reset\n", 1, "bad number '-3'"},
        // A malformed number is the number's fault, not the unit's.
        {"@1e30s reset\n", 1, "bad number '1e30' in time '1e30s'"},
        {"@0x10s reset\n", 1, "bad number '0x10' in time"},
        {"@1,5s reset\n", 1, "bad number '1,5' in time"},
        {"@1234567890123456789s reset\n", 1, "time '1234567890123456789s' out of range"},
        {"@300000000000000ms reset\n", 1, "out of range"},
        // A part of a clock cycle, or of a count, is too fine, however many digits say so.
        {"@1.00000001s reset\n", 1, "time '1.00000001s' is finer than the 25 ns clock"},
        {"@0.00000000000000000000001s reset\n", 1, "is finer than the 25 ns clock"},
        {"expect output fan on within 0.0000001ms\n", 1, "is finer than the 25 ns clock"},
        {"input estop_a6 1.00001V\n", 1, "voltage 1.00001V is finer than a count"},
        {"input estop_a6 0.00000000000000000000001V\n", 1, "is finer than a count"},
        {"input estop_a6\n", 1, "usage: input NAME VALUE"},
        {"reset now\n", 1, "usage: reset"},
        {"eeprom-fail soon\n", 1, "usage: eeprom-fail [worn|recovered|noperm|busy]"},
        {"eeprom-fail busy now\n", 1, "usage: eeprom-fail"},
        {"expect output fan maybe\n", 1, "'on' or 'off'"},
        {"expect pin PG1 high\n", 1, "unknown pin"},
        {"expect pin PF5 high\n", 1, "unknown pin"},
        {"expect pin PB6 on\n", 1, "'high' or 'low'"},
        {"expect probe restart =< 1\n", 1, "unknown comparison '=<'"},
        {"expect fan on\n", 1, "usage: expect"},
        {"@1s eeprom 0 5\n", 1, "only at time 0"},
        {"eeprom 2 5\n", 1, "EEPROM address 2 is not a multiple of 4 (0 to 2044, a multiple of 4)"},
        {"eeprom 2048 5\n", 1, "EEPROM address 2048 out of range (0 to 2044, a multiple of 4)"},
        {"eeprom 2045 5\n", 1, "out of range (0 to 2044"},
        {"eeprom 0 0x100000000\n", 1, "out of range"},
        {"@1s end\n@2s reset\n", 2, "nothing may follow 'end'"},
        // The nearest known names.
        {"input estop_a7 high\n", 1, "unknown input 'estop_a7' (did you mean estop_a6?)"},
        {"input IN_ESTOPA6 high\n", 1, "(did you mean estop_a6?)"},
        {"expect output blower on\n", 1, "(did you mean blower_b2?)"},
        {"expect state FSC_BLOWER\n", 1, "(did you mean FSC_BLOWER_MODE?)"},
        {"probe test_estop 1\n", 1, "(did you mean test_estop_override or test_estop_mode?)"},
        {"inptu estop_a6 high\n", 1, "unknown command 'inptu' (did you mean input?)"},
        {"input zzzzzzzz high\n", 1, "unknown input 'zzzzzzzz'"},
        // Text that is not a scenario's.
        {"input estop_a6 high\n\0reset\n"s, 2, "not a text file: it holds a NUL byte"},
        {"reset\ninput estop_a6 \xFFhigh\n", 2, "not UTF-8 text: byte \\xFF at column 16"},
        {"input estop_a6 \xC3\x28\n", 1, "not UTF-8 text"},
        {"input estop_a6 high\rreset\r", 1, "a line ends in CR alone"},
        {"# nothing but a comment\n\n", 1, "the scenario has no command"},
        {"", 1, "the scenario has no command"},
        // Expectations over time and waits.
        {"expect output fan on within 5\n", 1, "needs a unit"},
        {"expect output fan on within 5h\n", 1, "bad time unit 'h'"},
        {"expect output fan on timeout 1s\n", 1, "'timeout' belongs to wait"},
        {"wait output fan on within 1s\n", 1, "'within' belongs to expect"},
        {"wait fan on\n", 1, "usage: wait output|pin|probe|state"},
        {"expect output fan on until 3s\n", 1, "usage: until @T"},
        {"@2s expect output fan on until @1s\n", 1, "until 1.000s is not after"},
        {"@2s expect output fan on until @2s\n", 1, "is not after"},
        {"wait state FSC_ESTOP timeout 1s\n@3s reset\n", 2, "after a 'wait' times are relative"},
        {"wait state FSC_ESTOP\nexpect output fan on until @5s\n", 2, "after a 'wait'"},
        {"wait state FSC_ESTOP\neeprom 0 1\n", 2, "only at time 0"},
        {"wait state FSC_ESTOP timeout 1s 2s\n", 1, "'timeout' takes one time, at the end of the line"},
        {"wait state FSC_ESTOP timeout 1s timeout 2s\n", 1, "a wait takes one timeout, not two"},
        {"expect output fan on within 1s throughout 2s\n", 1,
         "an expect takes one of within, throughout or until, not two"},
        {"wait state\n", 1, "usage: wait state NAME"},
        // A span of no time is refused alike however it is written.
        {"expect output fan on within 0ms\n", 1, "'within 0ms' is a span of no time"},
        {"expect output fan on throughout 0s\n", 1, "'throughout 0s' is a span of no time"},
        // At a power-on the record holds what the RAM came up with: no moment-alone look.
        {"expect state FSC_POWER_OFF\n", 1, "at 0.000s the power has just come on"},
        {"input estop_a6 high\nexpect probe restart == 0\n", 2, "app_state holds whatever"},
        {"wait state FSC_POWER_OFF timeout 0ms\n", 1, "the power has just come on"},
        {"@1s expect state FSC_POWER_ON\nreset\nexpect state FSC_POWER_OFF\n", 3,
         "at the reset of t.scenario:2 the power has just come on"},
        // Includes.
        {"include\n", 1, "usage: include FILE"},
        {"include a b\n", 1, "usage: include FILE"},
    };
    for (const Row &row : rows) {
        const ParseResult r = parse(row.text);
        ASSERT_EQ(r.errors.size(), 1u) << row.text;
        EXPECT_EQ(r.errors[0].line, row.line) << row.text;
        EXPECT_NE(r.errors[0].message.find(row.message), std::string::npos)
            << row.text << " gave: " << r.errors[0].message;
    }
}

// Messages quote a short excerpt of what was written, with what cannot be printed escaped.
TEST(ScenarioErrors, QuotesAShortPrintableExcerpt)
{
    const ParseResult r = parse("frob\x01\x1b[2J" + std::string(200, 'x') + " now\n");
    ASSERT_EQ(r.errors.size(), 1u);
    const std::string &m = r.errors[0].message;
    EXPECT_EQ(m.rfind("unknown command 'frob\\x01\\x1B[2Jxxx", 0), 0u) << m;
    EXPECT_NE(m.find("...'"), std::string::npos) << m;
    EXPECT_LT(m.size(), 80u) << m;
    EXPECT_EQ(m.find('\x1b'), std::string::npos);
}

// A byte-order mark, CR LF line ends and bytes outside ASCII in comments are all plain text.
TEST(ScenarioText, ByteOrderMarkCrLfAndCommentsInAnyLanguage)
{
    const ParseResult r = parse("\xEF\xBB\xBFinput estop_a6 high\r\n"
                                "# Not-Aus geschlossen \xE2\x80\x94 \xFF\xFE stray bytes\r\n"
                                "@5s\r\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    ASSERT_EQ(r.scenario.commands.size(), 1u);
    ASSERT_NE(r.scenario.commands[0].input->ain(), nullptr);
    EXPECT_EQ(r.scenario.commands[0].input->ain()->channel, 11u);
    EXPECT_EQ(r.scenario.end_cycle, 5000 * ms);
    // Empty on purpose: a bare time, or `end` alone.
    EXPECT_TRUE(parse("@5s\n").ok());
    EXPECT_TRUE(parse("end\n").ok());
}

TEST(ScenarioErrors, PrintsTwentyErrorsAndCountsTheRest)
{
    std::string text;
    for (int i = 0; i < 25; ++i) {
        text += "bogus\n";
    }
    const ParseResult r = parse(text);
    ASSERT_EQ(r.errors.size(), 25u);
    std::ostringstream out;
    print_errors(out, r.errors);
    const std::string printed = out.str();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 21);
    EXPECT_NE(printed.find("t.scenario:20: unknown command 'bogus'\n... and 5 more errors\n"),
              std::string::npos)
        << printed;
}

TEST(ScenarioTimed, WithinThroughoutUntilAndWaitTimes)
{
    const ParseResult r = parse("@1s expect output fan on within 2s\n"
                                "expect state FSC_POWER_ON throughout 500ms\n"
                                "expect pin PB6 low until @4s\n"
                                "wait state FSC_BLOWER_MODE timeout 10s\n"
                                "+0.5s input fcv_start_a2 high\n"
                                "wait probe fsc_state == 8\n"  // no timeout: counts 0
                                "+2s end\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    const auto &c = r.scenario.commands;
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0].timing, Timing::within);
    EXPECT_EQ(c[0].span, 2000 * ms);
    EXPECT_EQ(c[0].condition, CommandKind::expect_output);
    EXPECT_EQ(c[1].timing, Timing::throughout);
    EXPECT_EQ(c[1].span, 500 * ms);
    EXPECT_EQ(c[2].timing, Timing::throughout);
    EXPECT_EQ(c[2].span, 3000 * ms);
    EXPECT_EQ(c[3].kind, CommandKind::wait);
    EXPECT_EQ(c[3].condition, CommandKind::expect_probe);
    EXPECT_TRUE(c[3].has_timeout);
    EXPECT_EQ(c[3].span, 10'000 * ms);
    EXPECT_EQ(c[3].anchor, -1);
    EXPECT_EQ(c[4].anchor, 3);  // counts from the first wait's moment
    EXPECT_EQ(c[4].cycle, 500 * ms);
    EXPECT_EQ(c[5].anchor, 3);
    EXPECT_FALSE(c[5].has_timeout);
    EXPECT_EQ(c[6].anchor, 5);
    EXPECT_EQ(r.scenario.end_anchor, 5);
    EXPECT_EQ(r.scenario.end_cycle, 2000 * ms);
    // 1 s, the first wait's 10 s, 0.5 s to the second wait, 2 s to the end.
    EXPECT_EQ(r.scenario.longest_cycles, 13'500 * ms);
}

// An include reads as if its lines stood in place of it, its errors named by its own file.
TEST(ScenarioInclude, LinesCountOnAndErrorsNameTheIncludedFile)
{
    const std::map<std::string, std::string> files = {
        {"dir/power-up.scenario", "input estop_a6 high\n+0.2s input pto_fault_b6 high\n"},
        {"dir/sub/bad.scenario", "reset\ninput no_such high\n"},
        {"dir/self.scenario", "include self.scenario\n"},
        {"dir/big.scenario", "reset\n" + std::string(max_scenario_bytes - 6, '#')},
    };
    const FileReader reader = [&](const std::string &path, std::string &text, std::string &error) {
        const auto found = files.find(path);
        if (found == files.end()) {
            error = "cannot read: No such file or directory";
            return false;
        }
        text = found->second;
        return true;
    };
    ParseResult r = parse_scenario("@1s include power-up.scenario\n+1s expect state FSC_POWER_ON\n",
                                   "dir/main.scenario", reader);
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    const auto &c = r.scenario.commands;
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1].cycle, 1200 * ms);
    EXPECT_EQ(c[2].cycle, 2200 * ms);
    EXPECT_EQ(r.scenario.file_of(c[0]), "dir/power-up.scenario");
    EXPECT_EQ(c[0].line, 1);
    EXPECT_EQ(r.scenario.file_of(c[2]), "dir/main.scenario");

    r = parse_scenario("reset\ninclude sub/bad.scenario\ninclude nowhere.scenario\n",
                       "dir/main.scenario", reader);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].file, "dir/sub/bad.scenario");
    EXPECT_EQ(r.errors[0].line, 2);
    EXPECT_EQ(r.errors[1].file, "dir/main.scenario");
    EXPECT_EQ(r.errors[1].line, 3);
    EXPECT_NE(r.errors[1].message.find("dir/nowhere.scenario cannot read"), std::string::npos)
        << r.errors[1].message;

    r = parse_scenario("include self.scenario\n", "dir/main.scenario", reader);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].message.find("nested deeper than 8"), std::string::npos);

    // A file included again and again is read up to a bound, not to the end of memory.
    std::string many;
    for (int i = 0; i < 20; ++i) {
        many += "include big.scenario\n";
    }
    r = parse_scenario(many, "dir/main.scenario", reader);
    ASSERT_EQ(r.errors.size(), 13u);  // seven whole copies and the main file fit in 8 MiB
    EXPECT_EQ(r.errors[0].line, 8);
    EXPECT_NE(r.errors[0].message.find("exceed 8 MiB in all"), std::string::npos) << r.errors[0].message;
    EXPECT_EQ(r.scenario.commands.size(), 7u);
}

// Files that are not scenarios are refused with one line, and reading stops at the limit.
TEST(ScenarioFiles, DirectoriesDevicesAndHugeFilesAreRefused)
{
    const std::string big = (std::filesystem::temp_directory_path() /
                             ("fluidiser-sim-big-" + std::to_string(::getpid())))
                                .string();
    std::ofstream(big) << std::string(max_scenario_bytes + 1, '#');
    struct Row {
        std::string path;
        const char *message;
    } rows[] = {
        {std::filesystem::temp_directory_path().string(), "is a directory"},
        {"/dev/zero", "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {big, "larger than the 1024 KiB"},
        {"/nonexistent/x.scenario", "cannot read: No such file or directory"},
    };
    for (const Row &row : rows) {
        std::string text;
        std::string error;
        EXPECT_FALSE(read_scenario_file(row.path, text, error)) << row.path;
        EXPECT_NE(error.find(row.message), std::string::npos) << row.path << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    std::filesystem::resize_file(big, max_scenario_bytes);
    std::string text;
    std::string error;
    EXPECT_TRUE(read_scenario_file(big, text, error)) << error;
    EXPECT_EQ(text.size(), max_scenario_bytes);
    std::filesystem::remove(big);
}

TEST(ScenarioErrors, AllErrorsOfAFileAreReported)
{
    const ParseResult r = parse("bogus\ninput pto_fault_b6 high\n@1s input nope low\n");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].line, 1);
    EXPECT_EQ(r.errors[1].line, 3);
}

TEST(ScenarioTimes, FormatToTheMillisecond)
{
    EXPECT_EQ(format_time(0), "0.000s");
    EXPECT_EQ(format_time(1534 * ms + ms - 1), "1.534s");  // truncated, never ahead of time
    EXPECT_EQ(format_time(900'000 * ms), "900.000s");
}

}  // namespace
