// Hardware set-up and the sampling clock on the simulated chip: what hal_init leaves behind,
// the 2 ms tick, and a timer that already runs when hal_init and hal_adc_start are called.
#include <vector>

#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"
#include "hal_fixture.h"
#include "hal_io_internal.h"

namespace {

using namespace hal_fixture;

constexpr uint32_t TIMER_O_TAILR = 0x028;
constexpr uint32_t TIMER_O_IMR = 0x018;
constexpr uint32_t TIMER_CTL_TAOTE = 1u << 5;

uint32_t timer1(uint32_t offset) { return sim::peek(TIMER1_BASE + offset); }

class HalInit : public HalTest {};

TEST_F(HalInit, LeavesTimersStoppedAndFiltersAtTheirStartValues)
{
    // Dirty what hal_init must set, and the A1 record, which it must leave alone.
    firmware().startup = [] {
        hal_timer_set(3, 100, TIMER_MODE_AUTO_REPEAT);
        hal_timer_set(9, 5, TIMER_MODE_SINGLE);
        input[DIN_A2].high = 0;
        input[DIN_A2].changed = 1;
        input[DIN_A2].timer = 5;
        input[DIN_A1].timer = 3;
        input_filter_period = INPUT_FILTER_PERIOD;
        hal_init();
        hal_adc_start();
    };
    power_up();
    for (uint32_t slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(hal_timer_expired(slot), 1) << slot;
        EXPECT_EQ(hal_timer_event(slot), 0) << slot;
        EXPECT_EQ(hal_timer_remaining_mS(slot), 0u) << slot;
    }
    for (unsigned ch = 0; ch < ANALOGUE_INPUT_COUNT; ++ch) {
        EXPECT_EQ(int(input[ch].high), 1) << ch;
        EXPECT_EQ(int(input[ch].changed), 0) << ch;
        EXPECT_EQ(uint32_t{input[ch].timer}, 0u) << ch;
    }
    EXPECT_EQ(int(input[DIN_A1].high), 0);
    EXPECT_EQ(uint32_t{input[DIN_A1].timer}, 3u);
    EXPECT_EQ(uint32_t{input_filter_period}, 0u);
}

TEST_F(HalInit, SamplingClockTicksEvery2msAndEachTickIsSampled)
{
    std::vector<uint64_t> ticks;
    interrupt_listener() = [&](unsigned vector) {
        if (vector == VECTOR_TIMER1A) {
            ticks.push_back(sim::now());
        }
    };
    power_up();
    EXPECT_EQ(timer1(TIMER_O_TAILR), 79'999u);
    EXPECT_NE(timer1(TIMER_O_CTL) & TIMER_CTL_TAEN, 0u);
    EXPECT_NE(timer1(TIMER_O_CTL) & TIMER_CTL_TAOTE, 0u);

    const sim::Counters before = sim::counters();
    run_adc_interrupts(10);
    const sim::Counters after = sim::counters();
    EXPECT_EQ(after.timer_interrupts - before.timer_interrupts, 10u);
    ASSERT_GE(ticks.size(), 10u);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), static_cast<double>(TICK), 1000.0);
    }
}

TEST_F(HalInit, NothingIsSampledBeforeAdcStart)
{
    firmware().startup = [] { hal_init(); };
    power_up();
    const sim::Counters before = sim::counters();
    run_ms(10);
    EXPECT_EQ(sim::counters().timer_interrupts, before.timer_interrupts);
    EXPECT_EQ(sim::counters().adc_interrupts, before.adc_interrupts);

    hal_adc_start();
    run_ms(10);
    EXPECT_GE(sim::counters().timer_interrupts - before.timer_interrupts, 4u);
    EXPECT_GE(sim::counters().adc_interrupts - before.adc_interrupts, 4u);
}

// A timer that already runs (here a 1 ms timer without ADC trigger or interrupt) is neither
// reconfigured by hal_init nor given its interrupt by hal_adc_start.
TEST_F(HalInit, AlreadyRunningTimerIsLeftAsItIs)
{
    firmware().startup = [] {
        SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER1);
        while (!SysCtlPeripheralReady(SYSCTL_PERIPH_TIMER1)) {
        }
        TimerConfigure(TIMER1_BASE, TIMER_CFG_PERIODIC);
        TimerLoadSet(TIMER1_BASE, TIMER_A, 39'999);
        TimerEnable(TIMER1_BASE, TIMER_A);
        hal_init();
        hal_adc_start();
    };
    power_up();
    EXPECT_EQ(timer1(TIMER_O_TAILR), 39'999u);
    EXPECT_NE(timer1(TIMER_O_CTL) & TIMER_CTL_TAEN, 0u);
    EXPECT_EQ(timer1(TIMER_O_CTL) & TIMER_CTL_TAOTE, 0u);
    EXPECT_EQ(timer1(TIMER_O_IMR), 0u);

    const sim::Counters before = sim::counters();
    run_ms(20);
    EXPECT_EQ(sim::counters().timer_interrupts, before.timer_interrupts);
    EXPECT_EQ(sim::counters().adc_interrupts, before.adc_interrupts);
}

}  // namespace
