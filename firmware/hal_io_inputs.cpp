// Input sampling and filtering: the ADC0 sample-complete interrupt and the input accessors.
//
// Timer 1 triggers sequencers 3, 2 and 0 together every 2 ms; sequencer 0 converts last and
// its final step raises this interrupt, so all three FIFOs are complete when it runs.
#include "driverlib/adc.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_access.h"
#include "driverlib/hw_memmap.h"
#include "hal_io.h"
#include "hal_io_internal.h"

volatile uint32_t adc_samples_inputs[ADC_SAMPLE_SLOTS];
volatile uint32_t adc_sample_other_diag[ADC_SAMPLE_SLOTS];
volatile uint32_t adc_sample_diag[ADC_SAMPLE_SLOTS];

volatile input_filter_t input[INPUT_COUNT];
volatile uint32_t input_filter_period;
volatile uint8_t input_A1_live;

namespace {

// A hysteresis band in raw counts: a high input falls at or below `low`, a low one rises at or
// above `high`; anything in between restarts the count.
struct input_thresholds {
    uint32_t low;
    uint32_t high;
};

constexpr input_thresholds input_threshold[ANALOGUE_INPUT_COUNT] = {
    {600, 900},   // DIN_A2
    {600, 900},   // DIN_A3
    {600, 900},   // DIN_A4
    {600, 900},   // DIN_A5
    {600, 900},   // DIN_ESTOP
    {600, 900},   // DIN_A9
    {600, 900},   // DIN_B8
    {750, 1050},  // DIN_B6_PTO
};

// Empties one sequencer's FIFO into its sample array, from slot 0 up; slots the read does not
// reach keep their previous value.
void read_fifo(uint32_t sequencer, volatile uint32_t *samples)
{
    uint32_t fifo[ADC_SAMPLE_SLOTS];
    const int32_t count = ADCSequenceDataGet(ADC0_BASE, sequencer, fifo);
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(ADC_SAMPLE_SLOTS); ++i) {
        samples[i] = fifo[i];
    }
}

// One debounce step: `period` consecutive qualifying samples flip the level. A period of 0
// or 1 flips on the first one.
void filter_step(volatile input_filter_t &filter, bool qualifies, uint32_t period)
{
    if (!qualifies) {
        filter.timer = 0;
        return;
    }
    const uint32_t count = filter.timer + 1u;
    if (count < period) {
        filter.timer = count;
        return;
    }
    filter.high = filter.high != 0 ? 0 : 1;
    filter.changed = 1;
    filter.timer = 0;
}

void filter_analogue_inputs(uint32_t period)
{
    for (uint32_t i = 0; i < ANALOGUE_INPUT_COUNT; ++i) {
        const uint32_t sample = adc_samples_inputs[i];
        const input_thresholds &band = input_threshold[i];
        const bool qualifies =
            input[i].high != 0 ? sample <= band.low : sample >= band.high;
        filter_step(input[i], qualifies, period);
    }
}

// A1 uses the level read at the end of the previous interrupt, so it lags its pin by one tick.
void filter_input_A1(uint32_t period)
{
    volatile input_filter_t &a1 = input[DIN_A1];
    const bool qualifies = a1.high != 0 ? input_A1_live == 0 : input_A1_live != 0;
    filter_step(a1, qualifies, period);
}

}  // namespace

void hal_adc_int_handler(void)
{
    // PF4 is the multiplexer's group-3 line outside this handler; here it is lent to input A1.
    GPIOPinTypeGPIOInput(GPIO_PORTF_BASE, GPIO_PIN_4);
    hal_other_led(0);
    ADCIntClear(ADC0_BASE, 0);
    read_fifo(3, adc_sample_diag);
    read_fifo(2, adc_sample_other_diag);
    read_fifo(0, adc_samples_inputs);
    diag_fan_chart_step();
    diag_direct_readings_step();

    const uint32_t period = input_filter_period;
    filter_analogue_inputs(period);
    filter_input_A1(period);
    if (period == 0) {
        input_filter_period = INPUT_FILTER_PERIOD;
    }

    input_A1_live = GPIOPinRead(GPIO_PORTF_BASE, GPIO_PIN_4) != 0 ? 1 : 0;
    // The output latch still holds the last multiplexer level, so the line resumes it.
    GPIOPinTypeGPIOOutput(GPIO_PORTF_BASE, GPIO_PIN_4);
    diag_chart_or_cycle_step();
}

unsigned char hal_get_input_changed(din_t channel)
{
    if (channel >= INPUT_COUNT) {
        return 0;
    }
    // Read and clear in one step, so a flip recorded by the interrupt in between is not lost.
    return hw_exchange8(&input[channel].changed, 0);
}

unsigned char hal_get_input_high(din_t channel)
{
    return channel < INPUT_COUNT ? input[channel].high : 0;
}

unsigned char hal_get_input_A1(void)
{
    return input_A1_live;
}

uint32_t hal_get_adc_input(uint32_t channel)
{
    return channel < ADC_SAMPLE_SLOTS ? adc_samples_inputs[channel] : 0;
}

uint32_t hal_get_adc_other(uint32_t channel)
{
    return channel < ADC_SAMPLE_SLOTS ? adc_sample_other_diag[channel] : 0;
}
