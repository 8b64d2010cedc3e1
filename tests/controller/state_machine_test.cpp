/*
 * Moves the state machine with input changes and exact tick counts, and checks the state it ends
 * in, the output writes and the timers. Most cases boot, bring the machine to a state, change an
 * input and run a known number of passes: one pass decides to leave a state and the next is the
 * entry of the new one. Inputs act partly by level and partly as pending changes, which a pass
 * consumes, so a rise often gets its own tick before the fall that matters. write_mark() taken
 * before a step, with writes_since() and of_channel(), isolates the writes of that step.
 */
#include "machine.h"

namespace {

using hal_double::OutputWrite;

// Power-off is left out because it is where the PTO rule sends the others, and mode selection
// because it lasts a single pass, too short to be seen in a refresh.
constexpr uint32_t reachable_states[] = {FSC_POWER_ON,       FSC_ESTOP_OVERRIDE, FSC_BLOWER_MODE,
                                         FSC_HYDRAULIC_MODE, FSC_AUGER_MODE,     FSC_AUGER_MODE2,
                                         FSC_ESTOP};

// The current length of the write log; passed to writes_since() later, it cuts off what was logged
// before.
size_t write_mark() { return hal_double::output_writes().size(); }

// Keeps the log order, so back() of the result is the channel's latest write.
std::vector<OutputWrite> of_channel(const std::vector<OutputWrite> &ws, uint32_t channel)
{
    std::vector<OutputWrite> found;
    for (const OutputWrite &w : ws) {
        if (w.channel == channel) {
            found.push_back(w);
        }
    }
    return found;
}

TEST_F(Machine, EveryStateIsReachedByItsInputs)
{
    for (const uint32_t state : reachable_states) {
        boot();
        reach(state);
        EXPECT_EQ(refreshed_state(), state) << state_name(state);
    }
}

TEST_F(Machine, PtoLowEndsEveryStateAndPowerOffEntrySwitchesAllOffInOrder)
{
    // The first eleven writes are the entry's switch-off sequence; the lamp appears a second time
    // because it is switched off once more after it, in the same tick.
    const output_names_t order[] = {
        OUT_HYD_PTO, OUT_BLOWER_B2, OUT_FLUIDISER_TRAILER, OUT_FLUIDISER_TRUCK,
        OUT_ECU_NPN, OUT_FCV_B9,    OUT_ESTOP_LAMP,        OUT_ESTOP_CIRCUIT,
        OUT_ECU_PNP, OUT_HOURMETER_NPN_NOT_USED, OUT_FAN,  OUT_ESTOP_LAMP /* lamp off */};
    for (const uint32_t state : reachable_states) {
        boot();
        reach(state);
        set(IN_PTO_FAULT_B6, false);
        set(IN_ESTOP_A6, false);  // an E-stop condition at the same time changes nothing
        const size_t mark = write_mark();
        ticks(1);
        const auto ws = writes_since(mark);
        // Further writes may follow, so the log has to be at least this long and just its
        // beginning is compared.
        ASSERT_GE(ws.size(), std::size(order)) << state_name(state);
        for (size_t i = 0; i < std::size(order); ++i) {
            EXPECT_EQ(ws[i].channel, order[i]) << state_name(state) << " write " << i;
            EXPECT_EQ(ws[i].on, 0) << state_name(state) << " write " << i;
        }
        EXPECT_EQ(hal_timer_expired(TMR_ESTOP_OVERRIDE), 1);
        EXPECT_EQ(refreshed_state(), FSC_POWER_OFF) << state_name(state);
        for (uint32_t channel = OUT_OCD; channel <= OUT_20Amp; ++channel) {
            EXPECT_EQ(hal_double::output(channel), 0) << state_name(state) << " " << channel;
        }
    }
}

// Power-on and the override window ignore a low E-stop input, while the blower, hydraulic and
// auger modes drop into E-stop. A running override suspends that rule, which the second part
// shows.
TEST_F(Machine, EstopLowForcesEstopOnlyFromModeSelectUpAndNotDuringAnOverride)
{
    struct Case {
        uint32_t state;
        uint32_t after;
    };
    for (const Case c : {Case{FSC_POWER_ON, FSC_POWER_ON},
                         Case{FSC_ESTOP_OVERRIDE, FSC_ESTOP_OVERRIDE},
                         Case{FSC_BLOWER_MODE, FSC_ESTOP}, Case{FSC_HYDRAULIC_MODE, FSC_ESTOP},
                         Case{FSC_AUGER_MODE, FSC_ESTOP}, Case{FSC_AUGER_MODE2, FSC_ESTOP}}) {
        boot();
        reach(c.state);
        set(IN_ESTOP_A6, false);
        ticks(1);
        EXPECT_EQ(refreshed_state(), c.after) << state_name(c.state);
    }

    // With the override running, hydraulic mode carries on.
    boot();
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, false);
    override_window();
    set(IN_FCV_START_A2, true);
    // The rise starts the override, then come mode selection and the hydraulic entry, one pass
    // each.
    ticks(3);
    set(IN_ESTOP_A6, false);
    EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
    // Another 2 s show that the low input stays without effect and was not merely slow to act; the
    // override lasts 900 s.
    ticks(1000);
    EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
}

TEST_F(Machine, EstopLowRightAfterPowerOnSelectsNoMode)
{
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
    power_up();
    set(IN_ESTOP_A6, false);
    set(IN_FCV_START_A2, true);
    // The first pass leaves power-on for mode selection, and in the second the E-stop rule comes
    // before the selector is followed.
    ticks(2);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);
    // Off writes are allowed here; a single on would mean that blower mode had been entered on the
    // way.
    for (const OutputWrite &w : writes(OUT_BLOWER_B2)) {
        EXPECT_EQ(w.on, 0) << "blower mode was never entered";
    }
}

TEST_F(Machine, PowerOnEnteredWithFcvStartHighGoesStraightOnWithoutTouchingTheLamp)
{
    set(IN_FCV_START_A2, true);
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, false);
    power_up();  // its entry pass already moved on to mode selection
    // With FCV start already high, power-on lasts just its entry pass, so two ticks cover mode
    // selection and the hydraulic entry, and the lamp is never written.
    ticks(2);
    EXPECT_TRUE(writes(OUT_ESTOP_LAMP).empty());
    EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
}

TEST_F(Machine, PowerOnFollows30TicksAfterTheLastPassWithThePtoLow)
{
    reach(FSC_HYDRAULIC_MODE);
    set(IN_PTO_FAULT_B6, false);
    // Each pass with the PTO low arms the 60 ms again, so the wait counts from the last low pass
    // and not from the drop.
    ticks(10);
    set(IN_PTO_FAULT_B6, true);
    const size_t mark = write_mark();
    // 29 ticks take 58 of the 60 ms, and each pass writes the E-stop circuit once.
    ticks(29);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 2u);
    EXPECT_EQ(of_channel(writes_since(mark), OUT_ESTOP_CIRCUIT).size(), 29u);
    ticks(1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 0u);
    ticks(1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 5000u);
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 1);
}

TEST_F(Machine, PowerOnTimesOutIntoTheOverrideWindowAndItIntoEstop)
{
    for (const bool estop_high : {true, false}) {
        boot();
        power_up();
        set(IN_ESTOP_A6, estop_high);
        ticks(1);
        EXPECT_EQ(out(OUT_ESTOP_LAMP), estop_high ? 0 : 1) << "lamp follows the E-stop input";
        EXPECT_EQ(refreshed_state(), FSC_POWER_ON);
    }
    // Exact timing: the window's entry pass comes 2500 ticks after power-on's.
    boot();
    power_up();
    // 4998 of the 5000 ms are gone. The next tick brings the timer to 0, and the one after is the
    // window's entry, which arms another 5000 ms.
    ticks(2499);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 2u);
    const size_t mark = write_mark();
    ticks(2);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 5000u);
    // The E-stop input is high, so the lamp was off before; an on as the latest write comes from
    // the window's inversion.
    const auto lamp = of_channel(writes_since(mark), OUT_ESTOP_LAMP);
    ASSERT_FALSE(lamp.empty());
    EXPECT_EQ(lamp.back().on, 1) << "single blink inverts the lamp";

    // The window runs out by the same count, this time with no FCV start to begin the override, so
    // it ends in E-stop.
    ticks(2499);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 2u);
    ticks(2);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);
}

TEST_F(Machine, OverrideWindowStartsTheOverrideOnlyOnARiseThatReadsHigh)
{
    power_up();
    ticks(2500);  // the last pass of power-on
    // A rise and fall before the window's entry: pending, but the level reads low.
    set(IN_FCV_START_A2, true);
    set(IN_FCV_START_A2, false);
    // The entry pass consumes the pending change, but the input reads low by then, so the override
    // timer stays expired.
    ticks(1);
    EXPECT_FALSE(hal_double::input_change_pending(DIN_A2)) << "consumed on the entry pass";
    EXPECT_EQ(hal_timer_expired(TMR_ESTOP_OVERRIDE), 1);

    ticks(100);
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
    set(IN_FCV_START_A2, true);
    // This time the change is still high when the pass reads it, and the override is armed with
    // 900000 ms, which is 15 minutes.
    ticks(1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ESTOP_OVERRIDE), 900000u);
    // One pass for mode selection and one for the blower entry, which switches the blower on.
    ticks(2);
    EXPECT_EQ(out(OUT_BLOWER_B2), 1);
    EXPECT_EQ(refreshed_state(), FSC_BLOWER_MODE);
}

TEST_F(Machine, ModeSelectLastsOnePassAndFollowsTheSelector)
{
    for (const bool blower : {true, false}) {
        boot();
        set(IN_NOT_BLOWER_MODE_SWITCH_A4, blower);
        power_up();
        set(IN_FCV_START_A2, true);
        // Stops just before the entry of the selected mode, so the single tick after the mark
        // contains that entry and nothing else.
        ticks(2);  // power-on -> mode select -> selected mode
        const size_t mark = write_mark();
        ticks(1);
        const auto blower_writes = of_channel(writes_since(mark), OUT_BLOWER_B2);
        ASSERT_EQ(blower_writes.size(), 1u) << blower;
        // Both entries write the blower once, on for blower mode and off for hydraulic mode, so
        // the level tells which one ran.
        EXPECT_EQ(blower_writes[0].on, blower ? 1 : 0);
        EXPECT_EQ(refreshed_state(), blower ? FSC_BLOWER_MODE : FSC_HYDRAULIC_MODE);
    }
}

TEST_F(Machine, BlowerModeFallsBackToHydraulicOnItsInputs)
{
    struct Case {
        const char *what;
        input_names_t input;
    };
    for (const Case c : {Case{"blower stop fell", IN_BLOWER_STOP_BUTTON_A9},
                         Case{"selector low", IN_NOT_BLOWER_MODE_SWITCH_A4}}) {
        boot();
        reach(FSC_BLOWER_MODE);
        set(c.input, false);
        // The first pass sees the input and leaves blower mode; the second is the hydraulic entry,
        // which switches the blower off and the PTO on.
        ticks(2);
        EXPECT_EQ(out(OUT_BLOWER_B2), 0) << c.what;
        EXPECT_EQ(out(OUT_HYD_PTO), 1) << c.what;
        EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE) << c.what;
    }

    // A blower-stop change from before the entry is forgotten: the button reads high again.
    boot();
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
    power_up();
    // Marks a change as pending while the button still reads high. If the blower entry did not
    // drop it, it could be taken later for a press of the button.
    hal_double::raise_input_change(DIN_A9);
    set(IN_FCV_START_A2, true);
    ticks(3);
    EXPECT_EQ(refreshed_state(), FSC_BLOWER_MODE);
}

// An input changes in the gap between the pass that leaves one state and the entry pass of the
// next. The entry has to drop that change; otherwise a fall of FCV start at the auger entry, for
// example, would carry the machine straight on to auger 2.
TEST_F(Machine, EntryForgetsChangesMadeJustBeforeIt)
{
    struct Case {
        const char *what;
        uint32_t from;
        input_names_t leave_by;  // falls, or (for the selector) goes low
        uint32_t into;
        input_names_t changed;  // then changes before the entry pass
        bool rise_first;        // rise and fall, or only fall
    };
    const Case cases[] = {
        {"blower stop at blower entry", FSC_POWER_ON, IN_FCV_START_A2, FSC_BLOWER_MODE,
         IN_BLOWER_STOP_BUTTON_A9, false},
        {"FCV start at hydraulic entry", FSC_BLOWER_MODE, IN_NOT_BLOWER_MODE_SWITCH_A4,
         FSC_HYDRAULIC_MODE, IN_FCV_START_A2, false},
        {"FCV start at auger entry", FSC_HYDRAULIC_MODE, IN_FCV_START_A2, FSC_AUGER_MODE,
         IN_FCV_START_A2, true},
        {"blower stop at auger entry", FSC_HYDRAULIC_MODE, IN_FCV_START_A2, FSC_AUGER_MODE,
         IN_BLOWER_STOP_BUTTON_A9, false},
        {"FCV start at auger 2 entry", FSC_AUGER_MODE, IN_FCV_START_A2, FSC_AUGER_MODE2,
         IN_FCV_START_A2, true},
        {"blower stop at auger 2 entry", FSC_AUGER_MODE, IN_FCV_START_A2, FSC_AUGER_MODE2,
         IN_BLOWER_STOP_BUTTON_A9, false},
    };
    for (const Case &c : cases) {
        boot();
        set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
        if (c.from == FSC_POWER_ON) {
            power_up();
            set(IN_FCV_START_A2, true);
            ticks(1);  // to mode selection
        } else {
            reach(c.from);
            // Leaving by a fall of FCV start needs the input high first, with the rise consumed in
            // a pass of its own.
            if (c.leave_by == IN_FCV_START_A2) {
                set(IN_FCV_START_A2, true);
                ticks(1);
            }
        }
        set(c.leave_by, c.from == FSC_POWER_ON);
        ticks(1);  // the pass that moves on
        // When FCV start was the way out it is already low, so it has to rise before it can fall
        // again.
        if (c.rise_first) {
            set(c.changed, true);
        }
        set(c.changed, false);
        ticks(1);  // the entry pass
        // Reading the state takes further passes, enough for a change that had survived the entry
        // to move the machine elsewhere.
        EXPECT_EQ(refreshed_state(), c.into) << c.what;
    }
}

TEST_F(Machine, BlowerModeSwitchesThePtoOnAfterTheDelayEvenWhenLeavingOnThatPass)
{
    hal_double::set_eeprom_word(0, 100);  // 50 ticks
    boot();
    set(IN_PTO_NO_DELAY_B8, true);
    reach(FSC_BLOWER_MODE);
    // 98 of the 100 ms, so the PTO is one tick away from switching on.
    ticks(49);
    EXPECT_EQ(out(OUT_HYD_PTO), 0);
    set(IN_BLOWER_STOP_BUTTON_A9, false);
    const size_t mark = write_mark();
    // The delay runs out and the blower stop is seen in the same pass; the PTO must still be
    // switched on before the state is left.
    ticks(1);
    const auto pto = of_channel(writes_since(mark), OUT_HYD_PTO);
    ASSERT_EQ(pto.size(), 1u);
    EXPECT_EQ(pto[0].on, 1);
    ticks(1);
    EXPECT_EQ(out(OUT_BLOWER_B2), 0) << "hydraulic mode entered";
}

// With the selector high the delay is the stored time divided by 2 ms, rounded down but at least
// one tick: 1001 gives 500, 3 gives 1, and 1 and 0 also give 1. With it low the PTO follows after
// 5 ticks whatever is stored.
TEST_F(Machine, HydraulicDelayInTicks)
{
    struct Case {
        bool no_delay_selector_high;
        uint32_t stored_ms;
        uint64_t ticks_to_pto;
    };
    for (const Case c : {Case{true, 1000, 500}, Case{true, 1001, 500}, Case{true, 2000, 1000},
                         Case{false, 1000, 5}, Case{false, 0, 5}, Case{true, 3, 1},
                         Case{true, 1, 1}, Case{true, 0, 1}}) {
        hal_double::set_eeprom_word(0, c.stored_ms);
        boot();
        set(IN_PTO_NO_DELAY_B8, c.no_delay_selector_high);
        reach(FSC_BLOWER_MODE);
        const auto blower = writes(OUT_BLOWER_B2);
        ASSERT_FALSE(blower.empty());
        // Longer than the longest delay in the table, 1000 ticks.
        ticks(1100);
        const auto pto = writes(OUT_HYD_PTO);
        ASSERT_FALSE(pto.empty()) << c.stored_ms;
        EXPECT_EQ(pto.back().on, 1);
        // Measured between logged ticks, from the blower's switch-on at the entry to the PTO's, so
        // the ticks used to get there do not count.
        EXPECT_EQ(pto.back().tick - blower.back().tick, c.ticks_to_pto)
            << "selector " << c.no_delay_selector_high << ", " << c.stored_ms << " ms";
    }
}

TEST_F(Machine, HydraulicToAugerNeedsTheFcvStartToFallWithTheBlowerStopHigh)
{
    reach(FSC_HYDRAULIC_MODE);
    set(IN_BLOWER_STOP_BUTTON_A9, false);
    ticks(1);
    set(IN_FCV_START_A2, false);
    // The fall is consumed without effect because the blower stop reads low; it is not remembered
    // for when the button goes high again.
    ticks(2);
    EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
    EXPECT_TRUE(hal_double::input_change_pending(DIN_A9)) << "hydraulic mode never reads it";

    set(IN_BLOWER_STOP_BUTTON_A9, true);
    set(IN_FCV_START_A2, true);
    // Consumes the rise, so that the next change is a clean fall, now with the blower stop high.
    ticks(1);
    set(IN_FCV_START_A2, false);
    ticks(2);
    EXPECT_EQ(out(OUT_FCV_B9), 1) << "auger mode runs the FCV";
    EXPECT_EQ(refreshed_state(), FSC_AUGER_MODE);
}

// A fall of FCV start switches between the two auger modes and a fall of the blower stop leads
// back to hydraulic mode. When both fall before the same pass, the blower stop wins.
TEST_F(Machine, AugerModesAlternateOnFcvStartAndFallBackOnBlowerStop)
{
    struct Case {
        uint32_t from;
        bool fcv_falls;
        bool stop_falls;
        uint32_t to;
    };
    for (const Case c : {Case{FSC_AUGER_MODE, true, false, FSC_AUGER_MODE2},
                         Case{FSC_AUGER_MODE, false, true, FSC_HYDRAULIC_MODE},
                         Case{FSC_AUGER_MODE, true, true, FSC_HYDRAULIC_MODE},
                         Case{FSC_AUGER_MODE2, true, false, FSC_AUGER_MODE},
                         Case{FSC_AUGER_MODE2, false, true, FSC_HYDRAULIC_MODE},
                         Case{FSC_AUGER_MODE2, true, true, FSC_HYDRAULIC_MODE}}) {
        boot();
        reach(c.from);
        set(IN_FCV_START_A2, true);
        ticks(1);  // a rise is consumed without effect
        if (c.fcv_falls) {
            set(IN_FCV_START_A2, false);
        }
        if (c.stop_falls) {
            set(IN_BLOWER_STOP_BUTTON_A9, false);
        }
        ticks(1);
        EXPECT_EQ(refreshed_state(), c.to)
            << state_name(c.from) << " fcv " << c.fcv_falls << " stop " << c.stop_falls;
    }
}

TEST_F(Machine, EstopIsLeftOnlyThroughAPtoDrop)
{
    reach(FSC_ESTOP);
    EXPECT_EQ(out(OUT_HYD_PTO), 1);
    EXPECT_EQ(out(OUT_BLOWER_B2), 0);
    // Each input is pulsed high and low with a pass for each level, so both edges and both levels
    // are offered to the E-stop state.
    for (const input_names_t input : {IN_FCV_START_A2, IN_BLOWER_STOP_BUTTON_A9,
                                      IN_NOT_BLOWER_MODE_SWITCH_A4, IN_ESTOP_A6}) {
        set(input, true);
        ticks(1);
        set(input, false);
        ticks(1);
    }
    set(IN_ESTOP_A6, true);
    // 6 s with the E-stop input high again, longer than either 5 s timeout, and the state still
    // holds until the PTO drops.
    ticks(3000);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);
    set(IN_PTO_FAULT_B6, false);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
}

TEST_F(Machine, ForcedStatesPassTheOverridingRulesFirst)
{
    // PTO low: a forced mode never runs.
    command(&tAppState::test_blower_mode);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
    EXPECT_EQ(app_state.test_blower_mode, 0);
    ticks(1);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
    // Not even an off write appears. The PTO rule turns the command back into the state the
    // machine was already in, so no entry runs at all.
    EXPECT_TRUE(writes(OUT_BLOWER_B2).empty());

    // E-stop low and no override: a forced mode becomes the E-stop state.
    boot();
    set(IN_PTO_FAULT_B6, true);
    set(IN_ESTOP_A6, false);
    command(&tAppState::test_hydraulic_mode);
    refreshed_state();
    ticks(1);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);

    // From power-off with both high, the forced state's entry runs.
    boot();
    set(IN_PTO_FAULT_B6, true);
    set(IN_ESTOP_A6, true);
    command(&tAppState::test_hydraulic_mode);
    refreshed_state();
    ticks(1);
    EXPECT_EQ(out(OUT_HYD_PTO), 1);
    EXPECT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
}

// The state's entry arms the PTO timer, so running it again on a repeated command would start the
// delay over and hold the PTO back.
TEST_F(Machine, ForcingTheStateAlreadyRunningIsNoEntry)
{
    hal_double::set_eeprom_word(0, 2000);
    boot();
    set(IN_PTO_NO_DELAY_B8, true);
    reach(FSC_BLOWER_MODE);
    command(&tAppState::test_blower_mode);
    refreshed_state();
    const uint32_t left = hal_timer_remaining_mS(TMR_HYD_PTO);
    ticks(10);
    // 10 ticks take 20 ms off the timer, which shows that it simply went on running.
    EXPECT_EQ(hal_timer_remaining_mS(TMR_HYD_PTO), left - 20) << "not re-armed";
    EXPECT_EQ(writes(OUT_BLOWER_B2).size(), 1u);
}

// Hydraulic mode has the PTO on already. The blower entry leaves that output alone, so the PTO
// does not drop when the mode is forced from there.
TEST_F(Machine, ForcedBlowerModeLeavesAPtoAlreadyOn)
{
    reach(FSC_HYDRAULIC_MODE);
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, true);
    command(&tAppState::test_blower_mode);
    refreshed_state();
    const size_t mark = write_mark();
    ticks(1);
    EXPECT_EQ(out(OUT_BLOWER_B2), 1);
    EXPECT_EQ(out(OUT_HYD_PTO), 1);
    const auto pto = of_channel(writes_since(mark), OUT_HYD_PTO);
    EXPECT_TRUE(pto.empty()) << "the entry does not write the PTO";
}

}  // namespace
