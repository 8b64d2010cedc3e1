// NVIC: enables and pendings, dispatch order, no nesting, level lines and the pending latch,
// unexpected interrupts.
#include "sim_fixture.h"

#include "firmware_runner.h"

namespace {

using namespace simtest;

struct Event {
    char what;  // '<' entry, '>' exit
    unsigned vector;
};
std::vector<Event> trace;

class Nvic : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        trace.clear();
    }
};

TEST_F(Nvic, PendingInterruptsRunLowestNumberFirstAndNeverNest)
{
    fixture_irq_hook = [](unsigned vector) {
        trace.push_back({'<', vector});
        if (vector == 33u) {
            hw_write32(NVIC + 0x200u, 1u << 14);  // pend vector 30 from inside a handler
        }
        trace.push_back({'>', vector});
    };
    hw_write32(NVIC + 0x100u, (1u << 14) | (1u << 15) | (1u << 17) | (1u << 21));
    hw_write32(NVIC + 0x200u, (1u << 21) | (1u << 17) | (1u << 15));
    sim::run_until(sim::now() + 2'000u);

    const std::vector<std::pair<char, unsigned>> expected = {
        {'<', 31}, {'>', 31}, {'<', 33}, {'>', 33}, {'<', 30}, {'>', 30}, {'<', 37}, {'>', 37}};
    ASSERT_EQ(trace.size(), expected.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].what, expected[i].first) << i;
        EXPECT_EQ(trace[i].vector, expected[i].second) << i;
    }
    EXPECT_EQ(hw_read32(NVIC + 0x200u), 0u);
}

TEST_F(Nvic, DisabledInterruptStaysPendingUntilEnabledOrCleared)
{
    fixture_irq_hook = [](unsigned vector) { trace.push_back({'<', vector}); };
    hw_write32(NVIC + 0x200u, 1u << 21);
    sim::run_until(sim::now() + 1'000u);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(hw_read32(NVIC + 0x200u), 1u << 21);
    hw_write32(NVIC + 0x280u, 1u << 21);
    hw_write32(NVIC + 0x100u, 1u << 21);
    sim::run_until(sim::now() + 1'000u);
    EXPECT_TRUE(trace.empty());
    hw_write32(NVIC + 0x200u, 1u << 21);
    EXPECT_TRUE(trace.empty());  // taken before the next access
    EXPECT_EQ(hw_read32(NVIC + 0x100u), 1u << 21);
    ASSERT_EQ(trace.size(), 1u);
    hw_write32(NVIC + 0x180u, 1u << 21);
    EXPECT_EQ(hw_read32(NVIC + 0x100u), 0u);
}

TEST_F(Nvic, LevelLineReentersTheHandlerUntilTheSourceIsCleared)
{
    clock_40mhz();
    enable_all_clocks();
    static int runs;
    runs = 0;
    fixture_irq_hook = [](unsigned) {
        if (++runs == 3) {
            hw_write32(TIMER1 + 0x024u, 1u);
        }
    };
    start_timer(999'999, false, true);
    sim::run_until(sim::now() + 1'100'000u);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(sim::counters().timer_interrupts, 3u);
}

// Timer 1A's line while its NVIC enable is off: a time-out raises it, ICR drops it again.
TEST_F(Nvic, PendingIsLatchedFromTheLineUntilEntryOrClear)
{
    clock_40mhz();
    enable_all_clocks();
    static int runs;
    runs = 0;
    fixture_irq_hook = [](unsigned) { ++runs; };
    start_timer(999, false, true);
    hw_write32(NVIC + 0x180u, 1u << 21);
    const auto pulse = [] {
        sim::run_until(sim::now() + 1'000u);
        ASSERT_EQ(hw_read32(TIMER1 + 0x01Cu), 1u);
        hw_write32(TIMER1 + 0x000u, 0u);  // stopped: no time-out on the way
        hw_write32(TIMER1 + 0x024u, 1u);  // the line falls
    };
    pulse();
    EXPECT_EQ(hw_read32(NVIC + 0x200u), 1u << 21) << "the pulse is latched";
    hw_write32(NVIC + 0x100u, 1u << 21);
    (void)hw_read32(NVIC + 0x200u);
    EXPECT_EQ(runs, 1) << "taken although its source is gone";
    EXPECT_EQ(hw_read32(NVIC + 0x200u), 0u);

    // ICPR clears a latched pulse; an asserted line pends again at once.
    hw_write32(NVIC + 0x180u, 1u << 21);
    start_timer(999, false, true);
    hw_write32(NVIC + 0x180u, 1u << 21);
    pulse();
    hw_write32(NVIC + 0x280u, 1u << 21);
    EXPECT_EQ(hw_read32(NVIC + 0x200u), 0u);
    start_timer(999, false, true);
    hw_write32(NVIC + 0x180u, 1u << 21);
    sim::run_until(sim::now() + 1'000u);
    hw_write32(NVIC + 0x280u, 1u << 21);
    EXPECT_EQ(hw_read32(NVIC + 0x200u), 1u << 21) << "the line is still asserted";
    EXPECT_EQ(runs, 1);
}

TEST_F(Nvic, InterruptThroughADefaultEntryStopsTheRun)
{
    struct Case {
        unsigned irq;
        const char *message;
    };
    for (const Case c : {Case{29, "unexpected interrupt 45: IntDefaultHandler"},
                         Case{34, "unexpected interrupt 50: empty vector-table entry"}}) {
        sim::power_on();
        hw_write32(NVIC + 0x100u + 4u * (c.irq / 32u), 1u << (c.irq % 32u));
        sim::run_until(sim::now() + 1'000u);
        ASSERT_FALSE(sim::faulted());
        hw_write32(NVIC + 0xF00u, c.irq);  // STIR, from the host
        EXPECT_FALSE(sim::faulted());
        (void)hw_read32(NVIC + 0x100u);  // taken at the next access: refused
        EXPECT_TRUE(sim::faulted());
        EXPECT_EQ(sim::fault_message(), c.message);
    }
}

TEST_F(Nvic, UnexpectedInterruptInsideTheFirmwareHaltsIt)
{
    static bool pended;
    pended = false;
    fixture_body = [] {
        if (!pended) {
            pended = true;
            hw_write32(NVIC + 0x100u, 1u << 29);
            hw_write32(NVIC + 0x200u, 1u << 29);
        }
    };
    sim::run_until(10'000u + sim::now());
    EXPECT_TRUE(sim::faulted());
    EXPECT_TRUE(firmware_runner::halted());
    EXPECT_EQ(sim::fault_message(), "unexpected interrupt 45: IntDefaultHandler");
}

}  // namespace
