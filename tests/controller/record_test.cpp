/*
 * Uses the shared record app_state in both directions: what the controller mirrors into it, and
 * which requests it obeys when a test writes to it. The record is exchanged once per heartbeat
 * blink, every 300 ms, so a test sets fields and calls refreshed_state() to have them taken up. A
 * following ticks(1) runs the pass in which a changed state's entry acts on the outputs. Restart
 * requests are held until more than five blinks have been counted, which is why those tests count
 * refreshes or run past five blinks first. Results are read from the record, the output levels and
 * the HAL double's log of writes.
 */
#include <cstddef>
#include <iterator>

#include "machine.h"

namespace {

using Flag = uint8_t tAppState::*;
using hal_double::OutputWrite;

// Each ADC slot and diagnostic channel is given a different number, so a member fed from the wrong
// source shows a wrong value instead of matching by accident.
TEST_F(Machine, RecordMirrorsReadingsAndOutputs)
{
    for (uint32_t slot = 0; slot < 8; ++slot) {
        hal_double::set_adc_input(slot, 100 + slot);
    }
    for (uint32_t channel = 0; channel <= 12; ++channel) {
        hal_double::set_adc_diag_output(channel, 1000 + channel);
    }
    // 75 ticks of 2 ms make 150 ms, when the heartbeat LED first switches on and the record is
    // refreshed for the first time.
    ticks(75);
    // Listed in ADC slot order, from slot 0 for V_A2 to slot 7 for V_in_pto, so the loop index
    // gives both the slot and the expected value: V_A4 is slot 2 and must read 102.
    const uint32_t raw[] = {app_state.V_A2,    app_state.V_A3, app_state.V_A4, app_state.V_A5,
                            app_state.V_estop, app_state.V_A9, app_state.V_B8, app_state.V_in_pto};
    for (uint32_t slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(raw[slot], 100 + slot) << slot;
    }
    // Channel 0 was fed 1000 as well, yet its entry has to stay 0; the mirror starts at channel 1.
    EXPECT_EQ(app_state.diag_output[0], 0u);
    for (uint32_t channel = 1; channel <= 8; ++channel) {
        EXPECT_EQ(app_state.diag_output[channel], 1000 + channel) << channel;
    }
    EXPECT_EQ(app_state.fan_I, 0u);
    EXPECT_EQ(app_state.fan_V, 0u);
    EXPECT_EQ(app_state.diag_mux_channel, 0u);
    EXPECT_EQ(app_state.fsc_state, uint32_t{FSC_POWER_OFF});
    EXPECT_EQ(app_state.output[OUT_ESTOP_CIRCUIT], 1);
    EXPECT_EQ(app_state.output_led[OUT_ESTOP_CIRCUIT], 1);
    EXPECT_EQ(app_state.output_led[OUT_FCV_B9], 0);
}

// One input is raised per fresh boot and all nine members are compared, so a level that lands in a
// second member fails as surely as one that lands nowhere.
TEST_F(Machine, EachInputLevelLandsInItsOwnMember)
{
    struct Case {
        din_t input;
        Flag member;
    };
    const Case cases[] = {{DIN_A1, &tAppState::input_A1},         {DIN_A2, &tAppState::input_A2},
                          {DIN_A3, &tAppState::input_A3},         {DIN_A4, &tAppState::input_A4},
                          {DIN_A5, &tAppState::input_A5},         {DIN_ESTOP, &tAppState::input_A6_EStop},
                          {DIN_A9, &tAppState::input_A9},         {DIN_B6_PTO, &tAppState::input_B6},
                          {DIN_B8, &tAppState::input_B8}};
    for (const Case &high : cases) {
        boot();
        hal_double::set_input(high.input, true);
        refreshed_state();
        for (const Case &c : cases) {
            EXPECT_EQ(app_state.*c.member, c.input == high.input ? 1 : 0)
                << "input " << int(high.input) << " member of " << int(c.input);
        }
    }
}

TEST_F(Machine, BlinkCountIsAThirdOfTheBlinks)
{
    struct Case {
        uint32_t refresh;  // 0 = the first
        uint32_t blink_count;
    };
    // Counts refreshes across the cases without a new boot. The first case runs refreshes 0, 1 and
    // 2, the next adds just refresh 3, so led_blink_count equals the refresh number and the record
    // holds that number divided by 3, rounded down: 5 gives 1, 10 gives 3.
    uint32_t done = 0;
    for (const Case c : {Case{2, 0}, Case{3, 1}, Case{5, 1}, Case{6, 2}, Case{10, 3}}) {
        for (; done <= c.refresh; ++done) {
            refreshed_state();
        }
        EXPECT_EQ(led_blink_count, c.refresh);
        EXPECT_EQ(app_state.blink_count, c.blink_count) << "refresh " << c.refresh;
    }
}

// Entering test mode starts the blink count at 0 and each refresh adds one. After call 5 the count
// is 5, which is not yet more than five, so the request stays pending; call 6 carries it out.
TEST_F(Machine, RestartWaitsForMoreThanFiveBlinksThenStartsOver)
{
    enter_output_test_mode();
    EXPECT_EQ(controller_testing_flag, 1);
    app_state.restart = 1;
    for (int call = 1; call <= 5; ++call) {
        refreshed_state();
        EXPECT_EQ(app_state.restart, 1) << "call " << call;
        EXPECT_EQ(controller_testing_flag, 1);
    }
    refreshed_state();  // sixth call, 1.8 s after entry
    // Carrying out the restart clears its own request, leaves test mode and starts the blink count
    // again, so another restart has to wait for its blinks anew.
    EXPECT_EQ(app_state.restart, 0);
    EXPECT_EQ(app_state.output_test_mode, 0);
    EXPECT_EQ(controller_testing_flag, 0);
    EXPECT_EQ(led_blink_count, 0u);
    EXPECT_EQ(app_state.blink_count, 0u);
}

TEST_F(Machine, RestartFromARunningModeRunsThePowerOffEntry)
{
    reach(FSC_HYDRAULIC_MODE);
    refresh_past_five_blinks();
    app_state.restart = 1;
    refreshed_state();
    // The refresh only chooses power-off; its entry runs on the next pass, switching the outputs
    // off and arming the 60 ms start timer.
    ticks(1);
    EXPECT_EQ(out(OUT_HYD_PTO), 0);
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 0);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 60u) << "the PTO is high, but it is the entry";
    // 30 ticks use up the 60 ms and the 31st is the power-on entry, which arms the same timer with
    // 5000 ms.
    ticks(31);
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 5000u) << "powered on again";
}

// The bench: PTO low, so the machine never leaves power-off; the engineer switches outputs on
// by hand and restarts. The restart returns the state the machine is in, yet everything must
// go off, as after a restart from any other state.
TEST_F(Machine, RestartFromPowerOffSwitchesOffWhatTheBenchSwitchedOn)
{
    const output_names_t switched[] = {OUT_FCV_B9, OUT_ESTOP_LAMP, OUT_HYD_PTO, OUT_BLOWER_B2,
                                       OUT_HOURMETER_NPN_NOT_USED};
    enter_output_test_mode();
    for (const output_names_t channel : switched) {
        app_state.output[channel] = 1;
    }
    // Test mode copies the record's output entries to the pins at a refresh, so the edits have no
    // effect before this call.
    refreshed_state();
    for (const output_names_t channel : switched) {
        ASSERT_EQ(out(channel), 1) << int(channel);
    }
    app_state.restart = 1;
    // The refresh that switched the outputs on was blink 1, so five more calls reach the sixth,
    // the first one at which a restart is accepted.
    for (int call = 0; call < 5 && app_state.restart != 0; ++call) {
        refreshed_state();
    }
    ASSERT_EQ(app_state.restart, 0);
    // The entry that clears the outputs belongs to the pass after the refresh, hence one more tick
    // before looking at the pins.
    ticks(1);
    EXPECT_EQ(controller_testing_flag, 0);
    for (const output_names_t channel : switched) {
        EXPECT_EQ(out(channel), 0) << int(channel);
    }
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 0);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
    EXPECT_EQ(app_state.output[OUT_HYD_PTO], 0) << "the record shows what the pins show";
}

// The same with a command in the restart's refresh: the command's state wins, the PTO rule
// turns it back into power-off, and the bench's outputs must still go.
TEST_F(Machine, RestartOutOfTestModeThatACommandBeatsStillClearsTheBenchWithThePtoLow)
{
    enter_output_test_mode();
    app_state.output[OUT_HYD_PTO] = 1;
    app_state.output[OUT_FCV_B9] = 1;
    refreshed_state();
    ASSERT_EQ(out(OUT_HYD_PTO), 1);
    app_state.restart = 1;
    // Stops at exactly five blinks, one short of what the restart needs, so the next refresh
    // handles the restart and the command together. The limit of ten calls ends the loop even if
    // the count never gets there.
    for (int call = 0; call < 10 && led_blink_count < 5; ++call) {
        refreshed_state();
    }
    ASSERT_NE(app_state.restart, 0) << "the restart waits for its blinks";
    app_state.test_estop_override = 1;
    refreshed_state();
    ASSERT_EQ(app_state.restart, 0);
    ticks(1);
    EXPECT_EQ(controller_testing_flag, 0);
    EXPECT_EQ(out(OUT_HYD_PTO), 0);
    EXPECT_EQ(out(OUT_FCV_B9), 0);
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 0);
}

// The E-stop rule puts back the state the machine was in: its entry runs all the same, so the
// blower switched on on the bench goes off in emergency stop.
TEST_F(Machine, RestartOutOfTestModeThatACommandBeatsRunsTheEntryOfTheStateItStaysIn)
{
    reach(FSC_ESTOP);
    // The E-stop input has to be low here: that is what makes the E-stop rule turn the blower
    // command below back into the E-stop state.
    ASSERT_EQ(input_high(IN_ESTOP_A6), 0);
    enter_output_test_mode();
    app_state.output[OUT_BLOWER_B2] = 1;
    refreshed_state();
    ASSERT_EQ(out(OUT_BLOWER_B2), 1);
    app_state.restart = 1;
    for (int call = 0; call < 10 && led_blink_count < 5; ++call) {
        refreshed_state();
    }
    ASSERT_NE(app_state.restart, 0);
    // Set just before the refresh that accepts the restart; any earlier and the command would be
    // taken on its own, with no restart to beat.
    app_state.test_blower_mode = 1;
    refreshed_state();
    ASSERT_EQ(app_state.restart, 0);
    ticks(1);
    EXPECT_EQ(out(OUT_BLOWER_B2), 0) << "the E-stop entry";
    EXPECT_EQ(out(OUT_HYD_PTO), 1);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);
}

// With the PTO high the command's state stands: no power-off entry is forced on it.
TEST_F(Machine, RestartOutOfTestModeThatACommandBeatsLeavesTheCommandsStateWithThePtoHigh)
{
    power_up();
    enter_output_test_mode();
    // Switched on so that a power-off entry, which switches this output off, would leave a visible
    // trace at the end.
    app_state.output[OUT_ESTOP_CIRCUIT] = 1;
    app_state.restart = 1;
    // The refresh after the fifth blink carries the restart out; the command goes with it.
    for (int call = 0; call < 10 && led_blink_count < 5; ++call) {
        refreshed_state();
    }
    ASSERT_NE(app_state.restart, 0);
    app_state.test_hydraulic_mode = 1;
    refreshed_state();
    ASSERT_EQ(app_state.restart, 0);
    ticks(1);
    EXPECT_EQ(controller_testing_flag, 0);
    EXPECT_EQ(out(OUT_HYD_PTO), 1) << "hydraulic mode's entry";
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 1) << "no power-off entry";
    EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
}

// Both cases end in power-off with the PTO low, so the state alone cannot tell them apart. The
// E-stop circuit can: start-up switched it on, and it goes off only if the power-off entry really
// runs.
TEST_F(Machine, RestartFromPowerOffRunsThePowerOffEntryOnceUnlessACommandWins)
{
    struct Case {
        const char *what;
        Flag command;  // set with the restart, or nullptr
        bool entry;
    };
    const Case cases[] = {
        {"restart alone", nullptr, true},
        {"blower command wins, the PTO rule sends it back", &tAppState::test_blower_mode, false},
    };
    for (const Case &c : cases) {
        boot();
        refresh_past_five_blinks();
        ASSERT_EQ(out(OUT_ESTOP_CIRCUIT), 1) << "switched on at start-up";
        app_state.restart = 1;
        if (c.command != nullptr) {
            app_state.*c.command = 1;
        }
        refreshed_state();
        // Marked after the refresh and before the next pass, so the log slice starts with the
        // writes of the entry itself.
        const size_t mark = hal_double::output_writes().size();
        ticks(3);
        const auto after = writes_since(mark);
        if (!c.entry) {
            // Only the power-off entry switches the E-stop circuit off while the PTO is low.
            for (const OutputWrite &w : after) {
                EXPECT_NE(w.channel, uint32_t{OUT_ESTOP_CIRCUIT}) << c.what;
            }
            EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 1) << c.what;
            continue;
        }
        // The entry's switch-off sequence. The order is part of what is checked, as is that all
        // eleven writes carry the same pass number.
        const output_names_t order[] = {
            OUT_HYD_PTO,   OUT_BLOWER_B2,  OUT_FLUIDISER_TRAILER, OUT_FLUIDISER_TRUCK,
            OUT_ECU_NPN,   OUT_FCV_B9,     OUT_ESTOP_LAMP,        OUT_ESTOP_CIRCUIT,
            OUT_ECU_PNP,   OUT_HOURMETER_NPN_NOT_USED, OUT_FAN};
        ASSERT_GE(after.size(), std::size(order)) << c.what;
        for (size_t i = 0; i < std::size(order); ++i) {
            EXPECT_EQ(after[i].channel, uint32_t{order[i]}) << c.what << " write " << i;
            EXPECT_EQ(after[i].on, 0) << c.what << " write " << i;
            EXPECT_EQ(after[i].pass, after[0].pass) << c.what << ": one pass";
        }
        // Later passes may write other outputs, but another write to the E-stop circuit would mean
        // the entry had run a second time.
        for (size_t i = std::size(order); i < after.size(); ++i) {
            EXPECT_NE(after[i].channel, uint32_t{OUT_ESTOP_CIRCUIT}) << c.what << ": entry once";
        }
        EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 0) << c.what;
    }
}

// The restart is already due here, as more than five blinks have passed, yet entering test mode in
// the same refresh wins and the request is cleared rather than kept for later.
TEST_F(Machine, TestModeTogetherWithRestartDropsTheRestart)
{
    refresh_past_five_blinks();
    app_state.output_test_mode = 1;
    app_state.restart = 1;
    refreshed_state();
    EXPECT_EQ(controller_testing_flag, 1);
    EXPECT_EQ(app_state.restart, 0);
    EXPECT_EQ(app_state.output_test_mode, 1);
}

// Each case starts in a known state, sets one or more request flags and follows two refreshes: the
// first takes the flags and clears them, the second shows the resulting state.
TEST_F(Machine, StateCommandsAreClearedAndTheLastOneDecides)
{
    // The commands are pointers to flag members, all set before the same refresh. With blower and
    // E-stop set together the later one, E-stop, decides.
    struct Case {
        const char *what;
        uint32_t from;
        std::vector<Flag> commands;
        uint32_t to;
    };
    const Case cases[] = {
        {"blower and E-stop", FSC_HYDRAULIC_MODE,
         {&tAppState::test_blower_mode, &tAppState::test_estop_mode}, FSC_ESTOP},
        {"hydraulic", FSC_BLOWER_MODE, {&tAppState::test_hydraulic_mode}, FSC_HYDRAULIC_MODE},
        {"blower", FSC_ESTOP, {&tAppState::test_blower_mode}, FSC_BLOWER_MODE},
        {"auger from auger", FSC_AUGER_MODE, {&tAppState::test_auger_mode}, FSC_AUGER_MODE2},
        {"auger from auger 2", FSC_AUGER_MODE2, {&tAppState::test_auger_mode}, FSC_AUGER_MODE},
        {"auger from hydraulic", FSC_HYDRAULIC_MODE, {&tAppState::test_auger_mode},
         FSC_AUGER_MODE},
        {"override, then via mode select", FSC_ESTOP, {&tAppState::test_estop_override},
         FSC_BLOWER_MODE},
        {"command beats restart", FSC_HYDRAULIC_MODE,
         {&tAppState::restart, &tAppState::test_auger_mode}, FSC_AUGER_MODE},
    };
    for (const Case &c : cases) {
        boot();
        set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
        set(IN_BLOWER_STOP_BUTTON_A9, true);
        // Blower mode and E-stop are reached directly; the other start states are built up from
        // hydraulic mode by moving the FCV start input.
        if (c.from == FSC_BLOWER_MODE || c.from == FSC_ESTOP) {
            reach(c.from);
        } else {
            run_mode(false);
            if (c.from != FSC_HYDRAULIC_MODE) {
                set(IN_FCV_START_A2, false);
                // One pass sees the fall and leaves hydraulic mode, the second is the auger entry.
                ticks(2);
            }
            if (c.from == FSC_AUGER_MODE2) {
                set(IN_FCV_START_A2, true);
                // The rise needs a pass of its own to be consumed; without it the rise and the
                // fall would merge into one pending change.
                ticks(1);
                set(IN_FCV_START_A2, false);
                ticks(2);
            }
        }
        set(IN_ESTOP_A6, true);
        set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
        // Makes the restart in the last case due, so that it really competes with the auger
        // command instead of merely waiting for its blinks.
        refresh_past_five_blinks();
        ASSERT_EQ(refreshed_state(), c.from) << c.what;
        for (const Flag f : c.commands) {
            app_state.*f = 1;
        }
        hal_double::set_adc_input(0, 4095);
        // The state is still the old one in the refresh that takes the command, because the state
        // machine acts on it in a later pass.
        EXPECT_EQ(refreshed_state(), c.from) << c.what;
        EXPECT_EQ(app_state.V_A2, 4095u) << c.what << ": the mirrors follow in the same call";
        for (const Flag f : c.commands) {
            EXPECT_EQ(app_state.*f, 0) << c.what;
        }
        EXPECT_EQ(refreshed_state(), c.to) << c.what;
    }
}

// The E-stop command decides the next state, but the override command still has its side effect:
// the override timer is running afterwards.
TEST_F(Machine, OverrideCommandStartsTheOverrideEvenWhenALaterCommandWins)
{
    reach(FSC_HYDRAULIC_MODE);
    app_state.test_estop_override = 1;
    app_state.test_estop_mode = 1;
    refreshed_state();
    EXPECT_EQ(hal_timer_expired(TMR_ESTOP_OVERRIDE), 0);
    EXPECT_EQ(app_state.test_estop_override, 0);
}

// A delay written through the record goes to RAM and EEPROM as it is. The limit of 2000 ms is
// applied when the stored value is loaded at start-up, so 3000 is used in full until the next
// boot.
TEST_F(Machine, WrittenDelayIsInForceAtOnceAndClampedOnlyAtTheNextStart)
{
    hal_double::set_eeprom_word(0, 1000);
    boot();
    app_state.eeprom_new.hyd_delay = 3000;
    command(&tAppState::write_eeprom);
    refreshed_state();
    EXPECT_EQ(app_state.write_eeprom, 0);
    EXPECT_EQ(hyd_delay_time, 3000u);
    EXPECT_EQ(app_state.eeprom.hyd_delay, 3000u);
    EXPECT_EQ(hal_double::eeprom_word(0), 3000u);
    EXPECT_EQ(hal_double::eeprom_status(), 2u);

    set(IN_PTO_NO_DELAY_B8, true);
    // With B8 high the blower entry arms the PTO timer with the delay in force, which makes the
    // unclamped 3000 visible in the timer itself.
    reach(FSC_BLOWER_MODE);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_HYD_PTO), 3000u);

    boot();
    EXPECT_EQ(hyd_delay_time, 2000u);
    EXPECT_EQ(hal_double::eeprom_word(0), 3000u);
}

// No write was requested, so the edit lives only in eeprom_new; the restart overwrites it with the
// stored 800.
TEST_F(Machine, RestartDiscardsAnUnsavedDelayEdit)
{
    hal_double::set_eeprom_word(0, 800);
    boot();
    app_state.eeprom_new.hyd_delay = 1500;
    refresh_past_five_blinks();
    app_state.restart = 1;
    refreshed_state();
    EXPECT_EQ(app_state.eeprom_new.hyd_delay, 800u);
    EXPECT_EQ(app_state.eeprom.hyd_delay, 800u);
    EXPECT_EQ(hal_double::eeprom_word(0), 800u);
}

// A chart starts when one of the lower channels is switched on, or when the last charted one is
// switched off. Channels 9 and 10 start none, and channel 11 starts a fan chart on both edges.
TEST_F(Machine, BenchSwitchingStartsChartsOnSwitchOnAndOnTheLastChartedOutput)
{
    enter_output_test_mode();
    // The steps build on each other: outputs that are not listed keep their level, and fan_charts
    // is a running total, while new_charts holds just what this step adds.
    struct Step {
        std::vector<std::pair<uint32_t, uint8_t>> outputs;
        std::vector<uint32_t> new_charts;
        uint32_t diag_chart_channel;
        uint32_t fan_charts;
    };
    const Step steps[] = {
        {{{5, 1}}, {5}, 5, 0},
        {{{5, 0}}, {5}, 5, 0},           // off, but the last charted one
        {{{3, 1}}, {3}, 3, 0},
        {{{5, 1}}, {5}, 5, 0},
        {{{3, 0}}, {}, 5, 0},            // off, and not the last charted one
        {{{2, 1}, {6, 1}}, {2, 6}, 6, 0},  // the highest channel ends up charted
        {{{9, 1}, {10, 1}}, {}, 6, 0},
        {{{11, 1}}, {}, 6, 1},
        {{{11, 0}, {9, 0}}, {}, 6, 2},
    };
    // The chart log keeps growing, so this remembers how much of it earlier steps have accounted
    // for; the slice after it belongs to the current step.
    size_t charts = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        for (const auto &[channel, level] : steps[i].outputs) {
            app_state.output[channel] = level;
        }
        refreshed_state();
        for (const auto &[channel, level] : steps[i].outputs) {
            EXPECT_EQ(hal_double::output(channel), level) << "step " << i << " ch " << channel;
            EXPECT_EQ(app_state.output_led[channel], level) << "step " << i;
        }
        const auto &all = hal_double::charts_started();
        EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(charts), all.end()),
                  steps[i].new_charts)
            << "step " << i;
        charts = all.size();
        EXPECT_EQ(app_state.diag_chart_channel, steps[i].diag_chart_channel) << "step " << i;
        EXPECT_EQ(hal_double::fan_charts_started(), steps[i].fan_charts) << "step " << i;
    }
}

TEST_F(Machine, OcdFollowsItsEntryInEveryModeAndEntryZeroIsNeverMirrored)
{
    struct Phase {
        const char *name;
        uint8_t output_test_mode;
    };
    // The order matters because all phases share one machine. Clearing output_test_mode after the
    // test phase does not bring normal running back, it leaves the outputs frozen with
    // controller_testing_flag still 1.
    for (const Phase p : {Phase{"normal", 0}, Phase{"test", 1}, Phase{"frozen", 0}}) {
        app_state.output_test_mode = p.output_test_mode;
        app_state.output[OUT_OCD] = 7;  // any non-zero value is on
        refreshed_state();
        EXPECT_EQ(hal_double::output(OUT_OCD), 1) << p.name;
        app_state.output[OUT_OCD] = 0;
        refreshed_state();
        EXPECT_EQ(hal_double::output(OUT_OCD), 0) << p.name;
        EXPECT_EQ(app_state.output_led[0], 0) << p.name;
        EXPECT_EQ(app_state.diag_output[0], 0u) << p.name;
    }
    EXPECT_EQ(controller_testing_flag, 1) << "frozen, not back to normal";
}

TEST_F(Machine, EnteringTestModeSetsOutputsBackToTheLastMirror)
{
    // Takes a mirror while the blower is off. The few passes that follow stay short of the next
    // refresh, so the record still says off when the blower is already running.
    refreshed_state();
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
    power_up();
    set(IN_FCV_START_A2, true);
    ticks(3);
    ASSERT_EQ(out(OUT_BLOWER_B2), 1);
    ASSERT_EQ(app_state.output[OUT_BLOWER_B2], 0) << "not mirrored yet";
    app_state.output_test_mode = 1;
    // Entry into test mode applies the record to the pins before mirroring them, so the stale 0
    // switches the running blower off.
    refreshed_state();
    EXPECT_EQ(out(OUT_BLOWER_B2), 0);
    EXPECT_EQ(out(OUT_FCV_B9), 0);
    EXPECT_TRUE(hal_double::charts_started().empty()) << "switch-offs of uncharted outputs";
}

TEST_F(Machine, FrozenOutputsStayUntilTestModeReturns)
{
    reach(FSC_HYDRAULIC_MODE);
    enter_output_test_mode();
    app_state.output[OUT_FLUIDISER_TRUCK] = 1;
    refreshed_state();
    ASSERT_EQ(out(OUT_FLUIDISER_TRUCK), 1);

    // Clearing the request ends the engineer's control but not the testing flag. The record turns
    // back into a plain mirror, so the 0 written here is overwritten with the pin's 1.
    app_state.output_test_mode = 0;
    app_state.output[OUT_FLUIDISER_TRUCK] = 0;  // the engineer can no longer switch it
    refreshed_state();
    EXPECT_EQ(out(OUT_FLUIDISER_TRUCK), 1);
    EXPECT_EQ(app_state.output[OUT_FLUIDISER_TRUCK], 1) << "a mirror again";
    // Counts the logged writes rather than looking at levels, since a skipped write and a write of
    // the same level would look alike on the pins.
    const size_t before = hal_double::output_writes().size();
    set(IN_PTO_FAULT_B6, false);  // power-off entry: its writes are skipped
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
    EXPECT_EQ(out(OUT_HYD_PTO), 1);
    EXPECT_EQ(hal_double::output_writes().size(), before);

    // A real entry into test mode sets the blink count to 0; going up by exactly one shows that
    // the machine was still in it.
    const uint32_t blinks = led_blink_count;
    app_state.output_test_mode = 1;
    app_state.output[OUT_FLUIDISER_TRUCK] = 0;
    refreshed_state();
    EXPECT_EQ(out(OUT_FLUIDISER_TRUCK), 0);
    EXPECT_EQ(led_blink_count, blinks + 1) << "not reset: no second entry into test mode";
}

// While testing, the state machine goes on following the inputs but none of its output writes
// reach the log. The heartbeat LED is not covered by this and keeps toggling.
TEST_F(Machine, TestingSuppressesEveryControllerWriteButNotTheStateMachine)
{
    enter_output_test_mode();
    const size_t before = hal_double::output_writes().size();
    const uint32_t led_writes = hal_double::green_led_writes();
    reach(FSC_AUGER_MODE);
    EXPECT_EQ(refreshed_state(), FSC_AUGER_MODE);
    set(IN_ESTOP_A6, false);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);
    set(IN_PTO_FAULT_B6, false);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
    set(IN_PTO_FAULT_B6, true);
    // 6 s, of which 60 ms are the power-off wait and 5 s the power-on timeout. That lands inside
    // the following 5 s override window, well before it would run out into E-stop.
    ticks(3000);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP_OVERRIDE);
    EXPECT_EQ(hal_double::output_writes().size(), before);
    // 3000 ticks alone contain 40 toggles of 150 ms each, so the margin of 20 is passed
    // comfortably.
    EXPECT_GT(hal_double::green_led_writes(), led_writes + 20);
}

}  // namespace
