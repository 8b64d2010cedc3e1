/*
 * Checks what start-up leaves behind and how the first passes run: the HAL bring-up order, the
 * timers, the stored delay with its limit, the heartbeat and the way from power-off to power-on.
 * Stored words are put into the EEPROM double before boot(), because start-up is when they are
 * read. Time is counted in 2 ms ticks, so the limits are checked one tick before and at the moment
 * they fall due.
 */
#include <string>

#include "machine.h"

namespace {

using hal_double::OutputWrite;

TEST_F(Machine, StartUpBringsTheHalUpInOrderAndArmsItsTimers)
{
    const std::vector<std::string> expected = {"hal_init", "hal_eeprom_init", "hal_adc_start",
                                               "hal_eeprom_read"};
    EXPECT_EQ(hal_double::hal_calls(), expected);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_LED), 150u);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 60u);
    // Start-up makes a single output write, the E-stop circuit on, and it carries pass 0 because
    // no controller pass has run yet.
    ASSERT_EQ(hal_double::output_writes().size(), 1u);
    const OutputWrite w = hal_double::output_writes()[0];
    EXPECT_EQ(w.channel, OUT_ESTOP_CIRCUIT);
    EXPECT_EQ(w.on, 1);
    EXPECT_EQ(w.pass, 0u);
}

TEST_F(Machine, StoredDelayIsClampedTo2000InRamOnly)
{
    struct Case {
        uint32_t stored;
        uint32_t in_force;
    };
    // The values sit on both sides of the limit: 1999 and 2000 pass unchanged, 2001 becomes 2000,
    // and so does the largest 32-bit value.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1999, 1999}, Case{2000, 2000},
                         Case{2001, 2000}, Case{3000, 2000}, Case{0xFFFFFFFF, 2000}}) {
        hal_double::set_eeprom_word(0, c.stored);
        boot();
        EXPECT_EQ(hyd_delay_time, c.in_force) << c.stored;
        EXPECT_EQ(app_state.eeprom.hyd_delay, c.in_force) << c.stored;
        EXPECT_EQ(app_state.eeprom_new.hyd_delay, c.in_force) << c.stored;
        EXPECT_EQ(hal_double::eeprom_word(0), c.stored) << "the EEPROM is not rewritten";
    }
}

TEST_F(Machine, FailedEepromOpenLeavesTheDelayAtZeroAndStartUpGoesOn)
{
    hal_double::set_eeprom_word(0, 1500);
    // Set before boot(), because start-up is what tries to open the EEPROM. The delay then stays 0
    // although 1500 is stored.
    hal_double::set_eeprom_open_fails(true);
    boot();
    EXPECT_EQ(hyd_delay_time, 0u);
    EXPECT_EQ(app_state.eeprom.hyd_delay, 0u);
    EXPECT_EQ(hal_double::eeprom_status(), 6u);
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 1);

    // A stored delay then changes only the copies in RAM.
    app_state.eeprom_new.hyd_delay = 700;
    command(&tAppState::write_eeprom);
    ticks(75);
    EXPECT_EQ(hyd_delay_time, 700u);
    EXPECT_EQ(app_state.eeprom.hyd_delay, 700u);
    EXPECT_EQ(hal_double::eeprom_word(0), 1500u);
    // The setting outlasts boot(), as this test itself relies on, so it is put back by hand.
    hal_double::set_eeprom_open_fails(false);
}

TEST_F(Machine, HeartbeatTogglesEvery150msAndRefreshesTheRecordAtEachSwitchOn)
{
    hal_double::set_adc_input(7, 1234);
    set(IN_THERMOSTAT_A3, true);
    // 148 ms, one tick before the LED's first switch-on.
    ticks(74);
    EXPECT_EQ(hal_double::green_led_writes(), 0u);
    EXPECT_EQ(app_state.V_in_pto, 0u) << "nothing mirrored before the first refresh";
    EXPECT_EQ(app_state.input_A3, 0);

    ticks(1);  // 150 ms
    EXPECT_TRUE(hal_double::green_led());
    EXPECT_EQ(app_state.V_in_pto, 1234u);
    EXPECT_EQ(app_state.input_A3, 1);

    hal_double::set_adc_input(7, 99);
    ticks(75);  // 300 ms: off, counted, no refresh
    EXPECT_FALSE(hal_double::green_led());
    EXPECT_EQ(led_blink_count, 1u);
    EXPECT_EQ(app_state.V_in_pto, 1234u);

    ticks(75);  // 450 ms: on again, refreshed
    EXPECT_TRUE(hal_double::green_led());
    EXPECT_EQ(app_state.V_in_pto, 99u);
    EXPECT_EQ(hal_double::green_led_writes(), 3u);

    // 1800 ms hold six blinks of 300 ms, on top of the one already counted.
    ticks(900);  // 1.8 s: six more blinks
    EXPECT_EQ(led_blink_count, 7u);
}

TEST_F(Machine, EstopCircuitStaysOnWithThePtoLowUntilPowerOffIsEntered)
{
    // 2 s with the PTO low add no write, so the one logged is the switch-on at start-up.
    ticks(1000);
    EXPECT_EQ(writes(OUT_ESTOP_CIRCUIT).size(), 1u) << "the first pass is no entry of power-off";
    EXPECT_EQ(out(OUT_ESTOP_CIRCUIT), 1);
    EXPECT_EQ(refreshed_state(), FSC_POWER_OFF);
}

TEST_F(Machine, PtoHighAtStartUpReachesPowerOnAfter30Ticks)
{
    set(IN_PTO_FAULT_B6, true);
    set(IN_ESTOP_A6, true);
    // 30 passes use up the 60 ms exactly, and each one writes the E-stop circuit, giving 31 writes
    // with the one from start-up.
    ticks(30);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 0u);
    EXPECT_EQ(writes(OUT_ESTOP_CIRCUIT).size(), 31u) << "start-up, then every power-off pass";
    ticks(1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 5000u) << "power-on entry";
    EXPECT_EQ(refreshed_state(), FSC_POWER_ON);
}

}  // namespace
