#include "machine.h"

namespace {

using hal_double::OutputWrite;

// Ticks at which a channel's commanded level changed.
std::vector<uint64_t> level_changes(output_names_t channel)
{
    std::vector<uint64_t> at;
    unsigned char level = 0;
    for (const OutputWrite &w : hal_double::writes_of(channel)) {
        if (w.on != level) {
            at.push_back(w.tick);
            level = w.on;
        }
    }
    return at;
}

size_t count_on(output_names_t channel)
{
    size_t n = 0;
    for (const OutputWrite &w : hal_double::writes_of(channel)) {
        n += (w.on == 1) ? 1 : 0;
    }
    return n;
}

TEST_F(Machine, EcuLinesComeOnTogether6sAfterTheFcvAndAreHeld)
{
    reach(FSC_BLOWER_MODE);
    const uint64_t fcv_on = writes(OUT_FCV_B9).back().tick;
    const uint64_t entry_pass = writes(OUT_FCV_B9).back().pass;
    EXPECT_EQ(writes(OUT_BLOWER_B2).back().pass, entry_pass) << "FCV on in the entry pass";
    ticks(4000);

    const auto &all = hal_double::output_writes();
    std::vector<OutputWrite> ecu;
    for (const OutputWrite &w : all) {
        if (w.on == 1 && (w.channel == OUT_ECU_PNP || w.channel == OUT_ECU_NPN)) {
            ecu.push_back(w);
        }
    }
    ASSERT_EQ(ecu.size(), 2u) << "written once, then held";
    EXPECT_EQ(ecu[0].channel, OUT_ECU_PNP);
    EXPECT_EQ(ecu[1].channel, OUT_ECU_NPN);
    EXPECT_EQ(ecu[0].pass, ecu[1].pass);
    EXPECT_EQ(ecu[0].tick - fcv_on, 3000u);
    EXPECT_EQ(count_on(OUT_FCV_B9), 4001u) << "the FCV is rewritten on every pass";
}

TEST_F(Machine, EcuLinesAreRestoredAfterAFreshDelayWhenOneReadsOff)
{
    reach(FSC_BLOWER_MODE);
    ticks(3000);
    ASSERT_EQ(out(OUT_ECU_NPN), 1);
    hal_output_set(OUT_4, 0);  // written behind the sequencer's back
    ticks(1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ECU), 6000u);
    const size_t pnp_writes = writes(OUT_ECU_PNP).size();
    ticks(2999);
    EXPECT_EQ(out(OUT_ECU_NPN), 0);
    ticks(1);
    EXPECT_EQ(out(OUT_ECU_NPN), 1);
    EXPECT_EQ(writes(OUT_ECU_PNP).size(), pnp_writes + 1) << "the one still on, written again";
}

TEST_F(Machine, EcuDelayCutShortNeverSwitchesTheEcuLines)
{
    reach(FSC_BLOWER_MODE);
    ticks(1000);
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, false);  // to hydraulic mode: FCV_OFF
    ticks(2);
    EXPECT_EQ(out(OUT_FCV_B9), 0);
    const size_t before = hal_double::output_writes().size();
    ticks(5000);
    EXPECT_EQ(count_on(OUT_ECU_PNP) + count_on(OUT_ECU_NPN), 0u);
    EXPECT_EQ(hal_timer_expired(TMR_ECU), 1);
    // FCV_OFF held: FCV, NPN, PNP written off on every pass, in that order.
    std::vector<OutputWrite> ws;
    for (const OutputWrite &w : writes_since(before)) {
        if (w.channel == OUT_FCV_B9 || w.channel == OUT_ECU_NPN || w.channel == OUT_ECU_PNP) {
            ws.push_back(w);
        }
    }
    ASSERT_EQ(ws.size(), 3u * 5000u);
    for (size_t i = 0; i < ws.size(); i += 3) {
        ASSERT_EQ(ws[i].channel, OUT_FCV_B9);
        ASSERT_EQ(ws[i + 1].channel, OUT_ECU_NPN);
        ASSERT_EQ(ws[i + 2].channel, OUT_ECU_PNP);
    }
}

TEST_F(Machine, EcuDelayKeepsCyclingWhileTestingSuppressesItsWrites)
{
    enter_output_test_mode();
    const size_t before = hal_double::output_writes().size();
    reach(FSC_BLOWER_MODE);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ECU), 6000u);
    ticks(3000);  // run out: nothing written
    EXPECT_EQ(hal_timer_expired(TMR_ECU), 1);
    ticks(1);     // the lines still read off: a fresh delay
    EXPECT_EQ(hal_timer_remaining_mS(TMR_ECU), 6000u);
    EXPECT_TRUE(writes_since(before).empty()) << "no controller write at all";
}

TEST_F(Machine, FanFollowsTheThermostatWithA5sHoldOff)
{
    set(IN_THERMOSTAT_A3, false);  // wants cooling
    reach(FSC_AUGER_MODE);
    ASSERT_EQ(out(OUT_FAN), 1) << "on in the first pass the hold-off allows";
    const uint64_t on_at = level_changes(OUT_FAN).at(0);
    ticks(500);
    set(IN_THERMOSTAT_A3, true);
    ticks(1999);
    EXPECT_EQ(out(OUT_FAN), 1);
    ticks(1);
    EXPECT_EQ(out(OUT_FAN), 0);
    EXPECT_EQ(level_changes(OUT_FAN).at(1) - on_at, 2500u);

    // A thermostat toggling every 200 ms moves the fan at most once per 2500 ticks.
    for (int i = 0; i < 100; ++i) {
        set(IN_THERMOSTAT_A3, (i % 2) == 0);
        ticks(100);
    }
    const auto changes = level_changes(OUT_FAN);
    ASSERT_GE(changes.size(), 4u);
    for (size_t i = 1; i < changes.size(); ++i) {
        EXPECT_GE(changes[i] - changes[i - 1], 2500u);
    }
}

TEST_F(Machine, FanOffWaitsForTheHoldOffThenStartsAnother)
{
    reach(FSC_BLOWER_MODE);  // thermostat low: the fan comes on at entry
    const uint64_t on_at = level_changes(OUT_FAN).at(0);
    ticks(500);
    set(IN_NOT_BLOWER_MODE_SWITCH_A4, false);  // hydraulic mode: FAN_OFF
    ticks(1999);
    EXPECT_EQ(out(OUT_FAN), 1);
    ticks(1);
    EXPECT_EQ(level_changes(OUT_FAN).at(1) - on_at, 2500u);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_FAN), 5000u);

    // Off and staying off: never written again.
    const size_t fan_writes = writes(OUT_FAN).size();
    ticks(6000);
    EXPECT_EQ(writes(OUT_FAN).size(), fan_writes);
    EXPECT_EQ(hal_timer_expired(TMR_FAN), 1);
}

TEST_F(Machine, FanHoldOffRestartsWhileTestingSuppressesTheChange)
{
    set(IN_THERMOSTAT_A3, true);
    enter_output_test_mode();
    const size_t before = hal_double::output_writes().size();
    reach(FSC_BLOWER_MODE);
    set(IN_THERMOSTAT_A3, false);
    ticks(1);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_FAN), 5000u);
    ticks(2500);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_FAN), 5000u) << "the same change is due again";
    EXPECT_TRUE(writes_since(before).empty());
}

TEST_F(Machine, ValvesPulse2sThenPause4sAndTheAirSwitchPicksTheValve)
{
    set(IN_AIR_SWITCH_A1, true);
    reach(FSC_AUGER_MODE);  // pulses regardless of the pressure input
    set(IN_DIGITAL_PRESSURE_A5, true);
    const uint64_t t0 = level_changes(OUT_FLUIDISER_TRUCK).at(0);
    ticks(500);
    set(IN_AIR_SWITCH_A1, false);  // the open valve stays open
    ticks(8000);
    const auto truck = level_changes(OUT_FLUIDISER_TRUCK);
    const auto trailer = level_changes(OUT_FLUIDISER_TRAILER);
    ASSERT_GE(truck.size(), 2u);
    EXPECT_EQ(truck[1] - t0, 1000u);
    ASSERT_GE(trailer.size(), 4u);
    EXPECT_EQ(trailer[0] - t0, 3000u);
    EXPECT_EQ(trailer[1] - t0, 4000u);
    EXPECT_EQ(trailer[2] - t0, 6000u);
    EXPECT_EQ(truck.size(), 2u) << "only the first pulse used the truck valve";

    // Ending a pulse closes the trailer valve first, then the truck valve.
    const auto &all = hal_double::output_writes();
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].tick == t0 + 1000 && all[i].channel == OUT_FLUIDISER_TRAILER) {
            EXPECT_EQ(all[i + 1].channel, OUT_FLUIDISER_TRUCK);
            EXPECT_EQ(all[i + 1].on, 0);
        }
    }
}

TEST_F(Machine, SensedPulsesWaitForThePressureInputToReadLow)
{
    set(IN_DIGITAL_PRESSURE_A5, true);
    reach(FSC_BLOWER_MODE);
    ticks(5000);
    EXPECT_TRUE(writes(OUT_FLUIDISER_TRUCK).empty());
    EXPECT_TRUE(writes(OUT_FLUIDISER_TRAILER).empty());
    EXPECT_EQ(hal_timer_expired(TMR_FLUID), 1);
    set(IN_DIGITAL_PRESSURE_A5, false);
    ticks(1);
    EXPECT_EQ(out(OUT_FLUIDISER_TRAILER), 1) << "air switch low: trailer valve";
    EXPECT_EQ(hal_timer_remaining_mS(TMR_FLUID), 2000u);
}

TEST_F(Machine, AModeChangeNeverCutsAPulseShort)
{
    set(IN_AIR_SWITCH_A1, true);
    reach(FSC_AUGER_MODE);
    const uint64_t t0 = level_changes(OUT_FLUIDISER_TRUCK).at(0);
    ticks(500);
    set(IN_FCV_START_A2, true);
    ticks(1);
    set(IN_FCV_START_A2, false);  // to auger mode 2: no pulses
    ticks(2);
    EXPECT_EQ(out(OUT_FLUIDISER_TRUCK), 1);
    ticks(10000);
    const auto truck = level_changes(OUT_FLUIDISER_TRUCK);
    ASSERT_EQ(truck.size(), 2u);
    EXPECT_EQ(truck[1] - t0, 1000u);
    EXPECT_TRUE(level_changes(OUT_FLUIDISER_TRAILER).empty());
}

TEST_F(Machine, ValvePulsesRepeatWithoutPausesWhileTestingSuppressesThem)
{
    enter_output_test_mode();
    const size_t before = hal_double::output_writes().size();
    reach(FSC_AUGER_MODE);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_FLUID), 2000u);
    ticks(1000);
    EXPECT_EQ(hal_timer_remaining_mS(TMR_FLUID), 2000u) << "a new pulse time, not a pause";
    EXPECT_TRUE(writes_since(before).empty());
}

}  // namespace
