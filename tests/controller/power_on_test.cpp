#include <array>
#include <cstring>

#include "machine.h"

namespace {

using hal_double::OutputWrite;

struct Snapshot {
    std::vector<OutputWrite> writes;
    std::vector<uint32_t> charts;
    tAppState record;
    uint32_t blinks;
    uint32_t delay;
    unsigned char testing;
    std::array<uint32_t, 10> timers_ms;
};

bool same_writes(const std::vector<OutputWrite> &a, const std::vector<OutputWrite> &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].pass != b[i].pass || a[i].tick != b[i].tick || a[i].channel != b[i].channel ||
            a[i].on != b[i].on) {
            return false;
        }
    }
    return true;
}

class PowerOn : public Machine {
protected:
    // From power-on through the override, the auger modes, a stored delay and output-test mode
    // with charts: every controller variable gets a non-zero value on the way.
    static Snapshot scripted_run()
    {
        hal_double::set_eeprom_word(0, 600);
        boot();
        hal_double::set_adc_input(3, 777);
        set(IN_PTO_FAULT_B6, true);
        set(IN_ESTOP_A6, true);
        set(IN_BLOWER_STOP_BUTTON_A9, true);
        ticks(31 + 2501);  // into the override window
        set(IN_FCV_START_A2, true);
        ticks(3);  // override started, hydraulic mode
        set(IN_FCV_START_A2, false);
        ticks(2);  // auger mode, trailer valve pulses
        app_state.eeprom_new.hyd_delay = 1234;
        command(&tAppState::write_eeprom);
        ticks(4000);
        for (int i = 0; i < 40 && out(OUT_FLUIDISER_TRAILER) == 0; ++i) {
            refreshed_state();
        }
        EXPECT_EQ(out(OUT_FLUIDISER_TRAILER), 1);
        // Test mode, switching the open trailer valve off: charted only if it was charted last.
        app_state.output_test_mode = 1;
        for (uint32_t channel = 0; channel < 12; ++channel) {
            app_state.output[channel] = out(static_cast<output_names_t>(channel));
        }
        app_state.output[OUT_FLUIDISER_TRAILER] = 0;
        refreshed_state();
        app_state.output[OUT_FLUIDISER_TRAILER] = 1;
        refreshed_state();

        Snapshot s{};
        s.writes = hal_double::output_writes();
        s.charts = hal_double::charts_started();
        std::memcpy(&s.record, &app_state, sizeof app_state);
        s.blinks = led_blink_count;
        s.delay = hyd_delay_time;
        s.testing = controller_testing_flag;
        for (uint32_t slot = 0; slot < 10; ++slot) {
            s.timers_ms[slot] = hal_timer_remaining_mS(slot);
        }
        return s;
    }
};

TEST_F(PowerOn, ARunAfterAMidRunPowerOnEqualsAFreshRun)
{
    const Snapshot fresh = scripted_run();
    ASSERT_EQ(fresh.testing, 1);
    ASSERT_EQ(fresh.charts, std::vector<uint32_t>{OUT_FLUIDISER_TRAILER});
    // Along the way: OUT_OCD is left to the record, and slots 8 and 9 are never used.
    for (const OutputWrite &w : fresh.writes) {
        EXPECT_NE(w.channel, uint32_t{OUT_OCD});
    }
    EXPECT_EQ(fresh.timers_ms[8], 0u);
    EXPECT_EQ(fresh.timers_ms[9], 0u);

    set(IN_ESTOP_A6, false);  // leave it somewhere else entirely
    ticks(3000);

    const Snapshot again = scripted_run();
    EXPECT_TRUE(same_writes(fresh.writes, again.writes));
    EXPECT_EQ(fresh.charts, again.charts);
    EXPECT_EQ(std::memcmp(&fresh.record, &again.record, sizeof(tAppState)), 0);
    EXPECT_EQ(fresh.blinks, again.blinks);
    EXPECT_EQ(fresh.delay, again.delay);
    EXPECT_EQ(fresh.testing, again.testing);
    EXPECT_EQ(fresh.timers_ms, again.timers_ms);
}

TEST_F(PowerOn, StartsFromZeroedRecordAndThreadsAfterARun)
{
    reach(FSC_AUGER_MODE);
    enter_output_test_mode();
    boot();
    tAppState zero{};
    zero.eeprom.hyd_delay = 0;
    EXPECT_EQ(std::memcmp(&app_state, &zero, sizeof zero), 0);
    EXPECT_EQ(controller_testing_flag, 0);
    EXPECT_EQ(led_blink_count, 0u);
    for (uint32_t slot = 0; slot < 10; ++slot) {
        const bool armed_at_start_up = slot == TMR_LED || slot == TMR_START;
        EXPECT_EQ(hal_timer_expired(slot), armed_at_start_up ? 0 : 1) << slot;
    }
}

}  // namespace
