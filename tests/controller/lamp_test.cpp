/*
 * Checks when the E-stop lamp switches, by running the real controller on the HAL double and
 * reading back its log of timestamped output writes. Most tests drive the inputs through the
 * fixture and run whole controller ticks, while one calls the lamp functions directly.
 * lamp_changes_from reduces the log to level changes, whose spacing in ticks tells a single blink,
 * the fast flash and the slow flash apart.
 */
#include <utility>

#include "machine.h"

// The lamp operations, driven directly where the state machine cannot reach a combination.
void estop_lamp_override(void);
// The time is in ticks, not milliseconds: 400 holds the phase for 400 ticks, which the timers
// report as 800 ms.
void estop_lamp_blink_once(uint32_t time);
void estop_lamp_thread(void);

namespace {

using hal_double::OutputWrite;

// At 2 ms a tick this is 900000 ms, or 15 minutes.
constexpr uint64_t override_ticks = 450000;

// The lamp's level changes at or after the given tick, as (tick, new level).
std::vector<std::pair<uint64_t, unsigned char>> lamp_changes_from(uint64_t tick)
{
    std::vector<std::pair<uint64_t, unsigned char>> changes;
    unsigned char level = 0;
    for (const OutputWrite &w : hal_double::writes_of(OUT_ESTOP_LAMP)) {
        if (w.on != level && w.tick >= tick) {
            changes.emplace_back(w.tick, w.on);
        }
        // Updated for writes before the given tick too, so the first change listed is judged
        // against the lamp's real level at that point.
        level = w.on;
    }
    return changes;
}

// Slow flash: 400 ticks on, 1600 off, from the first listed change on.
void expect_slow_flash(const std::vector<std::pair<uint64_t, unsigned char>> &changes)
{
    ASSERT_GE(changes.size(), 5u);
    for (size_t i = 1; i < changes.size(); ++i) {
        const uint64_t held = changes[i].first - changes[i - 1].first;
        EXPECT_EQ(held, changes[i - 1].second == 1 ? 400u : 1600u) << "change " << i;
    }
}

// From power-on's entry pass: into hydraulic mode with an override started in the E-stop
// override window; returns the tick it started at.
uint64_t run_with_override()
{
    hal_double::set_input(DIN_A4, false);
    // The start timer holds 5000 ms after power_up, which is 2500 ticks; one more goes past its
    // end.
    hal_double::run_ticks(2501);  // into the override window
    hal_double::set_input(DIN_A2, true);
    hal_double::run_ticks(1);
    const uint64_t started = hal_double::ticks();
    hal_double::run_ticks(2);
    return started;
}

TEST_F(Machine, SingleBlinkOnEnteringTheOverrideWindow)
{
    power_up();
    set(IN_ESTOP_A6, false);  // power-on holds the lamp on
    ticks(2501);
    ticks(2000);
    const auto changes = lamp_changes_from(0);
    ASSERT_EQ(changes.size(), 3u) << "on, inverted on entry, restored, then steady";
    EXPECT_EQ(changes[1].second, 0);
    EXPECT_EQ(changes[2].second, 1);
    EXPECT_EQ(changes[2].first - changes[1].first, 400u);
}

TEST_F(Machine, OverrideFlashesFastAndASecondStartChangesNothing)
{
    power_up();
    const uint64_t started = run_with_override();
    ASSERT_EQ(refreshed_state(), FSC_HYDRAULIC_MODE);
    ticks(1000);
    command(&tAppState::test_estop_override);
    refreshed_state();
    const uint64_t ran = tick_now() - started;
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ESTOP_OVERRIDE), 2 * (override_ticks - ran));
    // Both values are read on the refresh tick itself, so the record's copy has not yet fallen
    // behind the running timer.
    EXPECT_EQ(app_state.estop_override_timer, 2 * (override_ticks - ran));
    ticks(2000);

    const auto changes = lamp_changes_from(started + 1);
    ASSERT_GE(changes.size(), 12u);
    for (size_t i = 0; i < changes.size(); ++i) {
        // A second start that reloaded the timer or restarted the phase would move these changes
        // off the multiples of 250.
        EXPECT_EQ(changes[i].first - started, 250 * (i + 1)) << "change " << i;
    }
}

TEST_F(Machine, OverrideRunOutForcesEstopAndTurnsIntoTheSlowFlash)
{
    power_up();
    const uint64_t started = run_with_override();
    // Two ticks already ran inside run_with_override, so this stops one tick short of the run-out.
    ticks(override_ticks - 2 - 1);
    EXPECT_EQ(out(OUT_BLOWER_B2), 0);
    // The blower output is already 0, so E-stop entry shows as one more write, not as a level
    // change.
    const uint64_t blower_writes = writes(OUT_BLOWER_B2).size();
    ticks(1);
    ASSERT_EQ(writes(OUT_BLOWER_B2).size(), blower_writes + 1) << "E-stop entry at the run-out";
    EXPECT_EQ(writes(OUT_BLOWER_B2).back().tick - started, override_ticks);
    ticks(10000);
    EXPECT_EQ(refreshed_state(), FSC_ESTOP) << "forced with the E-stop input high";
    expect_slow_flash(lamp_changes_from(started + override_ticks));
}

TEST_F(Machine, OverrideEventRaisedWhileThePtoIsLowStaysPending)
{
    command(&tAppState::test_estop_override);  // in power-off: no entry, the override runs on
    // The command waits for the next record refresh, so the extra 500 ticks cover that delay.
    ticks(override_ticks + 500);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
    set(IN_PTO_FAULT_B6, true);
    set(IN_ESTOP_A6, true);
    ticks(1);
    EXPECT_EQ(out(OUT_HYD_PTO), 1) << "E-stop entry on the first pass with the PTO high";
    EXPECT_EQ(refreshed_state(), FSC_ESTOP);
}

TEST_F(Machine, ABlinkDuringTheOverrideIsOnePhaseAfterWhichTheFastFlashResumes)
{
    // Host-driven passes of the lamp alone, the firmware parked after its start-up.
    auto pass = [] {
        // Time moves first, then the timers, so the lamp acts on timers that are current for this
        // tick.
        hal_double::add_ticks(1);
        hal_timer_update();
        estop_lamp_thread();
    };
    estop_lamp_override();
    for (int i = 0; i < 300; ++i) {
        pass();
    }
    const uint64_t blink = tick_now();
    estop_lamp_blink_once(400);
    for (int i = 0; i < 1000; ++i) {
        pass();
    }
    const auto changes = lamp_changes_from(blink);
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes[0].first, blink);
    EXPECT_EQ(changes[1].first - blink, 400u) << "one phase of the blink's length";
    EXPECT_EQ(changes[2].first - changes[1].first, 250u) << "then the fast flash again";
}

TEST_F(Machine, ClearedEstopStartsTheSlowFlashAfterOneFirstPhase)
{
    reach(FSC_ESTOP);
    ASSERT_EQ(out(OUT_ESTOP_LAMP), 1) << "steady on while the E-stop input is low";
    set(IN_ESTOP_A6, true);
    ticks(1);
    const uint64_t cleared = tick_now();
    ticks(12000);
    const auto changes = lamp_changes_from(cleared);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].first - cleared, 250u);
    EXPECT_EQ(changes[0].second, 0);
    // The 250-tick first phase ends at the first change, so it is outside the intervals checked
    // here.
    expect_slow_flash(changes);
}

TEST_F(Machine, SlowFlashKeepsItsPeriodWhileTestingSuppressesTheLamp)
{
    reach(FSC_ESTOP);
    enter_output_test_mode();
    const size_t before = hal_double::output_writes().size();
    set(IN_ESTOP_A6, true);
    ticks(1);
    ticks(250);
    // 800 ms is the full 400-tick on phase: the suppressed write left the level on, so the off
    // length of 1600 is not chosen.
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ESTOP_LAMP), 800u) << "the lamp still reads on";
    ticks(400);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ESTOP_LAMP), 800u);
    EXPECT_TRUE(writes_since(before).empty());
}

}  // namespace
