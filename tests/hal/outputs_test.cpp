// Output drivers and LEDs on the simulated chip: pins, levels, read-back, and that one pin's
// write never disturbs another pin of its port.
#include <array>
#include <vector>

#include "hal_fixture.h"

namespace {

using namespace hal_fixture;

struct OutputPin {
    out_t channel;
    char port;
    unsigned pin;
    bool on_level;
};

constexpr OutputPin output_pins[] = {
    {OUT_OCD, 'B', 7, true},  {OUT1_0, 'B', 3, true},    {OUT1_1, 'C', 4, true},
    {OUT2_0, 'C', 5, true},   {OUT2_1, 'C', 6, true},    {OUT3_0, 'C', 7, true},
    {OUT3_1, 'D', 6, true},   {OUT3_2, 'D', 7, true},    {OUT3_3, 'B', 2, true},
    {OUT_4, 'A', 6, true},    {OUT_5, 'A', 7, true},     {OUT_20Amp, 'B', 6, false},
};

// Every pin of ports A to D except PA0, which the interrupts drive.
using PortSnapshot = std::array<bool, 32>;

PortSnapshot snapshot_ports()
{
    PortSnapshot levels{};
    for (unsigned i = 1; i < levels.size(); ++i) {
        levels[i] = sim::pin_level(static_cast<char>('A' + i / 8), i % 8);
    }
    return levels;
}

unsigned snapshot_index(char port, unsigned pin) { return static_cast<unsigned>(port - 'A') * 8 + pin; }

class HalOutputs : public HalTest {};

TEST_F(HalOutputs, EveryOutputIsOffAfterInit)
{
    power_up();
    for (const OutputPin &out : output_pins) {
        EXPECT_EQ(sim::pin_level(out.port, out.pin), !out.on_level)
            << "channel " << int(out.channel) << " on P" << out.port << out.pin;
        EXPECT_EQ(hal_output_get(out.channel), 0);
    }
    EXPECT_EQ(mux_pattern(), 0x00);
}

TEST_F(HalOutputs, EachChannelDrivesOnlyItsOwnPinAtItsOwnLevel)
{
    power_up();
    for (const OutputPin &out : output_pins) {
        SCOPED_TRACE(testing::Message() << "channel " << int(out.channel));
        PortSnapshot expected = snapshot_ports();

        hal_output_set(out.channel, 1);
        expected[snapshot_index(out.port, out.pin)] = out.on_level;
        EXPECT_EQ(snapshot_ports(), expected);
        EXPECT_EQ(hal_output_get(out.channel), 1);

        // Writing the state it already has changes nothing and keeps the read-back.
        hal_output_set(out.channel, 1);
        EXPECT_EQ(snapshot_ports(), expected);
        EXPECT_EQ(hal_output_get(out.channel), 1);

        hal_output_set(out.channel, 0);
        expected[snapshot_index(out.port, out.pin)] = !out.on_level;
        EXPECT_EQ(snapshot_ports(), expected);
        EXPECT_EQ(hal_output_get(out.channel), 0);
    }
}

TEST_F(HalOutputs, ReadBackIsTheCommandNotThePin)
{
    power_up();
    hal_output_set(OUT_20Amp, 1);
    EXPECT_FALSE(sim::pin_level('B', 6));  // the fan output is on when low
    EXPECT_EQ(hal_output_get(OUT_20Amp), 1);
    hal_output_set(OUT1_0, 1);
    hal_output_set(OUT3_2, 1);
    for (const OutputPin &out : output_pins) {
        const bool commanded = out.channel == OUT_20Amp || out.channel == OUT1_0 || out.channel == OUT3_2;
        EXPECT_EQ(hal_output_get(out.channel), commanded ? 1 : 0) << int(out.channel);
    }
}

TEST_F(HalOutputs, ChannelAboveElevenIsIgnored)
{
    power_up();
    hal_output_set(OUT3_3, 1);
    const PortSnapshot before = snapshot_ports();
    for (unsigned channel : {12u, 13u, 255u}) {
        hal_output_set(static_cast<out_t>(channel), 1);
        EXPECT_EQ(hal_output_get(channel), 0) << channel;
    }
    EXPECT_EQ(snapshot_ports(), before);
    for (const OutputPin &out : output_pins) {
        EXPECT_EQ(hal_output_get(out.channel), out.channel == OUT3_3 ? 1 : 0);
    }
}

TEST_F(HalOutputs, GreenLedFollowsItsCommand)
{
    power_up();
    hal_green_led(1);
    EXPECT_TRUE(sim::pin_level('A', 1));
    hal_green_led(0);
    EXPECT_FALSE(sim::pin_level('A', 1));
}

// The other LED is lit by each tick and put out when that tick's conversions are complete.
TEST_F(HalOutputs, OtherLedIsLitWhileEachSetOfConversionsRuns)
{
    std::vector<sim::PinChange> pa0;
    pin_listener() = [&](const sim::PinChange &change) {
        if (change.port == 'A' && change.pin == 0) {
            pa0.push_back(change);
        }
    };
    std::vector<std::pair<unsigned, bool>> level_after_interrupt;
    interrupt_listener() = [&](unsigned vector) {
        level_after_interrupt.emplace_back(vector, sim::pin_level('A', 0));
    };
    power_up();
    run_adc_interrupts(10);

    ASSERT_GE(pa0.size(), 19u);
    for (std::size_t i = 0; i + 1 < pa0.size(); ++i) {
        EXPECT_NE(pa0[i].level, pa0[i + 1].level);
        if (pa0[i].level) {
            // Twelve conversion steps of 16 conversions each take about 0.2 ms.
            const uint64_t lit = pa0[i + 1].cycle - pa0[i].cycle;
            EXPECT_GT(lit, 4000u);
            EXPECT_LT(lit, 20000u);
        }
    }
    for (auto [vector, level] : level_after_interrupt) {
        EXPECT_EQ(level, vector == VECTOR_TIMER1A) << "after vector " << vector;
    }
}

// The foreground writes port A on every pass while both interrupts drive PA0: no write may
// bring back an old PA0 level, and the port's untouched pins never move.
TEST_F(HalOutputs, ForegroundWritesLeaveTheInterruptsLedAlone)
{
    bool pa0_expected = false;
    unsigned pa0_mismatches = 0;
    unsigned pass = 0;
    firmware().pass = [&] {
        ++pass;
        hal_output_set(OUT_4, pass % 2);
        hal_green_led(static_cast<unsigned char>((pass / 3) % 2));
        if (sim::pin_level('A', 0) != pa0_expected) {
            ++pa0_mismatches;
        }
    };
    interrupt_listener() = [&](unsigned vector) {
        if (vector == VECTOR_TIMER1A) {
            pa0_expected = true;
        } else if (vector == VECTOR_ADC0SS0) {
            pa0_expected = false;
        }
    };
    unsigned pa0_rises = 0;
    unsigned pa7_changes = 0;
    pin_listener() = [&](const sim::PinChange &change) {
        if (change.port == 'A' && change.pin == 0 && change.level) {
            ++pa0_rises;
        }
        if (change.port == 'A' && change.pin == 7) {
            ++pa7_changes;
        }
    };
    power_up();
    hal_output_set(OUT_5, 1);  // PA7 high; nothing may take it down
    pa7_changes = 0;
    pa0_rises = 0;
    const uint64_t ticks_before = sim::counters().timer_interrupts;

    run_adc_interrupts(20);

    EXPECT_GT(pass, 200u);
    EXPECT_EQ(pa0_mismatches, 0u);
    EXPECT_EQ(pa0_rises, sim::counters().timer_interrupts - ticks_before);
    EXPECT_EQ(pa7_changes, 0u);
    EXPECT_TRUE(sim::pin_level('A', 7));
}

}  // namespace
