// The controller's entry point: start-up, the foreground loop and the operating state machine.
#include "fluidiser_internal.h"

// Each pass of the endless loop updates the timers, lets the PTO and E-stop inputs override the
// state, dispatches one state, then hands the commands it left to the ECU, fan and valve threads.
// A state chosen during a pass is dispatched on the next one, after the overriding rules. Commands
// persist between passes, so states set them only on entry. The monitoring record is refreshed
// last and may replace the chosen state.
unsigned char testing;
uint32_t led_blink_count;
uint32_t hyd_delay_time;

namespace {

constexpr uint32_t led_ticks = 75;                // 150 ms heartbeat phase
constexpr uint32_t start_ticks = 30;              // 60 ms with the PTO input high
constexpr uint32_t power_on_ticks = 2500;         // 5 s to see the FCV start input
constexpr uint32_t override_window_ticks = 2500;  // 5 s to start an E-stop override
constexpr uint32_t override_blink_ticks = 400;
constexpr uint32_t no_delay_ticks = 5;            // 10 ms
constexpr uint32_t max_hyd_delay_ms = 2000;

// Every output the controller drives, in the order the power-off entry switches them off.
constexpr output_names_t power_off_outputs[] = {
    OUT_HYD_PTO,   OUT_BLOWER_B2, OUT_FLUIDISER_TRAILER,      OUT_FLUIDISER_TRUCK,
    OUT_ECU_NPN,   OUT_FCV_B9,    OUT_ESTOP_LAMP,             OUT_ESTOP_CIRCUIT,
    OUT_ECU_PNP,   OUT_HOURMETER_NPN_NOT_USED, OUT_FAN,
};

// A delay below one tick still arms the slot, so the PTO comes on at the first tick.
uint32_t hyd_pto_ticks()
{
    if (input_high(IN_PTO_NO_DELAY_B8) == 0) {
        return no_delay_ticks;
    }
    const uint32_t ticks = hyd_delay_time / 2;
    // Odd milliseconds are dropped: 501 gives 250 ticks. A count of 0 would act like timer_stop
    // and raise no event, so blower mode would not switch the PTO on.
    return (ticks == 0) ? 1 : ticks;
}

// Entry of the hydraulic, auger and E-stop states.
void blower_off_pto_on()
{
    gated_output_set(OUT_BLOWER_B2, 0);
    gated_output_set(OUT_HYD_PTO, 1);
}

}  // namespace

void gated_output_set(output_names_t channel, unsigned char on)
{
    if (testing != 1) {
        hal_output_set(static_cast<out_t>(channel), on);
    }
}

int main(void)
{
    hal_init();
    hal_eeprom_init();
    hal_adc_start();
    timer_start_repeat(TMR_LED, led_ticks);

    hal_eeprom_read(&hyd_delay_time, 0, 4);
    // A stored value above the limit, such as one with every bit set, becomes 2000 ms, or 1000
    // ticks.
    if (hyd_delay_time > max_hyd_delay_ms) {
        hyd_delay_time = max_hyd_delay_ms;
    }
    app_state.eeprom.hyd_delay = hyd_delay_time;
    app_state.eeprom_new.hyd_delay = hyd_delay_time;
    app_state.restart = 0;
    app_state.output_test_mode = 0;

    gated_output_set(OUT_ESTOP_CIRCUIT, 1);
    timer_start_single(TMR_START, start_ticks);

    // Equal starting values mean the first pass is no transition: the power-off entry is skipped
    // and the E-stop circuit output set above stays on.
    int current_state = FSC_POWER_OFF;
    int last_fluidiser_state = FSC_POWER_OFF;
    ecu_states fcv_ecu_state = FCV_OFF;
    fan_states fan_state = FAN_OFF;
    fluidiser_modes fluidiser_mode = FDM_OFF;
    int green_led = 0;

    for (;;) {
        hal_timer_update();

        // Overriding rules. With the PTO low the override event is left pending;
        // an override's run-out forces the E-stop state whatever the E-stop input reads.
        if (input_high(IN_PTO_FAULT_B6) == 0) {
            current_state = FSC_POWER_OFF;
        } else if (timer_event(TMR_ESTOP_OVERRIDE) ||
                   (timer_expired(TMR_ESTOP_OVERRIDE) && current_state > FSC_ESTOP_OVERRIDE &&
                    input_high(IN_ESTOP_A6) == 0)) {
            // With no override running, a low E-stop input counts only in states 3 to 8. It is
            // ignored in FSC_POWER_ON and FSC_ESTOP_OVERRIDE, which leaves time to start an
            // override.
            current_state = FSC_ESTOP;
        }

        const bool restart_entry =
            restart_entry_due == RESTART_ENTRY_ANY_STATE ||
            (restart_entry_due == RESTART_ENTRY_POWER_OFF && current_state == FSC_POWER_OFF);
        restart_entry_due = RESTART_ENTRY_NONE;
        const int transistioned =
            (current_state != last_fluidiser_state || restart_entry) ? 1 : 0;
        // Recorded before the switch, so a state change made later in this pass shows as a
        // transition on the next.
        last_fluidiser_state = current_state;

        switch (current_state) {
        case FSC_POWER_OFF:
            if (transistioned == 1) {
                for (const output_names_t channel : power_off_outputs) {
                    gated_output_set(channel, 0);
                }
                // The loop above has already switched the lamp off; this call also stops the flash
                // and override timers, so an override ends with power-off.
                estop_lamp_off();
                fcv_ecu_state = FCV_OFF;
                fan_state = FAN_OFF;
                fluidiser_mode = FDM_OFF;
            }
            if (input_high(IN_PTO_FAULT_B6) == 1 && transistioned == 0) {
                gated_output_set(OUT_ESTOP_CIRCUIT, 1);
                if (timer_expired(TMR_START)) {
                    current_state = FSC_POWER_ON;
                }
            } else {
                // Restarted on entry and on each pass with the input low, so the 30 ticks must
                // pass without a low reading.
                timer_start_single(TMR_START, start_ticks);
            }
            break;

        case FSC_POWER_ON:
            if (transistioned == 1) {
                timer_start_single(TMR_START, power_on_ticks);
            }
            if (input_high(IN_FCV_START_A2) == 1) {
                current_state = FSC_POWER_UP_MODE_SELECT;
                break;
            }
            if (input_high(IN_ESTOP_A6) == 0) {
                estop_lamp_on();
            } else {
                estop_lamp_off();
            }
            if (timer_event(TMR_START)) {
                current_state = FSC_ESTOP_OVERRIDE;
            }
            break;

        case FSC_ESTOP_OVERRIDE:
            if (transistioned == 1) {
                timer_start_single(TMR_START, override_window_ticks);
                estop_lamp_blink_once(override_blink_ticks);
            }
            if (input_rose(IN_FCV_START_A2)) {
                // The override timer must be running before the state rises above
                // FSC_ESTOP_OVERRIDE; otherwise a low E-stop input would force FSC_ESTOP on the
                // next pass.
                estop_lamp_override();
                current_state = FSC_POWER_UP_MODE_SELECT;
            } else if (timer_expired(TMR_START)) {
                current_state = FSC_ESTOP;
            }
            break;

        case FSC_POWER_UP_MODE_SELECT:
            current_state = (input_high(IN_NOT_BLOWER_MODE_SWITCH_A4) == 1) ? FSC_BLOWER_MODE
                                                                           : FSC_HYDRAULIC_MODE;
            break;

        case FSC_BLOWER_MODE:
            if (transistioned == 1) {
                gated_output_set(OUT_BLOWER_B2, 1);
                // The PTO follows the blower after this delay. Entry does not switch the PTO off,
                // so one already on stays on.
                timer_start_single(TMR_HYD_PTO, hyd_pto_ticks());
                input_clear_change(IN_BLOWER_STOP_BUTTON_A9);
                fcv_ecu_state = FCV_ACTIVE;
                fan_state = FAN_ACTIVE;
                fluidiser_mode = FDM_SENSED;
            }
            if (timer_event(TMR_HYD_PTO)) {
                gated_output_set(OUT_HYD_PTO, 1);
            }
            // The selector is read only when the blower stop did not fall.
            if (input_fell(IN_BLOWER_STOP_BUTTON_A9) ||
                input_high(IN_NOT_BLOWER_MODE_SWITCH_A4) == 0) {
                current_state = FSC_HYDRAULIC_MODE;
            }
            break;

        case FSC_HYDRAULIC_MODE:
            if (transistioned == 1) {
                blower_off_pto_on();
                input_clear_change(IN_FCV_START_A2);
                fcv_ecu_state = FCV_OFF;
                fan_state = FAN_OFF;
                fluidiser_mode = FDM_OFF;
            }
            // The blower stop's change flag is left pending here on purpose.
            if (input_fell(IN_FCV_START_A2) && input_high(IN_BLOWER_STOP_BUTTON_A9) == 1) {
                // A start fall while the stop input is low is used up without effect; auger mode
                // then needs a new one.
                current_state = FSC_AUGER_MODE;
            }
            break;

        case FSC_AUGER_MODE:
        case FSC_AUGER_MODE2: {
            const bool pulsed = (current_state == FSC_AUGER_MODE);
            if (transistioned == 1) {
                blower_off_pto_on();
                input_clear_change(IN_FCV_START_A2);
                // Hydraulic mode leaves this flag pending; uncleared, a stop fall from there could
                // end auger mode on its first pass.
                input_clear_change(IN_BLOWER_STOP_BUTTON_A9);
                fcv_ecu_state = FCV_ACTIVE;
                fan_state = FAN_ACTIVE;
                // This is the only difference between the two auger states: FSC_AUGER_MODE2 starts
                // no valve pulses, though one already begun still runs out its 2 s.
                fluidiser_mode = pulsed ? FDM_NOT_SENSED : FDM_OFF;
            }
            if (input_fell(IN_FCV_START_A2)) {
                current_state = pulsed ? FSC_AUGER_MODE2 : FSC_AUGER_MODE;
            }
            if (input_fell(IN_BLOWER_STOP_BUTTON_A9)) {
                // Tested after the start input, so the stop button wins when both fell since the
                // previous pass.
                current_state = FSC_HYDRAULIC_MODE;
            }
            break;
        }

        case FSC_ESTOP:
            if (transistioned == 1) {
                blower_off_pto_on();
                fcv_ecu_state = FCV_OFF;
                fan_state = FAN_OFF;
                fluidiser_mode = FDM_OFF;
            }
            // Neither branch leaves the state: a released E-stop only turns the steady lamp into a
            // flash. Both calls also stop the override timer.
            if (input_high(IN_ESTOP_A6) == 0) {
                estop_lamp_on();
            } else {
                estop_lamp_triggered_and_clear();
            }
            break;

        default:
            break;
        }

        fcv_ecu_thread(fcv_ecu_state);
        fan_thread(fan_state);
        fluidiser_thread(fluidiser_mode);
        estop_lamp_thread();

        if (timer_event(TMR_LED)) {
            if (green_led == 1) {
                hal_green_led(0);
                ++led_blink_count;
                green_led = 0;
            } else {
                // Reached on every second LED event, so every 300 ms. The returned state must
                // still pass the PTO and E-stop rules before it is dispatched.
                current_state = update_app_state(static_cast<fluidiser_state>(current_state));
                hal_green_led(1);
                green_led = 1;
            }
        }
    }
}
