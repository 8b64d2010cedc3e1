// Scenarios run on the firmware and the simulated chip: what the timeline, the failures, the
// VCD, the record and the EEPROM file show, and that the fast-forward changes none of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "demo_scenario.h"
#include "scenario.h"
#include "scenario_run.h"
#include "run_support.h"

using namespace scenario;

namespace {

// The timeline's two delays show in the expected times. An input line written at 0.200 s is
// reported 32 ms later, at 0.232 s, once debounced, and the one at 0.500 s at 0.532 s. State lines
// wait for a record refresh, and those come 0.3 s apart, so the blower's output at 0.532 s
// precedes its state at 0.750 s.
TEST(ScenarioRun, TimelineShowsInputsOutputsAndStatesInTimeOrder)
{
    const Outcome o = run(std::string(power_up) + "@1s expect state FSC_BLOWER_MODE\n");
    EXPECT_EQ(o.result.exit_code, 0) << o.out;
    EXPECT_EQ(o.result.passed, 1);
    // The run stops at its last line, 1 s, which is 40,000 cycles for each of 1,000 ms.
    EXPECT_EQ(o.result.cycles, 40'000'000u);
    EXPECT_GT(o.result.passes, 0u);
    EXPECT_EQ(o.result.interrupts, 2u * 499u);  // two handlers every 2 ms from the first tick
    const char *in_order[] = {
        "     0.000s  power on\n",           "     0.000s  OUT_ESTOP_CIRCUIT on\n",
        "     0.200s  > input pto_fault_b6 high\n", "     0.232s  IN_PTO_FAULT_B6 high\n",
        "     0.450s  state FSC_POWER_ON\n", "     0.532s  IN_FCV_START_A2 high\n",
        "     0.532s  OUT_BLOWER_B2 on\n",   "     0.750s  state FSC_BLOWER_MODE\n",
        "     1.000s  ok expect state FSC_BLOWER_MODE\n",
    };
    std::size_t at = 0;
    // Each search starts where the previous line was found, so a line that is present but too
    // early counts as missing. Other timeline lines may stand between the expected ones.
    for (const char *line : in_order) {
        const std::size_t found = o.out.find(line, at);
        // This has to be an ASSERT: going on with npos as the next start would make the later
        // searches fail too and bury the first mismatch.
        ASSERT_NE(found, std::string::npos) << line << "in:\n" << o.out;
        at = found;
    }
}

TEST(ScenarioRun, FailuresNameFileLineTimeAndWhatWasSeen)
{
    RunOptions options;
    // Without quiet, the timeline's ordinary lines would be mixed into the output, and the
    // comparison below is on the whole text.
    options.quiet = true;
    const Outcome o = run(std::string(power_up) +
                              "@1s expect state FSC_HYDRAULIC_MODE\n"
                              "expect output blower_b2 off\n"
                              "expect pin PB6 high\n"  // the fan is on: thermostat input low
                              "expect probe V_in_pto < 4000\n"
                              "expect output fcv_b9 on\n",
                          options);
    EXPECT_EQ(o.result.exit_code, 1);
    EXPECT_EQ(o.result.failed, 4);
    EXPECT_EQ(o.result.passed, 1);
    EXPECT_EQ(o.out,
              "t.scenario:5: expected state FSC_HYDRAULIC_MODE at 1.000s, but fsc_state was "
              "FSC_BLOWER_MODE\n"
              "t.scenario:6: expected output blower_b2 off at 1.000s, but it was on (PD6 high)\n"
              "t.scenario:7: expected pin PB6 high at 1.000s, but it was low\n"
              "t.scenario:8: expected probe V_in_pto < 4000 at 1.000s, but V_in_pto was 4095\n");
}

TEST(ScenarioRun, ProbeWritesActAtTheNextRefresh)
{
    // The refreshes come at 0.15 s, 0.45 s and 0.75 s. The 1 written at 0.2 s is therefore still
    // in place at 0.4 s and has gone back to 0 by 0.5 s, after the refresh at 0.45 s has used it.
    const Outcome o = run("@0.2s probe test_estop_mode 1\n"
                          "@0.4s expect probe test_estop_mode == 1\n"
                          "@0.5s expect probe test_estop_mode == 0\n"
                          "@0.8s expect state FSC_POWER_OFF\n");  // the PTO is off
    EXPECT_EQ(o.result.exit_code, 0) << o.out;
}

// Set-up lines at time 0 act before power-on wherever they stand among that time's lines.
TEST(ScenarioRun, SetUpAtTimeZeroComesBeforePowerOn)
{
    // The failure spoils only the first load: the delay reads 0 after power-on, and the stored
    // 1234 appears once the reset makes the firmware load again. The two state checks stand on
    // either side of the first refresh at 0.15 s.
    const Outcome o = run("eeprom-fail\n"
                          "eeprom 0 1234\n"
                          "input pto_fault_b6 high\n"
                          "@0.1s expect state FSC_POWER_OFF\n"
                          "@0.2s expect state FSC_POWER_ON\n"  // powered on 60 ms after start-up
                          "expect probe eeprom.hyd_delay == 0\n"
                          "reset\n"
                          "@0.4s expect probe eeprom.hyd_delay == 1234\n");
    EXPECT_EQ(o.result.exit_code, 0) << o.out;
    EXPECT_EQ(o.result.passed, 4);
}

// A word stored at power-on, a new delay written through the record, and a power cycle: what
// loads before and after tells each outcome apart.
TEST(ScenarioRun, EachEepromFailureReachesTheFirmware)
{
    struct Case {
        const char *outcome;  // nullptr: no eeprom-fail line
        uint32_t loaded;      // before the write
        uint32_t reloaded;    // after it and a reset
    };
    // The pair of values separates a failing load from a failing write. With "worn" the first load
    // gives 0 and the word is still 1234 after the reset, so 500 was not kept. With "noperm" and
    // "busy" the load works and only the write is lost. Without a failure, 500 survives the reset.
    const Case cases[] = {{nullptr, 1234, 500},  {"", 0, 1234},        {"worn", 0, 1234},
                          {"recovered", 0, 1234}, {"noperm", 1234, 1234}, {"busy", 1234, 1234}};
    for (const Case &c : cases) {
        // The nullptr test must come first, because appending a null char pointer to a std::string
        // is undefined.
        const std::string fail_line =
            c.outcome == nullptr ? "" : std::string("eeprom-fail ") + c.outcome + "\n";
        // The new delay is set before write_eeprom, and both wait for the refresh at 0.45 s. At
        // 0.6 s the record shows 500 in all the cases, even where the EEPROM did not take it, so
        // only the load after the reset tells whether it was stored.
        const std::string text = fail_line +
                                 "eeprom 0 1234\n"
                                 "@0.2s expect probe eeprom.hyd_delay == " +
                                 std::to_string(c.loaded) +
                                 "\n@0.3s probe eeprom_new.hyd_delay 500\n"
                                 "probe write_eeprom 1\n"
                                 "@0.6s expect probe eeprom.hyd_delay == 500\n"
                                 "@1s reset\n"
                                 "@1.2s expect probe eeprom.hyd_delay == " +
                                 std::to_string(c.reloaded) + "\n";
        const Outcome o = run(text);
        const char *what = c.outcome == nullptr ? "no failure" : c.outcome;
        EXPECT_EQ(o.result.exit_code, 0) << what << "\n" << o.out;
        // Three expectations stand in the text, so this count also shows that the run got past the
        // reset to the last one.
        EXPECT_EQ(o.result.passed, 3) << what;
    }
}

TEST(ScenarioRun, RecordHasARowPerRefresh)
{
    RunOptions options;
    options.record_path = temp_path("record.csv");
    const Outcome o = run("@1s end\n", options);
    // The rows are read only if the run succeeded, so a refused run reports its own message and
    // not a missing file.
    ASSERT_EQ(o.result.exit_code, 0) << o.err;
    std::istringstream csv(read_file(options.record_path));
    std::string header;
    // The header is taken off first, so that rows holds data only and its size is the number of
    // refreshes.
    std::getline(csv, header);
    std::vector<std::string> rows;
    for (std::string row; std::getline(csv, row);) {
        rows.push_back(row);
    }
    // The next refresh would be at 1.05 s, after the end. The ASSERT also guards the indexing of
    // rows[2] below.
    ASSERT_EQ(rows.size(), 3u);  // 0.15 s, 0.45 s, 0.75 s
    EXPECT_EQ(rows[0].rfind("0.150", 0), 0u) << rows[0];
    EXPECT_EQ(rows[2].rfind("0.750", 0), 0u) << rows[2];
    // The erased EEPROM's delay, clamped: the last two columns.
    EXPECT_TRUE(rows[2].ends_with(",2000,2000")) << rows[2];
    std::filesystem::remove(options.record_path);
}

TEST(ScenarioRun, VcdHoldsEverySignalAndItsChanges)
{
    RunOptions options;
    options.vcd_path = temp_path("run.vcd");
    const Outcome o = run(std::string(power_up) + "@1s end\n", options);
    ASSERT_EQ(o.result.exit_code, 0) << o.err;
    const std::string vcd = read_file(options.vcd_path);
    // The space before and the " $end" after make each name match whole, so a longer name that
    // merely contains it does not count. fsc_state is written as one wire per bit, hence the
    // "[2]".
    for (const char *name : {" OUT_FAN $end", " OUT_OCD $end", " green_PA1 $end", " other_PA0 $end",
                             " PF0 $end", " PF4 $end", " IN_PTO_FAULT_B6 $end",
                             " IN_AIR_SWITCH_A1 $end", " fsc_state [2] $end"}) {
        EXPECT_NE(vcd.find(name), std::string::npos) << name;
    }
    // fsc_state becomes FSC_BLOWER_MODE (4) at the refresh at 0.75 s: its bit 2 rises.
    const std::size_t var = vcd.find(" fsc_state [2] $end");
    ASSERT_NE(var, std::string::npos);
    // A declaration reads "$var wire 1 <id> <name>", and var is at the space before the name.
    // Searching back from one character earlier finds the space before the identifier, not var
    // itself.
    const std::size_t id_start = vcd.rfind(' ', var - 1) + 1;
    const std::string id = vcd.substr(id_start, var - id_start);
    // A change is a line made of the new value and the identifier, so this finds the first time
    // the bit is written as 1.
    const std::size_t change = vcd.find("\n1" + id + "\n");
    ASSERT_NE(change, std::string::npos);
    // The newline is part of the search because '#' can also be a wire's identifier; only at the
    // start of a line does it mark a time.
    const std::size_t stamp = vcd.rfind("\n#", change) + 1;
    const std::string time = vcd.substr(stamp + 1, vcd.find('\n', stamp) - stamp - 1);
    // Nine digits starting with 750 place the change between 0.750 s and 0.751 s. The digits alone
    // would also fit 7.5 s, which has ten.
    EXPECT_EQ(time.size(), 9u);
    EXPECT_EQ(time.substr(0, 3), "750") << time;  // ns
    // The dump ends with a time mark for the end of the run, so the last '#' is that mark, and
    // stoull stops at the newline after it. The end at 1 s is 1,000,000,000 ns.
    const std::size_t last = vcd.rfind('#');
    EXPECT_GE(std::stoull(vcd.substr(last + 1)), 1'000'000'000u);
    std::filesystem::remove(options.vcd_path);
}

TEST(ScenarioRun, VcdSignalsChooseWhatIsWritten)
{
    RunOptions options;
    options.vcd_path = temp_path("chosen.vcd");
    // A list may mix scopes and single signals: "leds" brings both LEDs and "fan" stands for
    // OUT_FAN, which makes the three wires counted below.
    options.vcd_signals = "leds,fan";
    const Outcome o = run("@0.5s end\n", options);
    ASSERT_EQ(o.result.exit_code, 0) << o.err;
    const std::string vcd = read_file(options.vcd_path);
    EXPECT_NE(vcd.find(" OUT_FAN $end"), std::string::npos);
    EXPECT_NE(vcd.find(" green_PA1 $end"), std::string::npos);
    std::size_t vars = 0;
    for (std::size_t at = vcd.find("$var "); at != std::string::npos; at = vcd.find("$var ", at + 1)) {
        ++vars;
    }
    EXPECT_EQ(vars, 3u);
    EXPECT_EQ(vcd.find("fsc_state"), std::string::npos);
    EXPECT_NE(vcd.find("\n1\"\n"), std::string::npos);  // other_PA0 rises in the first tick
    // Removing the file here matters for the refused run: it uses the same path, and the check
    // that no file exists would otherwise find this one.
    std::filesystem::remove(options.vcd_path);

    options.vcd_signals = "leds,fna";
    const Outcome refused = run("@0.5s end\n", options);
    // Exit code 2 means the run was refused before it started, as opposed to 1 for failed
    // expectations.
    EXPECT_EQ(refused.result.exit_code, 2);
    EXPECT_EQ(refused.err, "--vcd-signals: no signal or scope 'fna' (did you mean OUT_FAN?)\n");
    EXPECT_FALSE(std::filesystem::exists(options.vcd_path));
}

TEST(ScenarioRun, EepromFileCarriesASettingToTheNextRun)
{
    RunOptions options;
    options.eeprom_path = temp_path("eeprom.bin");
    // A file left at this path would be loaded in place of the erased EEPROM, and the first
    // expectation of 2000 would fail.
    std::filesystem::remove(options.eeprom_path);
    const Outcome first = run("@0.2s expect probe eeprom.hyd_delay == 2000\n"  // absent: erased
                              "probe eeprom_new.hyd_delay 750\n"
                              "probe write_eeprom 1\n"
                              "@0.5s expect probe eeprom.hyd_delay == 750\n",
                              options);
    EXPECT_EQ(first.result.exit_code, 0) << first.out;
    const std::string image = read_file(options.eeprom_path);
    ASSERT_EQ(image.size(), 2048u);
    // 750 is 0x2EE, stored low byte first as EE 02 00 00. The length is given because the literal
    // contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(image.substr(0, 5), std::string("\xEE\x02\x00\x00\xFF", 5));  // 750, then erased

    const Outcome second = run("@0.2s expect probe eeprom.hyd_delay == 750\n", options);
    EXPECT_EQ(second.result.exit_code, 0) << second.out;

    // The temporary stream is closed at the end of this statement, so the five bytes are in the
    // file before the next run opens it.
    std::ofstream(options.eeprom_path) << "short";
    const Outcome broken = run("@0.2s end\n", options);
    EXPECT_EQ(broken.result.exit_code, 2);
    EXPECT_NE(broken.err.find("exactly 2048 bytes"), std::string::npos) << broken.err;
    std::filesystem::remove(options.eeprom_path);
}

// The figures are the run's own, not those of an earlier run in the same process: two
// interrupts a tick, a tick every 2 ms from the first, about 2 ms after power-on.
TEST(ScenarioRun, FiguresCountOnlyTheirOwnRun)
{
    const std::string text = std::string(power_up) + "@1s end\n";
    const Outcome first = run(text);
    const Outcome second = run(text);
    EXPECT_NEAR(static_cast<double>(first.result.interrupts), 998.0, 2.0);
    EXPECT_GT(first.result.passes, 0u);
    EXPECT_EQ(second.result.interrupts, first.result.interrupts);
    EXPECT_EQ(second.result.passes, first.result.passes);
    EXPECT_EQ(second.result.conversion_replays, first.result.conversion_replays);
}

// The benchmark's figures: without the shortcuts every pass runs and the memo is never looked
// up; with them the same passes, most of them skipped, about five run in each 2 ms tick (one
// second: 499 ticks, half the interrupts above), and no more replays than lookups.
TEST(ScenarioRun, SpeedFiguresCountThePassesThatRanAndTheMemosLookups)
{
    const std::string text = std::string(power_up) + "@1s end\n";
    RunOptions plain;
    plain.fast_forward = false;
    plain.shortcuts.converter_memo = false;
    const RunResult slow = run(text, plain).result;
    const RunResult fast = run(text).result;
    EXPECT_EQ(slow.passes_skipped, 0u);
    EXPECT_EQ(slow.conversion_lookups, 0u);
    EXPECT_EQ(fast.passes, slow.passes);
    EXPECT_NEAR(static_cast<double>(fast.ticks), 499.0, 1.0);
    const uint64_t ran = fast.passes - fast.passes_skipped;
    EXPECT_GE(ran, 3 * fast.ticks);
    EXPECT_LE(ran, 8 * fast.ticks);
    EXPECT_GT(fast.conversion_replays, 0u);
    EXPECT_LE(fast.conversion_replays, fast.conversion_lookups);
    std::ostringstream line;
    print_speed_figures(line, fast);
    EXPECT_EQ(line.str().rfind("speed figures: " + std::to_string(ran) + " of " +
                                   std::to_string(fast.passes) + " passes run, ",
                               0),
              0u)
        << line.str();
}

TEST(ScenarioRun, BuiltInDemonstrationIsTheExampleFile)
{
    // The comparison is byte for byte, so an edit to either text has to be made in the other as
    // well.
    EXPECT_EQ(demo_scenario_text(),
              read_file(std::string(FLUIDISER_EXAMPLES_DIR) + "/demonstration.scenario"));
}

// The examples with probe writes, resets and a failing EEPROM as well as plain inputs.
TEST(ScenarioRun, FastForwardLeavesTimelineVcdAndRecordUnchanged)
{
    // Every pass run on the emulated core is slow: the image skips the longest one.
    const bool on_image = !on_test_core().image_path.empty();
    for (const char *example : {"demonstration.scenario", "bench-test-output-mode.scenario",
                                "hydraulic-delay-across-reset.scenario"}) {
        // The conversion to std::string compares the characters; two const char pointers would
        // compare addresses.
        if (on_image && std::string(example) == "demonstration.scenario") {
            continue;
        }
        RunOptions slow = on_test_core();
        slow.fast_forward = false;
        // Both runs write to the same temporary paths. That works because run_example reads and
        // removes its files before it returns, in whichever order the two calls are made.
        expect_same(run_example(example, slow), run_example(example, on_test_core()), example);
    }
}

// Each further shortcut on its own and all of them together, against none, on every example.
// The image's runs are slow: it leaves out the long examples, and the shortcuts that only the
// host core has.
TEST(ScenarioRun, ShortcutsLeaveTimelineVcdAndRecordUnchanged)
{
    const bool on_image = !on_test_core().image_path.empty();
    // The baseline has both shortcuts off by name, since a default sim::Shortcuts is the variant
    // with all of them.
    const sim::Shortcuts none{.converter_memo = false, .visible_ram_only = false};
    struct Variant {
        const char *name;
        sim::Shortcuts shortcuts;
    };
    std::vector<Variant> variants = {
        {"converter memo", {.converter_memo = true, .visible_ram_only = false}},
    };
    if (!on_image) {
        variants.push_back({"visible RAM only", {.converter_memo = false, .visible_ram_only = true}});
        variants.push_back({"all", sim::Shortcuts{}});
    }
    std::vector<std::string> examples;
    for (const auto &entry : std::filesystem::directory_iterator(FLUIDISER_EXAMPLES_DIR)) {
        examples.push_back(entry.path().filename().string());
    }
    // The directory iterator gives no particular order; sorting keeps the order of the runs the
    // same on each machine.
    std::sort(examples.begin(), examples.end());
    // A wrong or empty directory would otherwise let the loop pass without comparing anything.
    ASSERT_GE(examples.size(), 8u);
    for (const std::string &example : examples) {
        // The 15-minute override has a test of its own (long_test.cpp).
        if (example == long_example || (on_image && example == "demonstration.scenario")) {
            continue;
        }
        RunOptions options = on_test_core();
        options.shortcuts = none;
        // The baseline runs once per example and is compared with each variant: four runs per
        // example on the host, two on the image.
        const Outputs plain = run_example(example, options);
        for (const auto &variant : variants) {
            // The assignment replaces the whole set, so a variant does not inherit the shortcuts
            // of the one before.
            options.shortcuts = variant.shortcuts;
            expect_same(plain, run_example(example, options), example + ", " + variant.name);
        }
    }
}

// A run that the board changes in the middle of is finished from where it stood: the results
// it converted before the change are its own, whatever an earlier run finished from the same
// place converted before. 17 consecutive samples above the threshold (the 34 ms debounce), from
// the 68 ms tick to the 100 ms one, make FCV start high at 100 ms, with or without the memo.
TEST(ScenarioRun, ConverterMemoKeepsWhatARunConvertedBeforeTheBoardChanged)
{
    RunOptions options = on_test_core();
    std::string text = read_file(FLUIDISER_SCENARIO_FIXTURES "/fcv_start_mid_run.scenario");
    if (!options.image_path.empty()) {
        text = "@0.25ms\n" + text;  // the image's ticks come 0.25 ms later
    }
    options.shortcuts.converter_memo = false;
    const Outputs plain = run_text(text, "fcv_start_mid_run.scenario", options);
    EXPECT_NE(plain.timeline.find("0.100s  IN_FCV_START_A2 high\n"), std::string::npos)
        << plain.timeline;
    options.shortcuts.converter_memo = true;
    expect_same(plain, run_text(text, "fcv_start_mid_run.scenario", options), "converter memo");
}

}  // namespace
