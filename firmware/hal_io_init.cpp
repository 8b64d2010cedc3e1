// Hardware set-up, the 2 ms sampling clock and its tick interrupt.
//
// One timer is the system's only clock: each time-out of Timer 1A raises the tick interrupt
// and, in hardware, triggers ADC0 sequencers 3, 2 and 0, whose completion raises the sampling
// interrupt (hal_io_inputs.cpp).
#include "driverlib/adc.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_access.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"
#include "hal_io.h"
#include "hal_io_internal.h"

namespace {

constexpr uint32_t TICK_CYCLES = 80000u;  // 2 ms at 40 MHz
constexpr uint32_t ADC_AVERAGE = 16u;

constexpr uint32_t SEQ_INPUTS = 0u;      // eight switched inputs, converted last, interrupts
constexpr uint32_t SEQ_OTHER_DIAG = 2u;  // directly wired currents
constexpr uint32_t SEQ_MUX_DIAG = 3u;    // multiplexed current, converted first

// Sequencer 0's steps in slot order: the slot number is the input's din_t value.
constexpr uint32_t input_channels[ANALOGUE_INPUT_COUNT] = {
    ADC_CTL_CH7, ADC_CTL_CH8, ADC_CTL_CH9, ADC_CTL_CH10,
    ADC_CTL_CH11, ADC_CTL_CH0, ADC_CTL_CH1, ADC_CTL_CH3,
};

constexpr uint8_t PINS_B_ANALOGUE = GPIO_PIN_4 | GPIO_PIN_5;
constexpr uint8_t PINS_D_ANALOGUE = GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3;
constexpr uint8_t PINS_E_ANALOGUE =
    GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_4 | GPIO_PIN_5;
constexpr uint8_t PINS_F_MUX = GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_4;
constexpr uint8_t PINS_A_LEDS = GPIO_PIN_0 | GPIO_PIN_1;
constexpr uint8_t PINS_A_OUTPUTS = GPIO_PIN_6 | GPIO_PIN_7;
constexpr uint8_t PINS_B_OUTPUTS = GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_6 | GPIO_PIN_7;
constexpr uint8_t PIN_B_FAN = GPIO_PIN_6;  // OUT_20Amp is off when high
constexpr uint8_t PINS_C_OUTPUTS = GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_6 | GPIO_PIN_7;
constexpr uint8_t PINS_D_OUTPUTS = GPIO_PIN_6 | GPIO_PIN_7;

// PF0 and PD7 are NMI-capable pins; their configuration is locked until committed. The other
// pins' commit bits are kept set: should they be writable, a bare mask would clear them and
// drop the later digital-enable writes of the port's other pins.
void commit_pin(uint32_t port, uint32_t mask)
{
    hw_write32(port + GPIO_O_LOCK, GPIO_LOCK_KEY);
    hw_write32(port + GPIO_O_CR, hw_read32(port + GPIO_O_CR) | mask);
    hw_write32(port + GPIO_O_LOCK, 0);
}

bool sampling_timer_running(void)
{
    return (hw_read32(TIMER1_BASE + TIMER_O_CTL) & TIMER_CTL_TAEN) != 0;
}

void configure_adc(void)
{
    ADCHardwareOversampleConfigure(ADC0_BASE, ADC_AVERAGE);

    ADCSequenceConfigure(ADC0_BASE, SEQ_MUX_DIAG, ADC_TRIGGER_TIMER, 0);
    ADCSequenceStepConfigure(ADC0_BASE, SEQ_MUX_DIAG, 0, ADC_CTL_CH2 | ADC_CTL_END);
    ADCSequenceEnable(ADC0_BASE, SEQ_MUX_DIAG);

    ADCSequenceConfigure(ADC0_BASE, SEQ_OTHER_DIAG, ADC_TRIGGER_TIMER, 1);
    ADCSequenceStepConfigure(ADC0_BASE, SEQ_OTHER_DIAG, 0, ADC_CTL_CH6);
    ADCSequenceStepConfigure(ADC0_BASE, SEQ_OTHER_DIAG, 1, ADC_CTL_CH5);
    ADCSequenceStepConfigure(ADC0_BASE, SEQ_OTHER_DIAG, 2, ADC_CTL_CH4 | ADC_CTL_END);
    ADCSequenceEnable(ADC0_BASE, SEQ_OTHER_DIAG);

    ADCSequenceConfigure(ADC0_BASE, SEQ_INPUTS, ADC_TRIGGER_TIMER, 2);
    for (uint32_t step = 0; step < ANALOGUE_INPUT_COUNT; ++step) {
        const uint32_t last = step + 1u == ANALOGUE_INPUT_COUNT ? ADC_CTL_IE | ADC_CTL_END : 0u;
        ADCSequenceStepConfigure(ADC0_BASE, SEQ_INPUTS, step, input_channels[step] | last);
    }
    ADCSequenceEnable(ADC0_BASE, SEQ_INPUTS);

    ADCIntEnable(ADC0_BASE, SEQ_INPUTS);
    IntEnable(INT_ADC0SS0);
}

void configure_pins(void)
{
    GPIOPinWrite(GPIO_PORTB_BASE, PINS_B_ANALOGUE, 0);
    GPIOPinWrite(GPIO_PORTD_BASE, PINS_D_ANALOGUE, 0);
    GPIOPinWrite(GPIO_PORTE_BASE, PINS_E_ANALOGUE, 0);
    GPIOPinTypeADC(GPIO_PORTB_BASE, PINS_B_ANALOGUE);
    GPIOPinTypeADC(GPIO_PORTD_BASE, PINS_D_ANALOGUE);
    GPIOPinTypeADC(GPIO_PORTE_BASE, PINS_E_ANALOGUE);

    GPIOPinWrite(GPIO_PORTF_BASE, PINS_F_MUX, 0);
    commit_pin(GPIO_PORTF_BASE, GPIO_PIN_0);
    GPIOPinTypeGPIOOutput(GPIO_PORTF_BASE, PINS_F_MUX);

    // Every output gets its off level before it becomes an output, so none glitches on.
    GPIOPinWrite(GPIO_PORTA_BASE, PINS_A_OUTPUTS, 0);
    GPIOPinWrite(GPIO_PORTB_BASE, PINS_B_OUTPUTS, PIN_B_FAN);
    GPIOPinWrite(GPIO_PORTC_BASE, PINS_C_OUTPUTS, 0);
    GPIOPinWrite(GPIO_PORTD_BASE, PINS_D_OUTPUTS, 0);

    GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, PINS_A_OUTPUTS);
    GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, PINS_B_OUTPUTS);
    GPIOPinTypeGPIOOutput(GPIO_PORTC_BASE, PINS_C_OUTPUTS);

    commit_pin(GPIO_PORTD_BASE, GPIO_PIN_7);
    GPIOPinTypeGPIOOutput(GPIO_PORTD_BASE, PINS_D_OUTPUTS);
}

}  // namespace

void hal_init(void)
{
    SysCtlClockSet(SYSCTL_SYSDIV_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);

    SysCtlPeripheralEnable(SYSCTL_PERIPH_ADC0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOC);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOE);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER1);
    while (!SysCtlPeripheralReady(SYSCTL_PERIPH_GPIOA)) {
    }

    GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, PINS_A_LEDS);
    configure_adc();
    configure_pins();

    // A timer that already runs keeps its set-up and its phase: reconfiguring would stop it.
    if (!sampling_timer_running()) {
        TimerConfigure(TIMER1_BASE, TIMER_CFG_PERIODIC);
        TimerLoadSet(TIMER1_BASE, TIMER_A, TICK_CYCLES - 1u);
        TimerControlTrigger(TIMER1_BASE, TIMER_A, true);
    }

    for (uint32_t i = 0; i < ANALOGUE_INPUT_COUNT; ++i) {
        input[i].high = 1;
        input[i].changed = 0;
        input[i].timer = 0;
    }
    hal_timers_init();
    input_filter_period = 0;

    IntEnable(INT_TIMER1A);
}

void hal_adc_start(void)
{
    if (sampling_timer_running()) {
        return;
    }
    TimerEnable(TIMER1_BASE, TIMER_A);
    TimerIntEnable(TIMER1_BASE, TIMER_TIMA_TIMEOUT);
}

void hal_timer1_int_handler(void)
{
    TimerIntClear(TIMER1_BASE, TIMER_TIMA_TIMEOUT);
    hal_other_led(1);
    basic_timer_tick = basic_timer_tick + 1u;
}
