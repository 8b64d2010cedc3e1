// Shared between the files of the HAL module; not part of the interface the controller sees.
#pragma once

#include <cstdint>

// Ticks counted by the timer-1 interrupt since the last hal_timer_update().
extern volatile uint32_t basic_timer_tick;

// hal_init's part for the software timers: every slot stopped, no event pending.
void hal_timers_init(void);

// ---- Hardware side of the HAL (outputs, inputs, diagnostics, set-up) ----------------------

// PA0, the LED lit from the timer-1 tick until that tick's conversions are complete.
void hal_other_led(unsigned char on);

// Selects a diagnostic channel on the current-sense multiplexer (PF0 to PF4, one port write).
void set_diag_mux(uint32_t channel);

constexpr uint32_t ADC_SAMPLE_SLOTS = 8u;  // the most one FIFO read delivers

// Raw readings of the last conversions, written by the ADC0 interrupt only.
extern volatile uint32_t adc_samples_inputs[ADC_SAMPLE_SLOTS];     // sequencer 0
extern volatile uint32_t adc_sample_other_diag[ADC_SAMPLE_SLOTS];  // sequencer 2
extern volatile uint32_t adc_sample_diag[ADC_SAMPLE_SLOTS];        // sequencer 3

// One digital input's filter: its debounced level, the latched change flag and the count of
// consecutive samples pointing at the other level.
struct input_filter_t {
    uint8_t high;
    uint8_t changed;
    uint32_t timer;
};

constexpr uint32_t INPUT_COUNT = 9u;           // din_t 0 to 8
constexpr uint32_t ANALOGUE_INPUT_COUNT = 8u;  // din_t 0 to 7
constexpr uint32_t INPUT_FILTER_PERIOD = 17u;  // samples (34 ms) that flip a level

extern volatile input_filter_t input[INPUT_COUNT];
// 0 from hal_init until the end of the first ADC interrupt, then INPUT_FILTER_PERIOD.
extern volatile uint32_t input_filter_period;
extern volatile uint8_t input_A1_live;

// Steps of the ADC0 interrupt that belong to the current diagnostics.
void diag_fan_chart_step(void);
void diag_direct_readings_step(void);
void diag_chart_or_cycle_step(void);

constexpr uint32_t DIAG_CHANNEL_COUNT = 13u;  // out_t 0 to 11, and 12 for the second fan reading
constexpr uint32_t CHART_SAMPLES = 50u;

// Latest current reading of every diagnostic channel, and the capture charts. Global so that
// the debug probe finds them by name; the firmware itself never reads the charts.
extern volatile uint32_t diag_output_sense[DIAG_CHANNEL_COUNT];
extern uint32_t chart_channel;
extern uint32_t diag_i_chart_data[CHART_SAMPLES];
extern uint32_t diag_v_chart_data[CHART_SAMPLES];
extern uint32_t diag_fan_i_chart_data[CHART_SAMPLES];
extern uint32_t diag_fan_v_chart_data[CHART_SAMPLES];
extern uint32_t diag_fan_o_chart_data[CHART_SAMPLES];

// State of EEPROM access; see hal_io_eeprom.cpp for its values.
extern "C" uint32_t g_ui32EEStatus;
