// Faults injected into the machine on the host core: a power cut at every step of an EEPROM
// word program, a reset at every millisecond of the first two seconds, the EEPROM's start-up
// and program errors, and an invalid access inside each handler and in the foreground.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_faults.h"
#include "firmware_runner.h"
#include "fluidiser.h"
#include "scenario.h"
#include "scenario_run.h"
#include "sim.h"

namespace {

constexpr uint64_t ms = sim::cycles_per_ms;

scenario::RunResult run(const std::string &text, std::string &out, bool quiet = true)
{
    const scenario::ParseResult parsed = scenario::parse_scenario(text, "t.scenario");
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.errors.at(0).message);
    std::ostringstream stream;
    scenario::RunOptions options;
    options.out = &stream;
    options.err = &stream;
    options.quiet = quiet;
    options.rules = true;
    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    out = stream.str();
    return result;
}

// ---- Power cut during an EEPROM word program ------------------------------------------------

constexpr uint32_t old_delay = 1000;
constexpr uint32_t new_delay = 1500;

// The board at rest, the delay stored, power on; returns the power-on cycle.
uint64_t power_on_with(uint32_t stored)
{
    for (const unsigned ain : {0u, 1u, 3u, 7u, 8u, 9u, 10u, 11u}) {
        sim::set_analog_input(ain, 0);
    }
    sim::set_eeprom_fault(sim::EepromFault::none);
    sim::set_eeprom_fails(false);
    sim::set_eeprom_word(0, stored);
    sim::power_on();
    return sim::now();
}

// The engineer stores the new delay after the first refresh; the next refresh (450 ms) writes it.
uint64_t power_on_and_ask_for_the_write()
{
    const uint64_t start = power_on_with(old_delay);
    sim::run_until(start + 200 * ms);
    app_state.eeprom_new.hyd_delay = new_delay;
    app_state.write_eeprom = 1;
    return start;
}

TEST(FaultsInjected, PowerCutAtEveryStepOfAnEepromWordProgramLeavesTheOldOrTheNewDelay)
{
    // Where the program starts, on the undisturbed run.
    uint64_t start = power_on_and_ask_for_the_write();
    sim::run_until(start + 449 * ms);
    while (sim::eeprom_word(0) != new_delay && sim::now() < start + 460 * ms) {
        sim::run_until(sim::now() + 10);
    }
    ASSERT_EQ(sim::eeprom_word(0), new_delay);
    const uint64_t program_at = sim::now() - start;
    constexpr uint64_t program_cycles = 10'000;

    std::set<uint32_t> words_seen;
    int interrupted = 0;
    // One step per register access, the simulated chip's resolution, from just before the
    // program to just after it.
    for (uint64_t cut = program_at - 20; cut <= program_at + program_cycles + 20; cut += 10) {
        start = power_on_and_ask_for_the_write();
        sim::run_until(start + cut);
        sim::power_on();  // the power goes and comes back
        const uint64_t again = sim::now();
        sim::run_until(again + 200 * ms);
        const uint32_t word = sim::eeprom_word(0);
        ASSERT_TRUE(word == old_delay || word == new_delay) << "cut at " << cut << ": " << word;
        words_seen.insert(word);
        ASSERT_FALSE(sim::faulted()) << sim::fault_message();
        ASSERT_FALSE(firmware_runner::halted());
        // An interrupted write keeps the EEPROM closed at the next start: the delay is not read.
        const uint32_t shown = app_state.eeprom.hyd_delay;
        ASSERT_TRUE(shown == word || shown == 0) << "cut at " << cut << ": " << shown;
        if (shown == 0) {
            ++interrupted;
        }
        ASSERT_GT(app_state.blink_count + sim::counters().passes, 0u) << "the firmware runs on";
        // That start-up recovered the storage: the next one reads the word.
        sim::power_on();
        sim::run_until(sim::now() + 200 * ms);
        ASSERT_EQ(app_state.eeprom.hyd_delay, word) << "cut at " << cut;
    }
    EXPECT_EQ(words_seen, (std::set<uint32_t>{old_delay, new_delay}));
    EXPECT_GT(interrupted, 900);
}

// ---- EEPROM start-up and program errors ----------------------------------------------------

TEST(FaultsInjected, EepromErrorsLeaveTheMachineRunningAndTheRecordShowingTheOutcome)
{
    struct Case {
        const char *fault;
        uint32_t delay_at_start;  // what the record shows: 0 when the EEPROM did not open
    };
    for (const Case c : {Case{"recovered", 0}, Case{"worn", 0}, Case{"noperm", old_delay},
                         Case{"busy", old_delay}}) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "eeprom 0 %u\n"
                      "eeprom-fail %s\n"
                      "input estop_a6 high\n"
                      "input blower_stop_button_a9 high\n"
                      "input not_blower_mode_switch_a4 high\n"
                      "@0.2s input pto_fault_b6 high\n"
                      "@0.5s input fcv_start_a2 high\n"
                      "@0.6s expect probe eeprom.hyd_delay == %u\n"
                      "@1s   expect state FSC_BLOWER_MODE\n"
                      "      probe eeprom_new.hyd_delay %u\n"
                      "      probe write_eeprom 1\n"
                      "@1.4s expect probe eeprom.hyd_delay == %u\n"
                      "      expect probe write_eeprom == 0\n"
                      "      expect state FSC_BLOWER_MODE\n"
                      "@2s   reset\n"
                      "@2.5s expect probe eeprom.hyd_delay == %u\n",
                      old_delay, c.fault, c.delay_at_start, new_delay, new_delay, old_delay);
        std::string out;
        const scenario::RunResult result = run(text, out);
        EXPECT_EQ(result.exit_code, 0) << c.fault << "\n" << out;
        EXPECT_EQ(result.passed, 6) << c.fault;
    }
}

// ---- Reset at every millisecond of the first two seconds -----------------------------------

struct Event {
    uint64_t at_ms;
    std::string what;
};

// The timeline's lines after the last "> reset", with times counted from it.
std::vector<Event> after_reset(const std::string &timeline, uint64_t reset_ms)
{
    std::vector<Event> events;
    std::istringstream lines(timeline);
    std::string line;
    bool resetting = false;
    while (std::getline(lines, line)) {
        double seconds = 0;
        char rest[200] = {};
        if (std::sscanf(line.c_str(), " %lfs %199[^\n]", &seconds, rest) != 2) {
            continue;
        }
        const std::string what = rest;
        if (what == "> reset") {
            events.clear();
            resetting = true;
            continue;
        }
        // The reset itself: the power-on line, the outputs, the levels and the state dropping.
        if (resetting && (what == "power on" || what == "state FSC_POWER_OFF" ||
                          what.ends_with(" off") || what.ends_with(" low"))) {
            continue;
        }
        resetting = false;
        if (what.rfind(">", 0) == 0 || what.rfind("green LED", 0) == 0) {
            continue;
        }
        const auto at = static_cast<uint64_t>(seconds * 1000 + 0.5);
        events.push_back(Event{at - reset_ms, what});
    }
    return events;
}

TEST(FaultsInjected, ResetAtEveryMillisecondOfTheFirstTwoSecondsComesUpTheSameWay)
{
    // PTO, FCV start and the selector already high: power-on, mode choice, blower mode, the
    // fan and the valves, all within the observed second and a half.
    const std::string board = "input estop_a6 high\n"
                              "input blower_stop_button_a9 high\n"
                              "input not_blower_mode_switch_a4 high\n"
                              "input pto_fault_b6 high\n"
                              "input fcv_start_a2 high\n";
    std::string out;
    run(board + "@0ms reset\n@1500ms end\n", out, false);
    const std::vector<Event> reference = after_reset(out, 0);
    ASSERT_GT(reference.size(), 5u);
    for (uint64_t reset_ms = 1; reset_ms < 2000; ++reset_ms) {
        const std::string text = board + "@" + std::to_string(reset_ms) + "ms reset\n@" +
                                 std::to_string(reset_ms + 1500) + "ms end\n";
        const scenario::RunResult result = run(text, out, false);
        ASSERT_EQ(result.exit_code, 0) << out;
        const std::vector<Event> seen = after_reset(out, reset_ms);
        ASSERT_EQ(seen.size(), reference.size()) << "reset at " << reset_ms << " ms\n" << out;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // The timeline shows milliseconds: a reset a few cycles past one may round across.
            const uint64_t a = seen[i].at_ms;
            const uint64_t b = reference[i].at_ms;
            ASSERT_TRUE(seen[i].what == reference[i].what && (a > b ? a - b : b - a) <= 1)
                << "reset at " << reset_ms << " ms: " << seen[i].at_ms << " " << seen[i].what
                << ", undisturbed " << reference[i].at_ms << " " << reference[i].what;
        }
    }
}

// ---- A fault inside each handler and in the foreground --------------------------------------

TEST(FaultsInjected, AnInvalidAccessInEachHandlerAndInTheForegroundStopsTheRunAndIsReported)
{
    for (const FirmwareFault fault :
         {FirmwareFault::bad_access_in_timer_handler, FirmwareFault::bad_access_in_adc_handler,
          FirmwareFault::bad_access_in_foreground}) {
        set_firmware_fault(fault);
        std::string out;
        const scenario::RunResult result = run(
            "input estop_a6 high\ninput pto_fault_b6 high\n@2s expect output estop_circuit on\n",
            out);
        set_firmware_fault(FirmwareFault::none);
        EXPECT_EQ(result.exit_code, 1) << out;
        EXPECT_NE(out.find("the simulated chip stopped at 1.000s"), std::string::npos) << out;
        EXPECT_EQ(result.passed + result.failed, 1) << "the run stops at the fault: " << out;
    }
}

}  // namespace
