// Fixture for running the real controller on the HAL double: every test starts from power-on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controller_globals.h"
#include "fluidiser.h"
#include "fluidiser_states.h"
#include "hal_double.h"

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_double::set_eeprom_open_fails(false);
        hal_double::set_eeprom_word(0, 0);
        boot();
    }

    static void boot() { hal_double::power_on(); }

    static void set(input_names_t input, bool high)
    {
        hal_double::set_input(static_cast<din_t>(input), high);
    }

    static void ticks(uint64_t count) { hal_double::run_ticks(count); }
    static void passes(uint64_t count) { hal_double::run_passes(count); }

    static unsigned char out(output_names_t channel) { return hal_double::output(channel); }

    static std::vector<hal_double::OutputWrite> writes(output_names_t channel)
    {
        return hal_double::writes_of(channel);
    }

    // Every output write from the given index of the write log on.
    static std::vector<hal_double::OutputWrite> writes_since(size_t first)
    {
        const auto &all = hal_double::output_writes();
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }

    static uint64_t tick_now() { return hal_double::ticks(); }

    // Runs tick by tick up to the next record refresh and returns the state it reported.
    static uint32_t refreshed_state()
    {
        for (int i = 0; i < 400; ++i) {
            const uint32_t before = hal_double::green_led_writes();
            ticks(1);
            if (hal_double::green_led_writes() != before && hal_double::green_led()) {
                return app_state.fsc_state;
            }
        }
        ADD_FAILURE() << "no record refresh within 400 ticks";
        return 0xFF;
    }

    // Refreshes until more than five blinks are counted, as a restart needs.
    static void refresh_past_five_blinks()
    {
        for (int i = 0; i < 20 && led_blink_count <= 5; ++i) {
            refreshed_state();
        }
        ASSERT_GT(led_blink_count, 5u);
    }

    // PTO and E-stop inputs high, blower stop released; start timer runs out: in FSC_POWER_ON,
    // its entry done.
    static void power_up()
    {
        set(IN_PTO_FAULT_B6, true);
        set(IN_ESTOP_A6, true);
        set(IN_BLOWER_STOP_BUTTON_A9, true);
        ticks(31);
        EXPECT_EQ(hal_timer_remaining_mS(TMR_START), 5000u);
    }

    // From power-on into blower or hydraulic mode, its entry pass done.
    static void run_mode(bool blower)
    {
        set(IN_NOT_BLOWER_MODE_SWITCH_A4, blower);
        power_up();
        set(IN_FCV_START_A2, true);
        ticks(3);  // mode select, then the mode's entry
    }

    // From hydraulic mode into auger mode, its entry pass done.
    static void auger_mode()
    {
        run_mode(false);
        set(IN_FCV_START_A2, false);
        ticks(2);
    }

    // Into the E-stop override window, its entry pass done.
    static void override_window()
    {
        power_up();
        ticks(2500);
    }

    // From auger mode into auger mode 2, its entry pass done.
    static void auger_mode2()
    {
        auger_mode();
        set(IN_FCV_START_A2, true);
        ticks(1);
        set(IN_FCV_START_A2, false);
        ticks(2);
    }

    // Into the given state by its inputs, its entry pass done (mode select lasts one pass and
    // is not offered).
    static void reach(uint32_t state)
    {
        switch (state) {
        case FSC_POWER_OFF: break;
        case FSC_POWER_ON: power_up(); break;
        case FSC_ESTOP_OVERRIDE: override_window(); break;
        case FSC_BLOWER_MODE: run_mode(true); break;
        case FSC_HYDRAULIC_MODE: run_mode(false); break;
        case FSC_AUGER_MODE: auger_mode(); break;
        case FSC_AUGER_MODE2: auger_mode2(); break;
        case FSC_ESTOP:
            run_mode(false);
            set(IN_ESTOP_A6, false);
            ticks(2);
            break;
        default: ADD_FAILURE() << "cannot reach " << state;
        }
    }

    // The engineer enters output-test mode keeping every output as it is; in force from the
    // refresh this runs to.
    static void enter_output_test_mode()
    {
        for (uint32_t channel = OUT_OCD; channel <= OUT_20Amp; ++channel) {
            app_state.output[channel] = hal_double::output(channel);
        }
        app_state.output_test_mode = 1;
        refreshed_state();
    }

    // A bench command written through the probe, carried out at the next refresh.
    template <typename Member>
    static void command(Member tAppState::*member)
    {
        app_state.*member = 1;
    }
};

inline const char *state_name(uint32_t s)
{
    static const char *const names[] = {"POWER_OFF", "POWER_ON",       "ESTOP_OVERRIDE",
                                        "MODE_SELECT", "BLOWER",       "HYDRAULIC",
                                        "AUGER",     "AUGER2",         "ESTOP"};
    return s < 9 ? names[s] : "?";
}
