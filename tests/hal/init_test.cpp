// Hardware set-up and the sampling clock on the simulated chip: what hal_init leaves behind,
// the 2 ms tick, and a timer that already runs when hal_init and hal_adc_start are called.
// Every test runs under both behaviours of the commit register the chip may have.
#include <vector>

#include "chip.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"
#include "driverlib/tm4c123gh6pm_regs.h"
#include "hal_fixture.h"
#include "hal_io_internal.h"

namespace {

using namespace hal_fixture;

constexpr uint32_t TIMER_O_TAILR = 0x028;
constexpr uint32_t TIMER_O_IMR = 0x018;
constexpr uint32_t TIMER_CTL_TAOTE = 1u << 5;

uint32_t timer1(uint32_t offset) { return sim::peek(TIMER1_BASE + offset); }

// The parameter: whether the commit bits of the unprotected pins are writable.
class HalInit : public HalTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        sim::detail::choices.commit_all_bits_writable = GetParam();
        HalTest::SetUp();
    }
    void TearDown() override
    {
        HalTest::TearDown();
        sim::detail::choices = {};
        sim::set_costs(sim::Costs{});
    }
};

INSTANTIATE_TEST_SUITE_P(CommitRegister, HalInit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "EveryBitWritable" : "ProtectedBitsOnly";
                         });

constexpr uint32_t port_base[6] = {GPIO_PORTA_BASE, GPIO_PORTB_BASE, GPIO_PORTC_BASE,
                                   GPIO_PORTD_BASE, GPIO_PORTE_BASE, GPIO_PORTF_BASE};

uint32_t gpio(unsigned port, uint32_t offset) { return sim::peek(port_base[port] + offset); }

TEST_P(HalInit, EveryPinTakesItsRoleAndTheRestKeepTheirReset)
{
    struct Port {
        uint8_t outputs, analogue, reset_digital;  // reset_digital: JTAG pins, AFSEL and DEN
    };
    const Port ports[6] = {{0xC3, 0x00, 0x00}, {0xCC, 0x30, 0x00}, {0xF0, 0x00, 0x0F},
                           {0xC0, 0x0F, 0x00}, {0x00, 0x3F, 0x00}, {0x1F, 0x00, 0x00}};
    power_up();
    for (unsigned p = 0; p < 6; ++p) {
        const Port &port = ports[p];
        const char letter = static_cast<char>('A' + p);
        const uint32_t rest = 0xFFu & ~uint32_t{port.outputs} & ~uint32_t{port.analogue};
        EXPECT_EQ(gpio(p, GPIO_O_DIR), port.outputs) << letter;
        EXPECT_EQ(gpio(p, GPIO_O_DEN), port.outputs | (port.reset_digital & rest)) << letter;
        EXPECT_EQ(gpio(p, GPIO_O_AFSEL), port.analogue | (port.reset_digital & rest)) << letter;
        EXPECT_EQ(gpio(p, GPIO_O_AMSEL), port.analogue) << letter;
    }
    // OUT3_1 shares its port with a committed pin, as the multiplexer lines do.
    hal_output_set(OUT3_1, 1);
    EXPECT_TRUE(sim::pin_level('D', 6));
}

// With one-cycle register accesses the peripherals' ready delays are not hidden by the
// access cost: only the waits for the ready flags keep the set-up clear of a bus fault.
TEST_P(HalInit, SetsUpWithOneCycleRegisterAccesses)
{
    sim::Costs quick;
    quick.register_access = 1;
    quick.exchange8 = 1;
    sim::set_costs(quick);
    firmware().startup = [] {
        hal_init();
        hal_eeprom_init();
        hal_adc_start();
    };
    sim::set_eeprom_word(17, 1234);
    power_up();
    EXPECT_EQ(g_ui32EEStatus, 1u);
    uint32_t word = 0;
    hal_eeprom_read(&word, 68, 4);  // block 1: the block register is written
    EXPECT_EQ(word, 1234u);
    word = 4321;
    hal_eeprom_write(&word, 64, 4);
    EXPECT_EQ(sim::eeprom_word(16), 4321u);
    run_adc_interrupts(2);
}

TEST_P(HalInit, LeavesTimersStoppedAndFiltersAtTheirStartValues)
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

TEST_P(HalInit, SamplingClockTicksEvery2msAndEachTickIsSampled)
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

TEST_P(HalInit, NothingIsSampledBeforeAdcStart)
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
TEST_P(HalInit, AlreadyRunningTimerIsLeftAsItIs)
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
