// Running the firmware: run_until and its yield, pass counting, power-on, listeners.
#include "sim_fixture.h"

#include "firmware_runner.h"

namespace {

using namespace simtest;

using Running = SimTest;

TEST_F(Running, RunUntilStopsAtTheFirstAccessAtOrAfterTheTarget)
{
    clock_40mhz();
    const uint64_t start = sim::now();
    sim::run_until(start + 1'000u);
    EXPECT_GE(sim::now(), start + 1'000u);
    EXPECT_LT(sim::now(), start + 1'200u);
    // The tick take that reached the target is done when the firmware runs again.
    EXPECT_EQ(sim::counters().passes, (sim::now() - start) / 200u - 1u);
    const uint64_t passes = sim::counters().passes;
    sim::run_for(2'000u);
    EXPECT_EQ(sim::counters().passes, passes + 10u);
    // A target in the past returns at once.
    const uint64_t here = sim::now();
    sim::run_until(here - 1u);
    EXPECT_EQ(sim::now(), here);
}

TEST_F(Running, ResumedFirmwareCarriesOnWhereItYielded)
{
    static uint32_t calls;  // host memory: passes skipped by the fast-forward would not count
    calls = 0;
    sim::set_fast_forward(false);
    fixture_body = [] {
        ++calls;
        (void)hw_read32(SYSCTL + 0x060u);
        (void)hw_read32(SYSCTL + 0x060u);
    };
    clock_40mhz();
    // Each pass: two reads of 10 and the tick take of 200.
    sim::run_for(220u * 10u);
    EXPECT_EQ(calls, 10u);
    sim::run_for(220u * 5u);
    EXPECT_EQ(calls, 15u);
}

TEST_F(Running, PowerOnRestartsTheFirmwareAndResetsTheChipButKeepsTheClockAndBoard)
{
    clock_40mhz();
    enable_all_clocks();
    sim::set_analog_input(7, 1234);
    sim::run_for(10'000u);
    const uint64_t before = sim::now();
    sim::power_on();
    EXPECT_EQ(sim::now(), before);
    EXPECT_EQ(sim::peek(SYSCTL + 0x608u), 0u);
    EXPECT_EQ(sim::peek(SYSCTL + 0x060u), 0x078E3AD1u);
    EXPECT_FALSE(firmware_runner::halted());
    sim::run_for(1'000u);
    EXPECT_GT(sim::counters().passes, 0u);
    // The board input is still there after a power-on.
    clock_40mhz();
    enable_all_clocks();
    configure_adc();
    hw_write32(ADC0 + 0x028u, 0x1u);
    sim::run_for(10'000u);
    EXPECT_EQ(hw_read32(ADC0 + 0x048u), 1234u);
}

TEST_F(Running, HostAccessesChargeTimeAndRunInterruptsButNeverYield)
{
    clock_40mhz();
    enable_all_clocks();
    record_entries();
    start_timer(999, false, true);
    const uint64_t start = sim::now();
    while (sim::now() < start + 5'000u) {
        (void)hw_read32(TIMER1 + 0x000u);
    }
    EXPECT_EQ(entries.size(), 5u);
    EXPECT_EQ(sim::counters().passes, 0u);
}

TEST_F(Running, InterruptListenerHearsEachHandlerAfterItReturns)
{
    clock_40mhz();
    enable_all_clocks();
    record_entries();
    std::vector<std::pair<unsigned, uint64_t>> done;
    sim::on_interrupt_done([&](unsigned vector) { done.emplace_back(vector, sim::now()); });
    start_timer(39'999, false, true);
    sim::run_for(100'000u);
    ASSERT_EQ(done.size(), 2u);
    ASSERT_EQ(entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(done[i].first, 37u);
        EXPECT_EQ(done[i].second, entries[i].cycle + 10u + 10u);  // ICR write, exit
    }
}

TEST_F(Running, RunUntilFromAListenerInsideTheRunDoesNothing)
{
    sim::set_fast_forward(false);  // every pass heard
    clock_40mhz();
    unsigned calls = 0;
    uint64_t before = 0;
    uint64_t after = 0;
    sim::on_loop_pass([&](uint64_t) {
        if (++calls == 4u) {
            before = sim::now();
            sim::run_for(100'000u);
            after = sim::now();
        }
    });
    const uint64_t start = sim::now();
    sim::run_until(start + 2'000u);
    sim::on_loop_pass(nullptr);
    ASSERT_GE(calls, 4u);
    EXPECT_EQ(after, before);
    // The run in progress kept its own target: it ends at the first 200-cycle tick take at or
    // after it.
    EXPECT_GE(sim::now(), start + 2'000u);
    EXPECT_LT(sim::now(), start + 2'200u);
}

TEST_F(Running, PeekHasNoSideEffect)
{
    clock_40mhz();
    enable_all_clocks();
    configure_adc();
    sim::set_unselected_current(321);
    hw_write32(ADC0 + 0x028u, 0x8u);
    sim::run_for(2'000u);
    const uint64_t t = sim::now();
    EXPECT_EQ(sim::peek(ADC0 + 0x0A8u), 321u);
    EXPECT_EQ(sim::peek(ADC0 + 0x0A8u), 321u);
    EXPECT_EQ(sim::peek(0x60000000u), 0u);
    EXPECT_EQ(sim::now(), t);
    EXPECT_FALSE(sim::faulted());
    EXPECT_EQ(hw_read32(ADC0 + 0x0A8u), 321u);
    EXPECT_EQ(hw_read32(ADC0 + 0x0A8u), 0u);
}

}  // namespace
