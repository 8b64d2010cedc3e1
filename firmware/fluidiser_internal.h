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
// Set by a refresh whose result a restart decided, cleared by the next pass: that pass runs
// the power-off entry even if the machine was powered off already, so nothing stays switched
// on from output-test mode.
extern unsigned char restart_entry_due;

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
