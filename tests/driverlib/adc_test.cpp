/*
 * Checks the ADC driver on the simulated chip, by the registers it leaves, by the bus accesses it
 * makes and by the samples it returns. Functions that call the driver are passed to drvtest::run
 * or run_logged without arguments, so parameters and results travel through file-level variables
 * set before the call and read after it. Tests power the chip on first, and those that need
 * working peripherals then run clock_adc before any set-up. The data tests go on to let simulated
 * time pass, so that Timer 1 fills the FIFOs before drain reads them.
 */
#include "driverlib/adc.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"
#include "driverlib/tm4c123gh6pm_regs.h"
#include "sim.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using drvtest::Access;
using drvtest::field;
using drvtest::peek;

// The sequencers have identical register blocks one stride apart, so one offset serves all four.
uint32_t ss_reg(uint32_t sequencer, uint32_t offset)
{
    return ADC0_BASE + ADC_O_SS0_BLOCK + ADC_SS_BLOCK_STRIDE * sequencer + offset;
}

// 40 MHz first: the timer's period is counted in system clocks.
void clock_adc(void)
{
    SysCtlClockSet(SYSCTL_SYSDIV_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_ADC0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER1);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOE);
    // A peripheral's registers can be used only once it reports ready, some cycles after its clock
    // is enabled.
    while (!SysCtlPeripheralReady(SYSCTL_PERIPH_ADC0) ||
           !SysCtlPeripheralReady(SYSCTL_PERIPH_TIMER1) ||
           !SysCtlPeripheralReady(SYSCTL_PERIPH_GPIOE)) {
    }
}

uint32_t oversample_factor;
void oversample(void) { ADCHardwareOversampleConfigure(ADC0_BASE, oversample_factor); }

TEST(ADCHardwareOversampleConfigure, FactorBecomesItsPowerOfTwo)
{
    struct Case {
        uint32_t factor, avg;
    };
    // 16 is 2 to the power 4, so the field is 4. A factor between powers rounds down (20 gives 4),
    // 128 is held at 6, the field for 64, and both 1 and 0 turn averaging off. The larger values
    // before smaller ones also show that the old field is replaced.
    const Case cases[] = {{16, 4}, {64, 6}, {2, 1}, {1, 0}, {0, 0}, {20, 4}, {128, 6}};
    drvtest::power_on();
    drvtest::run(clock_adc);
    for (const Case &c : cases) {
        oversample_factor = c.factor;
        drvtest::run(oversample);
        EXPECT_EQ(peek(ADC0_BASE + ADC_O_SAC), c.avg) << "factor " << c.factor;
    }
}

// The HAL's set-up of sequencers 3, 2 and 0, started while sequencer 2 is armed (a warm
// restart): configuring disarms it, and each field lands in its own nibble.
void hal_like_setup(void)
{
    ADCSequenceEnable(ADC0_BASE, 2);
    // Sequencer 1 is armed and then not configured, so it shows that configuring the others leaves
    // its enable bit alone.
    ADCSequenceEnable(ADC0_BASE, 1);
    ADCSequenceConfigure(ADC0_BASE, 3, ADC_TRIGGER_TIMER, 0);
    ADCSequenceStepConfigure(ADC0_BASE, 3, 0, ADC_CTL_CH2 | ADC_CTL_END);
    ADCSequenceStepConfigure(ADC0_BASE, 3, 1, ADC_CTL_CH9 | ADC_CTL_END);  // beyond its one step
    ADCSequenceConfigure(ADC0_BASE, 2, ADC_TRIGGER_TIMER, 1);
    ADCSequenceStepConfigure(ADC0_BASE, 2, 0, ADC_CTL_CH6);
    ADCSequenceStepConfigure(ADC0_BASE, 2, 1, ADC_CTL_CH5);
    ADCSequenceStepConfigure(ADC0_BASE, 2, 2, ADC_CTL_CH4 | ADC_CTL_END);
    ADCSequenceConfigure(ADC0_BASE, 0, ADC_TRIGGER_TIMER, 2);
    const uint32_t channels[8] = {7, 8, 9, 10, 11, 0, 1, 3};
    for (uint32_t step = 0; step < 8; ++step) {
        ADCSequenceStepConfigure(ADC0_BASE, 0, step,
                                 channels[step] | (step == 7 ? ADC_CTL_IE | ADC_CTL_END : 0u));
    }
    ADCSequenceConfigure(ADC0_BASE, 4, ADC_TRIGGER_TIMER, 3);  // no such sequencer
}

TEST(ADCSequence, ConfigureAndStepsProgramTheirOwnFields)
{
    drvtest::power_on();
    drvtest::run(clock_adc);
    // Sequencer 1's priority is compared with its value from before the set-up, not with an
    // assumed reset value.
    const uint32_t sspri_before = peek(ADC0_BASE + ADC_O_SSPRI);
    drvtest::run(hal_like_setup);

    EXPECT_EQ(peek(ADC0_BASE + ADC_O_ACTSS) & 0xFu, 0x2u) << "only sequencer 1 still armed";
    // One nibble per sequencer, with 5 for the timer trigger: sequencers 3, 2 and 0 have it, and
    // sequencer 1 keeps 0.
    EXPECT_EQ(peek(ADC0_BASE + ADC_O_EMUX), 0x5505u);
    const uint32_t sspri = peek(ADC0_BASE + ADC_O_SSPRI);
    EXPECT_EQ(field(sspri, 0, 2), 2u);
    EXPECT_EQ(field(sspri, 4, 2), field(sspri_before, 4, 2)) << "sequencer 1 untouched";
    EXPECT_EQ(field(sspri, 8, 2), 1u);
    EXPECT_EQ(field(sspri, 12, 2), 0u);

    // Channel 2 alone: had the step beyond the end been written, channel 9 would appear in the
    // next nibble.
    EXPECT_EQ(peek(ss_reg(3, ADC_SS_O_MUX)), 0x2u);
    EXPECT_EQ(peek(ss_reg(3, ADC_SS_O_CTL)), ADC_SSCTL_END);
    // Step 0 is the lowest nibble, so channels 6, 5, 4 read as 0x456. The end bit, 2, belongs to
    // step 2 and is shifted by 8, giving 0x200.
    EXPECT_EQ(peek(ss_reg(2, ADC_SS_O_MUX)), 0x456u);
    EXPECT_EQ(peek(ss_reg(2, ADC_SS_O_CTL)), 0x200u);
    // The same packing over eight steps: channel 7 of step 0 is the last digit and channel 3 of
    // step 7 the first. Step 7's control bits are therefore shifted by 4 * 7 = 28.
    EXPECT_EQ(peek(ss_reg(0, ADC_SS_O_MUX)), 0x310BA987u);
    EXPECT_EQ(peek(ss_reg(0, ADC_SS_O_CTL)), (ADC_SSCTL_IE | ADC_SSCTL_END) << 28);
}

void enables(void)
{
    ADCSequenceEnable(ADC0_BASE, 3);
    ADCSequenceEnable(ADC0_BASE, 0);
    ADCIntEnable(ADC0_BASE, 0);
}
void clear_ss0(void) { ADCIntClear(ADC0_BASE, 0); }

TEST(ADCSequence, EnableArmsAndIntEnableMasksOnlyTheirSequencer)
{
    drvtest::power_on();
    drvtest::run(clock_adc);
    drvtest::run(enables);
    // Bits 3 and 0 for the two armed sequencers. The interrupt mask below has just bit 0, because
    // arming sequencer 3 does not enable its interrupt.
    EXPECT_EQ(peek(ADC0_BASE + ADC_O_ACTSS) & 0xFu, 0x9u);
    EXPECT_EQ(peek(ADC0_BASE + ADC_O_IM) & 0xFu, 0x1u);
    // Exactly one write and no read. The register clears the bits written as 1, so a
    // read-modify-write could clear other pending interrupts as well.
    EXPECT_EQ(drvtest::run_logged(clear_ss0),
              (std::vector<Access>{{true, ADC0_BASE + ADC_O_ISC, 0x1u}}));
}

// Full chain on the simulated chip: Timer 1 triggers sequencers 3 and 0, whose results are
// then drained in step order.
constexpr uint32_t ss0_channels[8] = {11, 10, 9, 8, 7, 3, 1, 0};

void timer_triggered_sequences(void)
{
    // AIN0, 1, 3, 8, 9 on port E, AIN7 on PD0, AIN10 and 11 on PB4 and PB5.
    GPIOPinTypeADC(GPIO_PORTE_BASE, GPIO_PIN_0 | GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_4 | GPIO_PIN_5);
    GPIOPinTypeADC(GPIO_PORTD_BASE, GPIO_PIN_0);
    GPIOPinTypeADC(GPIO_PORTB_BASE, GPIO_PIN_4 | GPIO_PIN_5);
    ADCHardwareOversampleConfigure(ADC0_BASE, 16);
    ADCSequenceConfigure(ADC0_BASE, 3, ADC_TRIGGER_TIMER, 0);
    ADCSequenceStepConfigure(ADC0_BASE, 3, 0, ADC_CTL_CH0 | ADC_CTL_END);
    ADCSequenceEnable(ADC0_BASE, 3);
    ADCSequenceConfigure(ADC0_BASE, 0, ADC_TRIGGER_TIMER, 2);
    for (uint32_t step = 0; step < 8; ++step) {
        // The end bit goes on step 7 alone; on an earlier step it would cut the sequence short.
        ADCSequenceStepConfigure(ADC0_BASE, 0, step, ss0_channels[step] | (step == 7 ? ADC_CTL_END : 0u));
    }
    ADCSequenceEnable(ADC0_BASE, 0);
    TimerConfigure(TIMER1_BASE, TIMER_CFG_PERIODIC);
    // The timer counts 79999 down to 0, which is 80000 clocks, or 2 ms at 40 MHz.
    TimerLoadSet(TIMER1_BASE, TIMER_A, 79999);
    TimerControlTrigger(TIMER1_BASE, TIMER_A, true);
    // Enabled last, so the first trigger finds both sequencers configured and armed.
    TimerEnable(TIMER1_BASE, TIMER_A);
}

// Marks slots the driver did not write. A 12-bit sample cannot have this value.
constexpr uint32_t sentinel = 0xDEADBEEFu;
// Four slots more than the deepest FIFO holds, so reading too much shows up as a lost sentinel.
std::array<uint32_t, 12> drained;
int32_t drained_count;
uint32_t drain_sequencer;
void drain(void)
{
    drained.fill(sentinel);
    drained_count = ADCSequenceDataGet(ADC0_BASE, drain_sequencer, drained.data());
}

// Gives every channel its own level, so samples in the wrong order are noticed: channel 0 gives
// 100 and channel 11 gives 3400, still inside the 12-bit range.
uint32_t counts_of(unsigned ain) { return 100u + 300u * ain; }

void set_inputs()
{
    for (unsigned ain : {0u, 1u, 3u, 7u, 8u, 9u, 10u, 11u}) {
        sim::set_analog_input(ain, counts_of(ain));
    }
}

TEST(ADCSequenceDataGet, DrainsTheFifoInStepOrderAndReturnsTheCount)
{
    drvtest::power_on();
    set_inputs();
    drvtest::run(clock_adc);
    drvtest::run(timer_triggered_sequences);
    drvtest::run_ms(3);  // one trigger at 2 ms, conversions done well before 3 ms

    drain_sequencer = 0;
    drvtest::run(drain);
    // An assertion, because the comparisons below mean nothing with a different count.
    ASSERT_EQ(drained_count, 8);
    for (uint32_t step = 0; step < 8; ++step) {
        EXPECT_EQ(drained[step], counts_of(ss0_channels[step])) << "step " << step;
    }
    EXPECT_EQ(drained[8], sentinel);
    EXPECT_NE(peek(ss_reg(0, ADC_SS_O_FSTAT)) & ADC_SSFSTAT_EMPTY, 0u);

    drvtest::run(drain);
    EXPECT_EQ(drained_count, 0) << "second read of an emptied FIFO";
    EXPECT_EQ(drained[0], sentinel);

    // The same trigger started sequencer 3, and draining sequencer 0 must not have taken its
    // sample.
    drain_sequencer = 3;
    drvtest::run(drain);
    ASSERT_EQ(drained_count, 1);
    EXPECT_EQ(drained[0], counts_of(0));
    EXPECT_EQ(drained[1], sentinel);
}

// Left unread for several triggers, the FIFOs fill up; a drain of a full FIFO takes exactly its
// depth, and a sequencer number that does not exist reads nothing.
TEST(ADCSequenceDataGet, AFullFifoDrainsToItsDepth)
{
    drvtest::power_on();
    set_inputs();
    drvtest::run(clock_adc);
    drvtest::run(timer_triggered_sequences);
    // The triggers come at 2, 4 and 6 ms. Sequencer 0 converts 24 samples in that time, but its
    // FIFO holds eight.
    drvtest::run_ms(7);  // three triggers

    drain_sequencer = 0;
    drvtest::run(drain);
    EXPECT_EQ(drained_count, 8);
    for (std::size_t i = 8; i < drained.size(); ++i) {
        EXPECT_EQ(drained[i], sentinel) << "slot " << i;
    }
    drain_sequencer = 3;
    drvtest::run(drain);
    EXPECT_EQ(drained_count, 1);
    EXPECT_EQ(drained[1], sentinel);

    drain_sequencer = 4;  // no such sequencer
    drvtest::run(drain);
    EXPECT_EQ(drained_count, 0);
    EXPECT_EQ(drained[0], sentinel);
}

// Sequencer 4 does not exist, and sequencer 3 has one step: nothing is written for either.
void past_the_sequencers(void)
{
    ADCSequenceConfigure(ADC0_BASE, 4, ADC_TRIGGER_TIMER, 0);
    ADCSequenceStepConfigure(ADC0_BASE, 4, 0, ADC_CTL_END);
    ADCSequenceStepConfigure(ADC0_BASE, 3, 1, ADC_CTL_END);
    ADCSequenceEnable(ADC0_BASE, 4);
    ADCIntEnable(ADC0_BASE, 4);
    ADCIntClear(ADC0_BASE, 4);
}

TEST(ADCSequence, ASequencerOrStepPastTheConverterMakesNoAccess)
{
    drvtest::power_on();
    // The clocks are left off, as no register should be reached. An empty log rules out reads as
    // well as writes.
    EXPECT_EQ(drvtest::run_logged(past_the_sequencers), std::vector<drvtest::Access>{});
}

}  // namespace
