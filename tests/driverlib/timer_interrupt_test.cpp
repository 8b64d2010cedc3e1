#include "driverlib/hw_access.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"
#include "driverlib/tm4c123gh6pm_regs.h"
#include "sim.h"
#include "support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using drvtest::Access;
using drvtest::peek;

constexpr uint32_t ISER0 = NVIC_BASE + NVIC_O_ISER0;
constexpr uint32_t ICER0 = NVIC_BASE + NVIC_O_ICER0;

// 40 MHz first: the timer counts system clocks.
void clock_timer(void)
{
    SysCtlClockSet(SYSCTL_SYSDIV_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER1);
    while (!SysCtlPeripheralReady(SYSCTL_PERIPH_TIMER1)) {
    }
}

// A timer left running in another mode (a warm restart) is stopped before it is reconfigured.
void one_shot_running(void)
{
    hw_write32(TIMER1_BASE + TIMER_O_TAMR, 0x1u);
    hw_write32(TIMER1_BASE + TIMER_O_TAILR, 0x7FFFFFFFu);
    TimerEnable(TIMER1_BASE, TIMER_A);
}
void configure_2ms(void)
{
    TimerConfigure(TIMER1_BASE, TIMER_CFG_PERIODIC);
    TimerLoadSet(TIMER1_BASE, TIMER_A, 79999);
    TimerControlTrigger(TIMER1_BASE, TIMER_A, true);
}
void trigger_off(void) { TimerControlTrigger(TIMER1_BASE, TIMER_A, false); }
void start_with_interrupt(void)
{
    TimerIntEnable(TIMER1_BASE, TIMER_TIMA_TIMEOUT);
    TimerEnable(TIMER1_BASE, TIMER_A);
}

TEST(Timer, ConfigureStopsThenSetsAFullWidthPeriodicDownCounter)
{
    drvtest::power_on();
    drvtest::run(clock_timer);
    drvtest::run(one_shot_running);
    ASSERT_NE(peek(TIMER1_BASE + TIMER_O_CTL) & TIMER_CTL_TAEN, 0u);

    drvtest::run(configure_2ms);
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_CFG), TIMER_CFG_32_BIT);
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_TAMR), TIMER_TAMR_PERIODIC) << "periodic, counting down";
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_TAILR), 79999u);
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_CTL), TIMER_CTL_TAOTE) << "stopped, trigger out on";

    drvtest::run(trigger_off);
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_CTL) & TIMER_CTL_TAOTE, 0u);

    drvtest::run(start_with_interrupt);
    EXPECT_NE(peek(TIMER1_BASE + TIMER_O_CTL) & TIMER_CTL_TAEN, 0u);
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_IMR), TIMER_IMR_TATOIM);
}

void timer_interrupt_on(void)
{
    configure_2ms();
    start_with_interrupt();
    IntEnable(INT_TIMER1A);
}
void timer_interrupt_off(void) { IntDisable(INT_TIMER1A); }

// Loaded with 79 999 the timer times out every 80 000 clocks; each time-out reaches the
// handler through the NVIC line that IntEnable opened, and none after IntDisable closed it.
TEST(Timer, LoadSetGivesThePeriodAndTheNvicLineFollowsIntEnable)
{
    drvtest::power_on();
    std::vector<uint64_t> served;
    sim::on_interrupt_done([&](unsigned vector) {
        if (vector == INT_TIMER1A) {
            served.push_back(sim::now());
        }
    });
    drvtest::run(clock_timer);
    drvtest::run(timer_interrupt_on);
    EXPECT_NE(peek(ISER0) & (1u << 21), 0u);
    drvtest::run_ms(21);

    // The handler is entered at the first access boundary of the idle loop after the time-out,
    // so the moments it returns jitter by a few cycles around the period.
    ASSERT_EQ(served.size(), 10u);
    for (std::size_t i = 1; i < served.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(served[i] - served[i - 1]), 80'000.0, 16.0) << "period " << i;
    }
    EXPECT_EQ(fixture_timer_interrupts, 10u);
    EXPECT_EQ(peek(TIMER1_BASE + TIMER_O_RIS) & TIMER_RIS_TATORIS, 0u) << "cleared by the handler";

    drvtest::run(timer_interrupt_off);
    EXPECT_EQ(peek(ISER0) & (1u << 21), 0u);
    drvtest::run_ms(10);
    EXPECT_EQ(served.size(), 10u);
    EXPECT_NE(peek(TIMER1_BASE + TIMER_O_RIS) & TIMER_RIS_TATORIS, 0u) << "time-out still raised";
    sim::on_interrupt_done([](unsigned) {});
}

uint32_t nvic_vector;
void enable_vector(void) { IntEnable(nvic_vector); }
void disable_vector(void) { IntDisable(nvic_vector); }

// One store of the line's bit to its bank, for lines in the first and later banks; system
// exception numbers are not NVIC lines and make no access at all.
TEST(IntEnable, WritesTheLinesBitToItsBankOnly)
{
    struct Case {
        uint32_t vector, bank, bit;
    };
    const Case cases[] = {{INT_ADC0SS0, 0, 14}, {INT_TIMER1A, 0, 21}, {16, 0, 0}, {47, 0, 31},
                          {48, 1, 0},           {108, 2, 28},         {154, 4, 10}};
    drvtest::power_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vector);
        nvic_vector = c.vector;
        EXPECT_EQ(drvtest::run_logged(enable_vector),
                  (std::vector<Access>{{true, ISER0 + 4u * c.bank, 1u << c.bit}}));
        EXPECT_NE(peek(ISER0 + 4u * c.bank) & (1u << c.bit), 0u);
        EXPECT_EQ(drvtest::run_logged(disable_vector),
                  (std::vector<Access>{{true, ICER0 + 4u * c.bank, 1u << c.bit}}));
        EXPECT_EQ(peek(ISER0 + 4u * c.bank) & (1u << c.bit), 0u);
    }
    for (uint32_t vector : {0u, 15u, 155u}) {
        nvic_vector = vector;
        EXPECT_TRUE(drvtest::run_logged(enable_vector).empty()) << vector;
        EXPECT_TRUE(drvtest::run_logged(disable_vector).empty()) << vector;
    }
}

}  // namespace
