// Cooperative threads for the ECU/FCV outputs, the cooling fan and the fluidiser valves.
// Each keeps its progress only in its timer slot and in the output levels it last commanded.
#include "fluidiser_internal.h"

namespace {

constexpr uint32_t ecu_delay_ticks = 3000;    // 6 s from FCV on to both ECU lines on
constexpr uint32_t fan_holdoff_ticks = 2500;  // 5 s between fan changes
constexpr uint32_t valve_pulse_ticks = 1000;  // 2 s open
constexpr uint32_t valve_pause_ticks = 2000;  // 4 s both closed

}  // namespace

void fcv_ecu_thread(ecu_states fcv_ecu_state)
{
    switch (fcv_ecu_state) {
    case FCV_OFF:
        gated_output_set(OUT_FCV_B9, 0);
        gated_output_set(OUT_ECU_NPN, 0);
        gated_output_set(OUT_ECU_PNP, 0);
        // Also drops a pending event, so a cut-short delay never reports its end.
        timer_stop(TMR_ECU);
        break;

    case FCV_ACTIVE:
        gated_output_set(OUT_FCV_B9, 1);
        if (timer_event(TMR_ECU)) {
            gated_output_set(OUT_ECU_PNP, 1);
            gated_output_set(OUT_ECU_NPN, 1);
            break;
        }
        if (!timer_expired(TMR_ECU)) {
            break;
        }
        // Held, never pulsed: a fresh delay only when one of the ECU lines reads off.
        if (output_is_on(OUT_ECU_PNP) == 1 && output_is_on(OUT_ECU_NPN) == 1) {
            break;
        }
        timer_start_single(TMR_ECU, ecu_delay_ticks);
        break;

    default:
        break;
    }
}

void fan_thread(fan_states fan_state)
{
    if (!timer_expired(TMR_FAN)) {
        return;
    }
    const unsigned char fan_on = output_is_on(OUT_FAN);
    unsigned char wanted = 0;
    if (fan_state == FAN_ACTIVE) {
        // The thermostat input reads low while the machine needs cooling.
        const unsigned char thermostat_high = (input_high(IN_THERMOSTAT_A3) == 0) ? 1 : 0;
        wanted = thermostat_high;
    }
    if (wanted == fan_on) {
        return;
    }
    gated_output_set(OUT_FAN, wanted);
    timer_start_single(TMR_FAN, fan_holdoff_ticks);
}

void fluidiser_thread(fluidiser_modes fluidiser_mode)
{
    if (!timer_expired(TMR_FLUID)) {
        return;
    }
    if (output_is_on(OUT_FLUIDISER_TRUCK) == 1 || output_is_on(OUT_FLUIDISER_TRAILER) == 1) {
        // A pulse is over whatever the mode is now.
        timer_start_single(TMR_FLUID, valve_pause_ticks);
        gated_output_set(OUT_FLUIDISER_TRAILER, 0);
        gated_output_set(OUT_FLUIDISER_TRUCK, 0);
        return;
    }
    bool start_pulse = false;
    switch (fluidiser_mode) {
    case FDM_NOT_SENSED:
        start_pulse = true;
        break;
    case FDM_SENSED:
        start_pulse = (input_high(IN_DIGITAL_PRESSURE_A5) == 0);
        break;
    default:
        break;
    }
    if (!start_pulse) {
        return;
    }
    timer_start_single(TMR_FLUID, valve_pulse_ticks);
    if (input_high(IN_AIR_SWITCH_A1) == 1) {
        gated_output_set(OUT_FLUIDISER_TRUCK, 1);
    } else {
        gated_output_set(OUT_FLUIDISER_TRAILER, 1);
    }
}
