// The monitoring record: mirrors, bench-test commands, output-test mode and the stored delay.
#include "fluidiser_internal.h"

tAppState app_state;
restart_entry_t restart_entry_due;

namespace {

constexpr uint32_t restart_after_blinks = 5;  // a restart waits until more than 1.5 s of blinks
constexpr uint32_t last_chart_output = 8;     // outputs 1 to 8 sit on the current multiplexer

uint32_t last_diag_chart_channel;

unsigned char as_flag(uint8_t member) { return (member != 0) ? 1 : 0; }

void refresh_mirrors(fluidiser_state current_fluidiser_state)
{
    app_state.blink_count = led_blink_count / 3;
    app_state.estop_override_timer = hal_timer_remaining_mS(TMR_ESTOP_OVERRIDE);
    app_state.fsc_state = current_fluidiser_state;

    app_state.V_A2 = hal_get_adc_input(0);
    app_state.V_A3 = hal_get_adc_input(1);
    app_state.V_A4 = hal_get_adc_input(2);
    app_state.V_A5 = hal_get_adc_input(3);
    app_state.V_estop = hal_get_adc_input(4);
    app_state.V_A9 = hal_get_adc_input(5);
    app_state.V_B8 = hal_get_adc_input(6);
    app_state.V_in_pto = hal_get_adc_input(7);

    app_state.input_A1 = hal_get_input_high(DIN_A1);
    app_state.input_A2 = hal_get_input_high(DIN_A2);
    app_state.input_A3 = hal_get_input_high(DIN_A3);
    app_state.input_A4 = hal_get_input_high(DIN_A4);
    app_state.input_A5 = hal_get_input_high(DIN_A5);
    app_state.input_A6_EStop = hal_get_input_high(DIN_ESTOP);
    app_state.input_A9 = hal_get_input_high(DIN_A9);
    app_state.input_B6 = hal_get_input_high(DIN_B6_PTO);
    app_state.input_B8 = hal_get_input_high(DIN_B8);

    for (uint32_t channel = 1; channel <= last_chart_output; ++channel) {
        app_state.diag_output[channel] = hal_get_adc_diag_output(channel);
    }
}

// Bench test: drive outputs 1 to 11 from the record and chart what was switched.
void apply_test_outputs()
{
    for (uint32_t channel = OUT1_0; channel <= OUT_20Amp; ++channel) {
        const unsigned char b = as_flag(app_state.output[channel]);
        if (b == hal_output_get(channel)) {
            continue;
        }
        hal_output_set(static_cast<out_t>(channel), b);
        if (channel <= last_chart_output) {
            // A switch-off is charted only on the output charted last.
            if (b == 1 || channel == last_diag_chart_channel) {
                last_diag_chart_channel = channel;
                app_state.diag_chart_channel = channel;
                hal_chart_start(channel);
            }
        } else if (channel == OUT_20Amp) {
            hal_fan_chart_start();
        }
    }
}

}  // namespace

fluidiser_state update_app_state(fluidiser_state current_fluidiser_state)
{
    fluidiser_state next_fluidiser_state = current_fluidiser_state;
    bool restarted = false;
    bool left_test_mode = false;

    if (app_state.output_test_mode != 0 && testing != 1) {
        testing = 1;
        app_state.restart = 0;
        led_blink_count = 0;
    }
    if (app_state.restart != 0 && led_blink_count > restart_after_blinks) {
        next_fluidiser_state = FSC_POWER_OFF;
        restarted = true;
        left_test_mode = testing == 1;
        testing = 0;
        app_state.output_test_mode = 0;
        app_state.restart = 0;
        led_blink_count = 0;
        app_state.blink_count = 0;
        app_state.eeprom.hyd_delay = hyd_delay_time;
        app_state.eeprom_new.hyd_delay = hyd_delay_time;
    }
    if (app_state.test_estop_override != 0) {
        app_state.test_estop_override = 0;
        estop_lamp_override();
        next_fluidiser_state = FSC_POWER_UP_MODE_SELECT;
    }
    if (app_state.test_blower_mode != 0) {
        app_state.test_blower_mode = 0;
        next_fluidiser_state = FSC_BLOWER_MODE;
    }
    if (app_state.test_hydraulic_mode != 0) {
        app_state.test_hydraulic_mode = 0;
        next_fluidiser_state = FSC_HYDRAULIC_MODE;
    }
    if (app_state.test_auger_mode != 0) {
        app_state.test_auger_mode = 0;
        next_fluidiser_state =
            (current_fluidiser_state == FSC_AUGER_MODE) ? FSC_AUGER_MODE2 : FSC_AUGER_MODE;
    }
    if (app_state.test_estop_mode != 0) {
        app_state.test_estop_mode = 0;
        next_fluidiser_state = FSC_ESTOP;
    }
    if (app_state.write_eeprom != 0) {
        app_state.write_eeprom = 0;
        app_state.eeprom.hyd_delay = app_state.eeprom_new.hyd_delay;
        hyd_delay_time = app_state.eeprom_new.hyd_delay;
        hal_eeprom_write(&hyd_delay_time, 0, 4);
    }

    // Every later command names another state, so the restart decides exactly when the result
    // is still power-off. After output-test mode the bench's levels must go whichever state the
    // machine goes on in, even one it was in already (the command's, or the one the PTO or
    // E-stop rule puts back).
    restart_entry_due = RESTART_ENTRY_NONE;
    if (restarted && left_test_mode) {
        restart_entry_due = RESTART_ENTRY_ANY_STATE;
    } else if (restarted && next_fluidiser_state == FSC_POWER_OFF) {
        restart_entry_due = RESTART_ENTRY_POWER_OFF;
    }

    refresh_mirrors(current_fluidiser_state);

    const unsigned char ocd = as_flag(app_state.output[OUT_OCD]);
    if (ocd != hal_output_get(OUT_OCD)) {
        hal_output_set(OUT_OCD, ocd);
    }

    if (app_state.output_test_mode == 0) {
        for (uint32_t channel = OUT1_0; channel <= OUT_20Amp; ++channel) {
            app_state.output[channel] = hal_output_get(channel);
        }
    } else {
        apply_test_outputs();
    }
    for (uint32_t channel = OUT1_0; channel <= OUT_20Amp; ++channel) {
        app_state.output_led[channel] = hal_output_get(channel);
    }
    return next_fluidiser_state;
}
