// The fast-forward changes nothing but the speed: the same run with it on and off gives the
// same pins at the same cycles, the same firmware RAM and the same counters.
#include "sim_fixture.h"

#include "firmware_runner.h"

#include <cstring>

namespace {

using namespace simtest;

uint64_t executed_passes;  // host memory: counts the passes that really ran

// One step of a countdown that lives in a local; 1 when it runs out.
inline uint32_t count_down(uint32_t &left)
{
    return left > 0u && --left == 0u ? 1u : 0u;
}

// A loop with state the firmware RAM does not show: countdowns and a tick sum kept only in
// locals, as many as there are callee-saved registers, so they live in registers (and on the
// stack) across the tick take. A fast-forward that missed any of them would skip passes that
// count down, and the LEDs would toggle late.
void ticking_loop()
{
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    uint32_t ticks = 0;
    uint32_t led = 0;
    for (;;) {
        ++executed_passes;
        const uint32_t taken = hw_exchange32(&fixture_tick, 0u);
        ticks += taken;
        if (taken != 0u) {
            switch (ticks % 4u) {
            case 0: a = 13u + (ticks & 7u); break;
            case 1: b = 29u; break;
            case 2: c = 7u + (ticks & 15u); break;
            default: d = 41u; break;
            }
        }
        // Every countdown steps in every pass.
        const uint32_t ran_out = count_down(a) + count_down(b) + count_down(c) + count_down(d);
        if (ran_out != 0u) {
            led = (led + 1u) & 3u;
            hw_write32(PORTA + (0x06u << 2), led << 1);
        }
        if (hw_exchange8(&fixture_flag, 0u) != 0u) {
            fixture_ram[0] += ticks;
        }
        // The air switch, read through PF4 as a digital input.
        fixture_ram[1] = hw_read32(PORTF + (0x10u << 2));
        if (ticks % 50u == 49u) {
            fixture_ram[2] = hw_read32(TIMER1 + 0x048u);  // the counter: follows the clock
        }
    }
}

// A loop that watches the converter work: its busy flag and FIFO level change at step ends
// that raise no interrupt, and each change toggles a pin. Passes that see no change repeat,
// so a shortcut past a step end would show as a late toggle.
void polling_loop()
{
    uint32_t last = 0;
    uint32_t led = 0;
    for (;;) {
        ++executed_passes;
        (void)hw_exchange32(&fixture_tick, 0u);
        const uint32_t seen =
            (hw_read32(ADC0 + 0x000u) & 0x10000u) | (hw_read32(ADC0 + 0x04Cu) & 0xFFu);
        if (seen != last) {
            last = seen;
            led ^= 2u;
            hw_write32(PORTA + (0x02u << 2), led);
        }
    }
}

void handlers(unsigned vector)
{
    if (vector == 37u) {
        hw_write32(TIMER1 + 0x024u, 1u);
        hw_write32(PORTA + (0x01u << 2), 0x01u);
        fixture_tick = fixture_tick + 1u;
        if ((fixture_ram[3]++ % 3u) == 0u) {
            fixture_flag = 1;
        }
    } else if (vector == 30u) {
        hw_write32(PORTA + (0x01u << 2), 0x00u);
        hw_write32(ADC0 + 0x00Cu, 1u);
        for (unsigned i = 0; i < 8; ++i) {
            fixture_ram[4u + i] = hw_read32(ADC0 + 0x048u);
        }
        (void)hw_read32(ADC0 + 0x0A8u);
        (void)hw_read32(ADC0 + 0x088u);
        (void)hw_read32(ADC0 + 0x088u);
        (void)hw_read32(ADC0 + 0x088u);
    }
}

struct Outcome {
    std::vector<sim::PinChange> pins;
    uint32_t ram[16];
    sim::Counters counters;
    uint64_t now;
    uint64_t executed;
};

Outcome run_scenario(bool fast_forward, void (*loop)() = ticking_loop)
{
    Outcome out{};
    executed_passes = 0;
    sim::set_fast_forward(fast_forward);
    sim::set_air_switch(false);
    for (unsigned ain = 0; ain < 12; ++ain) {
        sim::set_analog_input(ain, 500u + 10u * ain);
    }
    sim::power_on();
    const uint64_t start = sim::now();  // cycles below are counted from the power-on
    sim::on_pin_change([&](const sim::PinChange &c) {
        out.pins.push_back(c);
        out.pins.back().cycle -= start;
    });
    fixture_loop = loop;
    fixture_irq_hook = handlers;
    clock_40mhz();
    enable_all_clocks();
    hw_write32(PORTA + 0x400u, 0x07u);
    hw_write32(PORTA + 0x51Cu, 0x07u);
    hw_write32(PORTF + 0x51Cu, 0x10u);
    configure_adc();
    hw_write32(ADC0 + 0x008u, 1u);
    hw_write32(NVIC + 0x100u, 1u << 14);
    start_timer(79'999, true, true);

    // Host actions between runs of odd lengths, some ending inside a handler's work.
    const uint64_t chunks[] = {1'234'567, 40'000'000, 3, 777'777, 12'345'678, 80'000, 5'000'000};
    unsigned i = 0;
    for (const uint64_t chunk : chunks) {
        sim::run_for(chunk);
        sim::set_analog_input(i % 12u, 3000u + i);
        sim::set_air_switch((i & 1u) == 0u);
        ++i;
    }
    std::memcpy(out.ram, fixture_ram, sizeof out.ram);
    out.counters = sim::counters();
    out.now = sim::now() - start;
    out.executed = executed_passes;
    fixture_loop = nullptr;
    fixture_irq_hook = nullptr;
    sim::on_pin_change(nullptr);
    return out;
}

using FastForward = SimTest;

void expect_same_run(const Outcome &slow, const Outcome &fast)
{

    EXPECT_EQ(slow.now, fast.now);
    EXPECT_EQ(slow.counters.passes, fast.counters.passes);
    EXPECT_EQ(slow.counters.timer_interrupts, fast.counters.timer_interrupts);
    EXPECT_EQ(slow.counters.adc_interrupts, fast.counters.adc_interrupts);
    EXPECT_EQ(std::memcmp(slow.ram, fast.ram, sizeof slow.ram), 0);
    ASSERT_EQ(slow.pins.size(), fast.pins.size());
    for (std::size_t k = 0; k < slow.pins.size(); ++k) {
        ASSERT_EQ(slow.pins[k].cycle, fast.pins[k].cycle) << k;
        ASSERT_EQ(slow.pins[k].port, fast.pins[k].port) << k;
        ASSERT_EQ(slow.pins[k].pin, fast.pins[k].pin) << k;
        ASSERT_EQ(slow.pins[k].level, fast.pins[k].level) << k;
    }
}

TEST_F(FastForward, GivesTheSameRunAsRunningEveryPass)
{
    const Outcome slow = run_scenario(false);
    const Outcome fast = run_scenario(true);
    ASSERT_FALSE(sim::faulted()) << sim::fault_message();
    expect_same_run(slow, fast);

    // The run did enough to be worth comparing, and the shortcut really skipped passes.
    EXPECT_GT(slow.counters.timer_interrupts, 500u);
    EXPECT_GT(slow.pins.size(), 1'500u);
    EXPECT_GE(slow.executed, slow.counters.passes);
    EXPECT_LT(fast.executed * 4u, fast.counters.passes);
}

TEST_F(FastForward, StopsAtEveryConverterStepWhenTheLoopReadsTheConverter)
{
    const Outcome slow = run_scenario(false, polling_loop);
    const Outcome fast = run_scenario(true, polling_loop);
    ASSERT_FALSE(sim::faulted()) << sim::fault_message();
    expect_same_run(slow, fast);
    EXPECT_GT(slow.pins.size(), 5'000u);
    EXPECT_LT(fast.executed * 4u, fast.counters.passes);
}

}  // namespace
