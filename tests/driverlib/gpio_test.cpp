/*
 * Drives the driver library's pin set-up, masked write and masked read against the simulated chip
 * and judges them by register contents. Each test powers the chip up and clocks ports A and F
 * first, then hands small argument-free functions to the firmware and inspects the outcome from
 * the host once they have finished. Because such functions can neither take nor return anything,
 * their pins are fixed in the code and a value read comes back through a shared variable. State
 * carries over from one action to the next within a test, so the order of the actions matters.
 */
#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/tm4c123gh6pm_regs.h"
#include "sim.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using drvtest::Access;
using drvtest::peek;

void clock_ports(void)
{
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    // On this chip an access to a port whose clock is not yet ready raises a bus fault, so no pin
    // call may come before both ports report ready.
    while (!SysCtlPeripheralReady(SYSCTL_PERIPH_GPIOA) ||
           !SysCtlPeripheralReady(SYSCTL_PERIPH_GPIOF)) {
    }
}

void power_on_with_ports()
{
    // The reset turns the port clocks off again, so it has to come before clock_ports.
    drvtest::power_on();
    drvtest::run(clock_ports);
}

struct Pad {
    uint32_t dir, afsel, den, amsel, odr, dr2r, pur, pdr;
};

// The bits stay at their pin positions instead of being reduced to 0 or 1, so expected values are
// pin masks: PA2 and PA3 both outputs give dir = 0x0C.
Pad pad_of(uint32_t port, uint8_t pins)
{
    auto bits = [&](uint32_t offset) { return peek(port + offset) & pins; };
    return {bits(GPIO_O_DIR), bits(GPIO_O_AFSEL), bits(GPIO_O_DEN), bits(GPIO_O_AMSEL),
            bits(GPIO_O_ODR), bits(GPIO_O_DR2R), bits(GPIO_O_PUR), bits(GPIO_O_PDR)};
}

void expect_pad(const Pad &got, const Pad &want)
{
    EXPECT_EQ(got.dir, want.dir) << "DIR";
    EXPECT_EQ(got.afsel, want.afsel) << "AFSEL";
    EXPECT_EQ(got.den, want.den) << "DEN";
    EXPECT_EQ(got.amsel, want.amsel) << "AMSEL";
    EXPECT_EQ(got.odr, want.odr) << "ODR";
    EXPECT_EQ(got.dr2r, want.dr2r) << "DR2R";
    EXPECT_EQ(got.pur, want.pur) << "PUR";
    EXPECT_EQ(got.pdr, want.pdr) << "PDR";
}

constexpr uint8_t P = GPIO_PIN_2 | GPIO_PIN_3;  // the pins under test
constexpr Pad output_pad{P, 0, P, 0, 0, P, 0, 0};
constexpr Pad input_pad{0, 0, P, 0, 0, P, 0, 0};

// Each pin type is reached from each other one, as the HAL moves PF4 between output and input
// in every interrupt; the neighbours, already analogue and output, keep their own set-up.
void to_output(void) { GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, P); }
void to_input(void) { GPIOPinTypeGPIOInput(GPIO_PORTA_BASE, P); }
void to_adc(void) { GPIOPinTypeADC(GPIO_PORTA_BASE, P); }
void neighbours(void)
{
    GPIOPinTypeADC(GPIO_PORTA_BASE, GPIO_PIN_4);
    GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, GPIO_PIN_1);
}

TEST(GPIOPinType, EveryTypeFromEveryOtherTouchesOnlyItsPins)
{
    struct Step {
        void (*action)(void);
        Pad pad;
        const char *name;
    };
    // Starting with output from reset, the seven steps pass through all six ordered changes
    // between output, input and ADC. Each step starts from the pad its predecessor left, so
    // reordering them changes which transitions are covered.
    const Step steps[] = {
        {to_output, output_pad, "output"},  {to_input, input_pad, "output->input"},
        {to_output, output_pad, "input->output"}, {to_adc, {0, P, 0, P, 0, P, 0, 0}, "output->adc"},
        {to_input, input_pad, "adc->input"}, {to_adc, {0, P, 0, P, 0, P, 0, 0}, "input->adc"},
        {to_output, output_pad, "adc->output"},
    };
    power_on_with_ports();
    drvtest::run(neighbours);
    // These snapshots are checked once against fixed values, then serve as the reference after
    // every step.
    const Pad pa4 = pad_of(GPIO_PORTA_BASE, GPIO_PIN_4);
    const Pad pa1 = pad_of(GPIO_PORTA_BASE, GPIO_PIN_1);
    expect_pad(pa4, {0, GPIO_PIN_4, 0, GPIO_PIN_4, 0, pa4.dr2r, 0, 0});  // drive left as reset
    expect_pad(pa1, {GPIO_PIN_1, 0, GPIO_PIN_1, 0, 0, GPIO_PIN_1, 0, 0});
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        drvtest::run(s.action);
        expect_pad(pad_of(GPIO_PORTA_BASE, P), s.pad);
        expect_pad(pad_of(GPIO_PORTA_BASE, GPIO_PIN_4), pa4);
        expect_pad(pad_of(GPIO_PORTA_BASE, GPIO_PIN_1), pa1);
    }
}

void all_port_a_outputs_high(void)
{
    GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, 0xFF);
    GPIOPinWrite(GPIO_PORTA_BASE, 0xFF, 0xFF);
}
void pa1_low_with_stray_bits(void) { GPIOPinWrite(GPIO_PORTA_BASE, GPIO_PIN_1, 0xFD); }
void pa0_pa7_flip(void) { GPIOPinWrite(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_7, GPIO_PIN_7); }

// The HAL relies on a pin write being one store to the masked address: no load, so that an
// interrupt between a read and a write can never undo another pin's change.
TEST(GPIOPinWrite, ChangesOnlyTheMaskedPinsInOneStore)
{
    power_on_with_ports();
    drvtest::run(all_port_a_outputs_high);
    ASSERT_EQ(peek(GPIO_PORTA_BASE + 0x3FC), 0xFFu);

    // Address bits 9 to 2 choose the pins that a data access reaches, so PA1 (0x02) is written at
    // offset 0x008. The value is logged as 0xFD, stray bits included, because the address alone
    // does the masking.
    EXPECT_EQ(drvtest::run_logged(pa1_low_with_stray_bits),
              (std::vector<Access>{{true, GPIO_PORTA_BASE + (GPIO_PIN_1 << 2), 0xFDu}}));
    EXPECT_EQ(peek(GPIO_PORTA_BASE + 0x3FC), 0xFDu);
    EXPECT_FALSE(sim::pin_level('A', 1));
    EXPECT_TRUE(sim::pin_level('A', 0));

    // The log holds loads as well as stores, so a length of one also rules out a read before the
    // write.
    EXPECT_EQ(drvtest::run_logged(pa0_pa7_flip).size(), 1u);
    // From 0xFD, the mask 0x81 with value 0x80 clears PA0 and leaves PA7 high, giving 0xFC; PA1
    // stays low from the write before.
    EXPECT_EQ(peek(GPIO_PORTA_BASE + 0x3FC), 0x7Cu | GPIO_PIN_7);
}

int32_t read_result;
void port_a_pattern(void)
{
    GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, 0xFF);
    // 0xA5 sets PA0 and clears PA1, so reading both must give 0x01 and reading PA1 alone 0,
    // although other pins are high.
    GPIOPinWrite(GPIO_PORTA_BASE, 0xFF, 0xA5);
}
void read_pa0_pa1(void) { read_result = GPIOPinRead(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1); }
void read_pa1(void) { read_result = GPIOPinRead(GPIO_PORTA_BASE, GPIO_PIN_1); }
void pf4_input(void) { GPIOPinTypeGPIOInput(GPIO_PORTF_BASE, GPIO_PIN_4); }
void read_pf4(void) { read_result = GPIOPinRead(GPIO_PORTF_BASE, GPIO_PIN_4); }

TEST(GPIOPinRead, ReturnsOnlyTheMaskedPins)
{
    power_on_with_ports();
    drvtest::run(port_a_pattern);
    drvtest::run(read_pa0_pa1);
    EXPECT_EQ(read_result, 0x01);
    drvtest::run(read_pa1);
    EXPECT_EQ(read_result, 0);

    drvtest::run(pf4_input);
    sim::set_air_switch(true);
    drvtest::run(read_pf4);
    // The result keeps the pin's own bit position, so a high PF4 reads as 0x10, not 1.
    EXPECT_EQ(read_result, GPIO_PIN_4);
    sim::set_air_switch(false);
    drvtest::run(read_pf4);
    EXPECT_EQ(read_result, 0);
}

}  // namespace
