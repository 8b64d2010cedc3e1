// Output current diagnostics: the multiplexer cycle over channels 1 to 8, the table of latest
// readings, and the current and fan capture charts read through the debug probe.
//
// The AIN2 reading of an interrupt was converted with the multiplexer as the previous
// interrupt (or hal_chart_start) left it, so a channel selected now is read at the next tick.
#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/interrupt.h"
#include "hal_io.h"
#include "hal_io_internal.h"

volatile uint32_t diag_output_sense[DIAG_CHANNEL_COUNT];
uint32_t chart_channel;
uint32_t diag_i_chart_data[CHART_SAMPLES];
uint32_t diag_v_chart_data[CHART_SAMPLES];
uint32_t diag_fan_i_chart_data[CHART_SAMPLES];
uint32_t diag_fan_v_chart_data[CHART_SAMPLES];
uint32_t diag_fan_o_chart_data[CHART_SAMPLES];

namespace {

constexpr uint32_t MUX_FIRST_CHANNEL = 1u;
constexpr uint32_t MUX_LAST_CHANNEL = 8u;
constexpr uint8_t MUX_PINS = GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_4;

// PF2/PF3/PF4 select output group 1/2/3, PF0/PF1 the output within the group.
constexpr uint8_t mux_pattern[MUX_LAST_CHANNEL + 1] = {
    0x00,  // no output selected
    0x04, 0x05,              // OUT1_0, OUT1_1
    0x08, 0x09,              // OUT2_0, OUT2_1
    0x10, 0x11, 0x12, 0x13,  // OUT3_0 to OUT3_3
};

// Interrupts counted per sample: a chart samples every 2nd interrupt, a fan chart every 4th.
constexpr uint32_t CHART_PRESCALE = 1u;
constexpr uint32_t FAN_CHART_PRESCALE = 3u;

// AIN slots in the sample arrays.
constexpr uint32_t SLOT_AIN2_MUX = 0u;     // adc_sample_diag
constexpr uint32_t SLOT_AIN6_FAN2 = 0u;    // adc_sample_other_diag
constexpr uint32_t SLOT_AIN5_FAN = 1u;     // adc_sample_other_diag
constexpr uint32_t SLOT_AIN4_OUT_4 = 2u;   // adc_sample_other_diag
constexpr uint32_t SLOT_AIN3_VOLTS = 7u;   // adc_samples_inputs

constexpr uint32_t DIAG_SECOND_FAN = 12u;

// Written by the interrupt; the foreground resets the chart words with the interrupt masked.
// A chart index of CHART_SAMPLES means idle; at reset both charts start from the first tick.
volatile uint32_t diag_mux_channel;
volatile uint32_t chart_idx;
volatile uint32_t chart_prescale;
volatile uint32_t fan_chart_idx;
volatile uint32_t fan_chart_prescale;

// While a chart runs the multiplexer stays on the chart's channel; completing it resumes the
// cycle with the channel that was due, whose reading had not been taken yet.
void chart_step(void)
{
    const uint32_t prescale = chart_prescale + 1u;
    if (prescale <= CHART_PRESCALE) {
        chart_prescale = prescale;
        return;
    }
    chart_prescale = 0;
    const uint32_t idx = chart_idx;
    diag_i_chart_data[idx] = adc_sample_diag[SLOT_AIN2_MUX];
    diag_v_chart_data[idx] = adc_samples_inputs[SLOT_AIN3_VOLTS];
    chart_idx = idx + 1u;
    if (idx + 1u == CHART_SAMPLES) {
        if (diag_mux_channel > MUX_LAST_CHANNEL) {
            diag_mux_channel = MUX_FIRST_CHANNEL;
        }
        set_diag_mux(diag_mux_channel);
    }
}

void cycle_step(void)
{
    uint32_t channel = diag_mux_channel;
    if (channel <= MUX_LAST_CHANNEL) {
        diag_output_sense[channel] = adc_sample_diag[SLOT_AIN2_MUX];
    }
    ++channel;
    if (channel > MUX_LAST_CHANNEL) {
        channel = MUX_FIRST_CHANNEL;
    }
    diag_mux_channel = channel;
    set_diag_mux(channel);
}

}  // namespace

void set_diag_mux(uint32_t channel)
{
    const uint8_t pattern = channel <= MUX_LAST_CHANNEL ? mux_pattern[channel] : uint8_t{0};
    GPIOPinWrite(GPIO_PORTF_BASE, MUX_PINS, pattern);
}

void diag_fan_chart_step(void)
{
    const uint32_t idx = fan_chart_idx;
    if (idx >= CHART_SAMPLES) {
        return;
    }
    const uint32_t prescale = fan_chart_prescale + 1u;
    if (prescale <= FAN_CHART_PRESCALE) {
        fan_chart_prescale = prescale;
        return;
    }
    fan_chart_prescale = 0;
    diag_fan_i_chart_data[idx] = adc_sample_other_diag[SLOT_AIN5_FAN];
    diag_fan_v_chart_data[idx] = adc_samples_inputs[SLOT_AIN3_VOLTS];
    diag_fan_o_chart_data[idx] = adc_sample_other_diag[SLOT_AIN6_FAN2];
    fan_chart_idx = idx + 1u;
}

void diag_direct_readings_step(void)
{
    diag_output_sense[OUT_4] = adc_sample_other_diag[SLOT_AIN4_OUT_4];
    diag_output_sense[OUT_20Amp] = adc_sample_other_diag[SLOT_AIN5_FAN];
    diag_output_sense[DIAG_SECOND_FAN] = adc_sample_other_diag[SLOT_AIN6_FAN2];
}

void diag_chart_or_cycle_step(void)
{
    if (chart_idx < CHART_SAMPLES) {
        chart_step();
    } else {
        cycle_step();
    }
}

void hal_chart_start(uint32_t channel)
{
    // Masked so that no interrupt sees the index reset without the prescale count, or the
    // restarted chart before the multiplexer has been switched.
    IntDisable(INT_ADC0SS0);
    chart_channel = channel;
    chart_idx = 0;
    chart_prescale = 0;
    set_diag_mux(channel);
    IntEnable(INT_ADC0SS0);
}

void hal_fan_chart_start(void)
{
    IntDisable(INT_ADC0SS0);
    fan_chart_idx = 0;
    fan_chart_prescale = 0;
    IntEnable(INT_ADC0SS0);
}

uint32_t hal_get_adc_diag(void)
{
    return adc_sample_diag[SLOT_AIN2_MUX];
}

uint32_t hal_get_adc_diag_output(uint32_t channel)
{
    return channel < DIAG_CHANNEL_COUNT ? diag_output_sense[channel] : 0;
}
