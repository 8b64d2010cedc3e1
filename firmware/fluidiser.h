// Fluidiser controller: channel and timer names, and the monitoring record read and written
// by the engineer through the debug probe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal_io.h"

// Software-timer slots owned by the controller; slots 8 and 9 are never used.
enum timers_t : uint8_t {
    TMR_LED = 0,
    TMR_HYD_PTO = 1,
    TMR_START = 2,
    TMR_FLUID = 3,
    TMR_FAN = 4,
    TMR_ECU = 5,
    TMR_ESTOP_OVERRIDE = 6,
    TMR_ESTOP_LAMP = 7,
};
typedef timers_t timer_names_t;

enum input_channels : uint8_t {
    IN_FCV_START_A2 = DIN_A2,
    IN_THERMOSTAT_A3 = DIN_A3,
    IN_NOT_BLOWER_MODE_SWITCH_A4 = DIN_A4,
    IN_DIGITAL_PRESSURE_A5 = DIN_A5,
    IN_ESTOP_A6 = DIN_ESTOP,
    IN_BLOWER_STOP_BUTTON_A9 = DIN_A9,
    IN_PTO_NO_DELAY_B8 = DIN_B8,
    IN_PTO_FAULT_B6 = DIN_B6_PTO,
    IN_AIR_SWITCH_A1 = DIN_A1,
};
typedef input_channels input_names_t;

// Channel 0 (OUT_OCD) has no controller name: only the monitoring record drives it.
enum output_channels : uint8_t {
    OUT_FLUIDISER_TRUCK = OUT1_0,
    OUT_FCV_B9 = OUT1_1,
    OUT_FLUIDISER_TRAILER = OUT2_0,
    OUT_ESTOP_LAMP = OUT2_1,
    OUT_HYD_PTO = OUT3_0,
    OUT_BLOWER_B2 = OUT3_1,
    OUT_ESTOP_CIRCUIT = OUT3_2,
    OUT_ECU_PNP = OUT3_3,
    OUT_ECU_NPN = OUT_4,
    OUT_HOURMETER_NPN_NOT_USED = OUT_5,
    OUT_FAN = OUT_20Amp,
};
typedef output_channels output_names_t;

// The one stored setting, as it sits at EEPROM byte address 0.
struct tSettings {
    uint32_t hyd_delay;  // ms
};

// Monitoring and bench-test record. The probe tool relies on this exact layout.
struct tAppState {
    uint8_t restart;
    uint8_t output_test_mode;
    uint8_t test_estop_override;
    uint8_t test_blower_mode;
    uint8_t test_hydraulic_mode;
    uint8_t test_auger_mode;
    uint8_t test_estop_mode;
    uint8_t write_eeprom;
    uint8_t output[12];      // indexed by out_t
    uint8_t output_led[12];  // indexed by out_t
    uint8_t input_A1;
    uint8_t input_A2;
    uint8_t input_A3;
    uint8_t input_A4;
    uint8_t input_A5;
    uint8_t input_A6_EStop;
    uint8_t input_A9;
    uint8_t input_B6;
    uint8_t input_B8;
    uint32_t blink_count;
    uint32_t estop_override_timer;  // ms
    uint32_t diag_output[9];
    uint32_t diag_mux_channel;
    uint32_t diag_chart_channel;
    uint32_t fan_I;
    uint32_t fan_V;
    uint32_t i_diag_B7;
    uint32_t V_A2;
    uint32_t V_A3;
    uint32_t V_A4;
    uint32_t V_A5;
    uint32_t V_estop;
    uint32_t V_A9;
    uint32_t V_B8;
    uint32_t V_in_pto;
    uint32_t fsc_state;
    tSettings eeprom;
    tSettings eeprom_new;
};

extern tAppState app_state;

// Small access helpers: the idioms through which the controller reaches the HAL.

inline unsigned char input_high(input_names_t channel)
{
    return hal_get_input_high(static_cast<din_t>(channel));
}

// Edge tests consume the input's change flag; the level is read only after a change.
inline bool input_rose(input_names_t channel)
{
    return hal_get_input_changed(static_cast<din_t>(channel)) == 1 && input_high(channel) == 1;
}

inline bool input_fell(input_names_t channel)
{
    return hal_get_input_changed(static_cast<din_t>(channel)) == 1 && input_high(channel) == 0;
}

// Forgets a change that happened before now.
inline void input_clear_change(input_names_t channel)
{
    (void)hal_get_input_changed(static_cast<din_t>(channel));
}

inline void timer_start_single(timer_names_t slot, uint32_t ticks)
{
    hal_timer_set(slot, ticks, TIMER_MODE_SINGLE);
}

inline void timer_start_repeat(timer_names_t slot, uint32_t ticks)
{
    hal_timer_set(slot, ticks, TIMER_MODE_AUTO_REPEAT);
}

// Stopped: reads as expired and raises no event.
inline void timer_stop(timer_names_t slot) { hal_timer_set(slot, 0, TIMER_MODE_SINGLE); }

inline bool timer_expired(timer_names_t slot) { return hal_timer_expired(slot) == 1; }

inline bool timer_event(timer_names_t slot) { return hal_timer_event(slot) == 1; }

inline unsigned char output_is_on(output_names_t channel) { return hal_output_get(channel); }

static_assert(sizeof(timers_t) == 1 && sizeof(input_channels) == 1 && sizeof(output_channels) == 1);
static_assert(sizeof(tSettings) == 4);
static_assert(offsetof(tAppState, restart) == 0);
static_assert(offsetof(tAppState, write_eeprom) == 7);
static_assert(offsetof(tAppState, output) == 8);
static_assert(offsetof(tAppState, output_led) == 20);
static_assert(offsetof(tAppState, input_A1) == 32);
static_assert(offsetof(tAppState, input_B8) == 40);
static_assert(offsetof(tAppState, blink_count) == 44);
static_assert(offsetof(tAppState, estop_override_timer) == 48);
static_assert(offsetof(tAppState, diag_output) == 52);
static_assert(offsetof(tAppState, diag_mux_channel) == 88);
static_assert(offsetof(tAppState, diag_chart_channel) == 92);
static_assert(offsetof(tAppState, fan_I) == 96);
static_assert(offsetof(tAppState, i_diag_B7) == 104);
static_assert(offsetof(tAppState, V_A2) == 108);
static_assert(offsetof(tAppState, V_in_pto) == 136);
static_assert(offsetof(tAppState, fsc_state) == 140);
static_assert(offsetof(tAppState, eeprom) == 144);
static_assert(offsetof(tAppState, eeprom_new) == 148);
static_assert(sizeof(tAppState) == 152);
