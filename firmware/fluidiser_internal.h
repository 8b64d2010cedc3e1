// Shared between the files of the controller module; nothing outside the module uses it.
#pragma once

#include <cstdint>

#include "fluidiser.h"

enum fluidiser_state : uint8_t {
    FSC_POWER_OFF = 0,
    FSC_POWER_ON = 1,
    FSC_ESTOP_OVERRIDE = 2,
    FSC_POWER_UP_MODE_SELECT = 3,
    FSC_BLOWER_MODE = 4,
    FSC_HYDRAULIC_MODE = 5,
    FSC_AUGER_MODE = 6,
    FSC_AUGER_MODE2 = 7,
    FSC_ESTOP = 8,
};

enum ecu_states : uint8_t {
    FCV_OFF = 0,
    FCV_ACTIVE = 1,
};

enum fluidiser_modes : uint8_t {
    FDM_OFF = 0,
    FDM_SENSED = 1,
    FDM_NOT_SENSED = 2,
};

enum fan_states : uint8_t {
    FAN_OFF = 0,
    FAN_ACTIVE = 1,
};

static_assert(sizeof(fluidiser_state) == 1 && sizeof(ecu_states) == 1);
static_assert(sizeof(fluidiser_modes) == 1 && sizeof(fan_states) == 1);

// 1 while the bench-test output mode is in force: the controller's own output writes are skipped.
extern unsigned char testing;
// Green LED off-toggles, one every 300 ms.
extern uint32_t led_blink_count;
// Hydraulic delay in force, in milliseconds.
extern uint32_t hyd_delay_time;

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
