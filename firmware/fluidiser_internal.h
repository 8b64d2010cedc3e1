// Shared between the files of the controller module; nothing outside the module uses it.
#pragma once

#include <cstdint>

#include "fluidiser.h"
#include "fluidiser_states.h"

// 1 while the bench-test output mode is in force: the controller's own output writes are skipped.
extern unsigned char testing;
// Green LED off-toggles, one every 300 ms.
extern uint32_t led_blink_count;
// Hydraulic delay in force, in milliseconds.
extern uint32_t hyd_delay_time;
// Set by a refresh that carried out a restart, cleared by the next pass: that pass runs the
// entry actions even if the state it dispatches is the one dispatched before, so nothing stays
// switched on from output-test mode. A restart that decided the refresh's result asks for the
// power-off entry only; one that ended output-test mode, for the entry of whatever state the
// overriding rules leave (a command of the same refresh may have beaten it).
enum restart_entry_t : uint8_t {
    RESTART_ENTRY_NONE = 0,
    RESTART_ENTRY_POWER_OFF = 1,
    RESTART_ENTRY_ANY_STATE = 2,
};
extern restart_entry_t restart_entry_due;

// The one way the controller's own logic drives an output: skipped while testing is 1.
void gated_output_set(output_names_t channel, unsigned char on);

void fcv_ecu_thread(ecu_states fcv_ecu_state);
void fan_thread(fan_states fan_state);
void fluidiser_thread(fluidiser_modes fluidiser_mode);

void estop_lamp_on(void);
void estop_lamp_off(void);
void estop_lamp_blink_once(uint32_t time);
void estop_lamp_triggered_and_clear(void);
void estop_lamp_override(void);
void estop_lamp_thread(void);

fluidiser_state update_app_state(fluidiser_state current_fluidiser_state);
