// The fast-forward changes nothing but the speed: the same run with it on and off gives the
// same pins at the same cycles, the same firmware RAM and the same counters.
#include "sim_fixture.h"

#include "firmware_runner.h"

#include <cstring>

namespace {

using namespace simtest;

uint64_t executed_passes;  // host memory: counts the passes that really ran

// A loop with state the firmware RAM does not show: a countdown and a tick sum kept only in
// locals. A fast-forward that looked at RAM alone would skip the passes that count down, and
// the LED would toggle late.
void ticking_loop()
{
    uint32_t countdown = 0;
    uint32_t ticks = 0;
    uint32_t led = 0;
    for (;;) {
        ++executed_passes;
        const uint32_t taken = hw_exchange32(&fixture_tick, 0u);
        ticks += taken;
        if (taken != 0u && ticks % 3u == 0u) {
            countdown = 37u + (ticks & 7u);
        }
        if (countdown > 0u && --countdown == 0u) {
            led ^= 1u;
            hw_write32(PORTA + (0x02u << 2), led << 1);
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

Outcome run_scenario(bool fast_forward)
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
    fixture_loop = ticking_loop;
    fixture_irq_hook = handlers;
    clock_40mhz();
    enable_all_clocks();
    hw_write32(PORTA + 0x400u, 0x03u);
    hw_write32(PORTA + 0x51Cu, 0x03u);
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

TEST_F(FastForward, GivesTheSameRunAsRunningEveryPass)
{
    const Outcome slow = run_scenario(false);
    const Outcome fast = run_scenario(true);
    ASSERT_FALSE(sim::faulted()) << sim::fault_message();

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

    // The run did enough to be worth comparing, and the shortcut really skipped passes.
    EXPECT_GT(slow.counters.timer_interrupts, 500u);
    EXPECT_GT(slow.pins.size(), 1'500u);
    EXPECT_GE(slow.executed, slow.counters.passes);
    EXPECT_LT(fast.executed * 4u, fast.counters.passes);
}

}  // namespace
