// The scenario format: times, names, values, and every way a scenario can be refused.
#include <gtest/gtest.h>

#include "scenario.h"

using namespace scenario;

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

TEST(ScenarioTimes, Units)
{
    struct Row {
        const char *text;
        uint64_t cycles;
    } rows[] = {
        {"0ms", 0}, {"34ms", 34 * ms}, {"1.5s", 1500 * ms}, {"15min", 900'000 * ms},
        {"0.001s", ms}, {"1S", 1000 * ms}, {"2.5MS", 100'000},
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
        {analogue, "1.65V", 2048}, {analogue, "0.5v", 620},   {air, "high", 1},
        {air, "low", 0},
    };
    for (const Row &row : rows) {
        uint32_t counts = 99999;
        std::string error;
        EXPECT_TRUE(parse_input_value(row.text, row.input, counts, error)) << row.text << error;
        EXPECT_EQ(counts, row.counts) << row.text;
    }
}

TEST(ScenarioNames, CaseAndPrefixAreOptional)
{
    const ParseResult r = parse("input In_Pto_Fault_B6 1.65V\n"
                                "current fan 1200\n"
                                "current OUT_OCD 7\n"
                                "probe OUTPUT[5] 1\n"
                                "probe eeprom_new.HYD_DELAY 3000\n"
                                "probe fsc_state fsc_estop\n"
                                "expect probe v_a2 >= 0x10\n"
                                "expect pin pb6 HIGH\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].message;
    const auto &c = r.scenario.commands;
    EXPECT_EQ(c[0].input->ain, 3u);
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

TEST(ScenarioNames, EveryInputMapsToItsConverterChannel)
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
        EXPECT_FALSE(input->digital);
        EXPECT_EQ(input->ain, row.ain) << row.name;
    }
    EXPECT_TRUE(find_input("AIR_SWITCH_A1")->digital);
}

// Each way a scenario is refused, with the line it is reported on.
TEST(ScenarioErrors, EachErrorIsReportedWithItsLine)
{
    struct Row {
        const char *text;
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
        {"input estop_a6 1,5V\n", 1, "bad voltage"},
        {"input air_switch_a1 4095\n", 1, "digital pin"},
        {"current fan 4096\n", 1, "out of range"},
        {"probe restart 256\n", 1, "out of range"},
        {"probe blink_count 4294967296\n", 1, "out of range"},
        {"@2s reset\n@1s reset\n", 2, "time goes backwards"},
        {"@1.5h reset\n", 1, "bad time unit 'h'"},
        {"@15 reset\n", 1, "needs a unit"},
        {"@s reset\n", 1, "bad time"},
        {"@1.s reset\n", 1, "bad time"},
        {"+-3ms reset\n", 1, "bad time"},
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
        {"eeprom 2 5\n", 1, "multiple of 4"},
        {"eeprom 2048 5\n", 1, "out of range"},
        {"eeprom 0 0x100000000\n", 1, "out of range"},
        {"@1s end\n@2s reset\n", 2, "nothing may follow 'end'"},
    };
    for (const Row &row : rows) {
        const ParseResult r = parse(row.text);
        ASSERT_EQ(r.errors.size(), 1u) << row.text;
        EXPECT_EQ(r.errors[0].line, row.line) << row.text;
        EXPECT_NE(r.errors[0].message.find(row.message), std::string::npos)
            << row.text << " gave: " << r.errors[0].message;
    }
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
