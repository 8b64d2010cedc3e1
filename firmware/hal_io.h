// HAL interface: the only part of the hardware abstraction layer the controller sees.
#pragma once

#include <cstdint>

// Output channels; pins and on-levels live in the HAL.
enum out_t : uint8_t {
    OUT_OCD = 0,
    OUT1_0 = 1,
    OUT1_1 = 2,
    OUT2_0 = 3,
    OUT2_1 = 4,
    OUT3_0 = 5,
    OUT3_1 = 6,
    OUT3_2 = 7,
    OUT3_3 = 8,
    OUT_4 = 9,
    OUT_5 = 10,
    OUT_20Amp = 11,
};

// Digital (filtered) inputs: 0 to 7 are analogue channels with thresholds, 8 is the PF4 pin.
enum din_t : uint8_t {
    DIN_A2 = 0,
    DIN_A3 = 1,
    DIN_A4 = 2,
    DIN_A5 = 3,
    DIN_ESTOP = 4,
    DIN_A9 = 5,
    DIN_B8 = 6,
    DIN_B6_PTO = 7,
    DIN_A1 = 8,
};

enum timer_mode_t : uint8_t {
    TIMER_MODE_AUTO_REPEAT = 0,
    TIMER_MODE_SINGLE = 1,
};

extern "C" {

void hal_init(void);
void hal_output_set(out_t channel, unsigned char on);
unsigned char hal_output_get(uint32_t channel);
void hal_green_led(unsigned char on);
void hal_adc_start(void);
void hal_eeprom_init(void);
void hal_eeprom_write(uint32_t *data, uint32_t address, uint32_t length);
void hal_eeprom_read(uint32_t *data, uint32_t address, uint32_t length);
void hal_timer_update(void);
void hal_timer_set(uint32_t channel, uint32_t time, timer_mode_t oneshot);
void hal_timer_restart(uint32_t channel);
unsigned char hal_timer_expired(uint32_t channel);
unsigned char hal_timer_event(uint32_t channel);
uint32_t hal_timer_remaining_mS(uint32_t channel);
unsigned char hal_get_input_changed(din_t channel);
unsigned char hal_get_input_high(din_t channel);
unsigned char hal_get_input_A1(void);
uint32_t hal_get_adc_input(uint32_t channel);
uint32_t hal_get_adc_other(uint32_t channel);
uint32_t hal_get_adc_diag(void);
uint32_t hal_get_adc_diag_output(uint32_t channel);
void hal_chart_start(uint32_t channel);
void hal_fan_chart_start(void);

// Entry points for the vector table, not for the controller.
void hal_adc_int_handler(void);
void hal_timer1_int_handler(void);

}  // extern "C"
