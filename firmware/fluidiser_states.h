// The operating states and the commands the main loop passes to the threads.
#pragma once

#include <cstdint>

// Supplies the values the main loop switches on. Their order matters: with no override running, a
// low E-stop input forces FSC_ESTOP only from values above FSC_ESTOP_OVERRIDE, so a new state's
// number decides whether that rule applies.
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
