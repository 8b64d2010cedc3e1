// Timer 1 time-outs and the ADC0 sequencers they trigger: timing, order, FIFOs, board inputs.
#include "sim_fixture.h"

#include <functional>
#include <vector>

namespace {

using namespace simtest;

constexpr uint64_t step = 16u * 40u;  // 16 conversions of 1 us

class AdcTimer : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim::Costs fine;
        fine.loop_pass = 1;  // a loop pass per cycle: interrupts are taken the cycle they pend
        sim::set_costs(fine);
        clock_40mhz();
        enable_all_clocks();
        record_entries();
    }
    static uint32_t read_fifo(unsigned n) { return hw_read32(ADC0 + 0x048u + 0x20u * n); }
    static uint32_t fifo_status(unsigned n) { return hw_read32(ADC0 + 0x04Cu + 0x20u * n); }
};

TEST_F(AdcTimer, TimerTimesOutEveryTailrPlusOneCyclesAndInterruptsWhenUnmasked)
{
    start_timer(79'999, false, true);
    const uint64_t start = sim::now();
    sim::run_until(start + 5u * 80'000u + 100u);
    ASSERT_EQ(entries.size(), 5u);
    for (unsigned k = 0; k < 5; ++k) {
        EXPECT_EQ(entries[k].vector, 37u);
        EXPECT_EQ(entries[k].cycle, start + 80'000u * (k + 1u) + 12u) << k;
    }
    EXPECT_EQ(sim::counters().timer_interrupts, 5u);
    // The counter counts down: TAILR just after a time-out, 0 on the cycle before the next.
    const uint32_t tar = hw_read32(TIMER1 + 0x048u);
    EXPECT_EQ(tar, 79'999u - (sim::now() - (start + 5u * 80'000u)));
}

TEST_F(AdcTimer, TimeOutWithTheInterruptMaskedOnlySetsTheRawFlag)
{
    start_timer(999, false, false);
    sim::run_until(sim::now() + 1'100u);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(hw_read32(TIMER1 + 0x01Cu), 1u);  // RIS
    EXPECT_EQ(hw_read32(TIMER1 + 0x020u), 0u);  // MIS
    hw_write32(TIMER1 + 0x024u, 1u);
    EXPECT_EQ(hw_read32(TIMER1 + 0x01Cu), 0u);
}

TEST_F(AdcTimer, TriggeredSequencersConvertOneAfterAnotherInPriorityOrder)
{
    configure_adc();
    hw_write32(ADC0 + 0x000u, 0u);      // reconfigured while disabled
    hw_write32(ADC0 + 0x0A4u, 0x6u);    // SS3: IE on its step too
    hw_write32(ADC0 + 0x084u, 0x600u);  // SS2: IE on its last step
    hw_write32(ADC0 + 0x000u, 0xDu);
    hw_write32(ADC0 + 0x008u, 0xDu);
    hw_write32(NVIC + 0x100u, 0xDu << 14);
    start_timer(79'999, true, true);
    const uint64_t timeout = sim::now() + 80'000u;
    sim::run_until(timeout + 13u * step);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].vector, 37u);
    EXPECT_EQ(entries[0].cycle, timeout + 12u);
    EXPECT_EQ(entries[1].vector, 33u);
    EXPECT_EQ(entries[1].cycle, timeout + step + 12u);
    EXPECT_EQ(entries[2].vector, 32u);
    EXPECT_EQ(entries[2].cycle, timeout + 4u * step + 12u);
    EXPECT_EQ(entries[3].vector, 30u);
    EXPECT_EQ(entries[3].cycle, timeout + 12u * step + 12u);
    EXPECT_EQ(sim::counters().adc_interrupts, 1u);

    // Lowest priority value first: with SS0 first it ends after its own eight steps.
    entries.clear();
    hw_write32(ADC0 + 0x000u, 0u);
    hw_write32(ADC0 + 0x020u, 0x3210u);
    hw_write32(ADC0 + 0x000u, 0xDu);
    const uint64_t next = timeout + 80'000u;
    sim::run_until(next + 13u * step);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].vector, 30u);
    EXPECT_EQ(entries[1].cycle, next + 8u * step + 12u);
}

TEST_F(AdcTimer, EachStepSamplesItsChannelAndTheMultiplexerAtConversionTime)
{
    configure_adc();
    for (unsigned ain = 0; ain < 12; ++ain) {
        sim::set_analog_input(ain, 100u + ain);
    }
    sim::set_output_current(2, 2002);
    sim::set_output_current(9, 909);
    sim::set_output_current(11, 1111);
    sim::set_output_current(12, 1212);
    sim::set_unselected_current(7);
    // PF0-PF4 outputs showing channel 2's pattern.
    hw_write32(PORTF + 0x520u, 0x4C4F434Bu);
    hw_write32(PORTF + 0x524u, 0x01u);
    hw_write32(PORTF + 0x400u, 0x1Fu);
    hw_write32(PORTF + 0x51Cu, 0x1Fu);
    hw_write32(PORTF + (0x1Fu << 2), 0x05u);
    hw_write32(ADC0 + 0x028u, 0xDu);  // processor trigger of all three
    sim::run_until(sim::now() + 13u * step);
    EXPECT_EQ(read_fifo(3), 2002u);
    EXPECT_EQ(read_fifo(2), 1212u);
    EXPECT_EQ(read_fifo(2), 1111u);
    EXPECT_EQ(read_fifo(2), 909u);
    for (unsigned ain : {7u, 8u, 9u, 10u, 11u, 0u, 1u, 3u}) {
        EXPECT_EQ(read_fifo(0), 100u + ain) << ain;
    }

    // A pattern of no output, and an input whose pin is not analogue.
    hw_write32(PORTF + (0x1Fu << 2), 0x14u);
    hw_write32(PORTE + 0x528u, 0x3Eu);  // PE0 (AIN3) isolated
    hw_write32(ADC0 + 0x028u, 0x9u);
    sim::run_until(sim::now() + 13u * step);
    EXPECT_EQ(read_fifo(3), 7u);
    for (unsigned i = 0; i < 7; ++i) {
        (void)read_fifo(0);
    }
    EXPECT_EQ(read_fifo(0), 0u);
}

// A board input or multiplexer change in the middle of a sequence reaches the steps that end
// after it and none before.
TEST_F(AdcTimer, ChangesDuringASequenceReachOnlyTheStepsThatEndAfterThem)
{
    configure_adc();
    for (unsigned ain = 0; ain < 12; ++ain) {
        sim::set_analog_input(ain, 100u + ain);
    }
    hw_write32(ADC0 + 0x028u, 0x1u);  // SS0: AIN7 8 9 10 11 0 1 3
    sim::run_until(sim::now() + 3u * step + step / 2u);
    sim::set_analog_input(8, 1008);   // its step has ended
    sim::set_analog_input(10, 1010);  // its step is in progress
    sim::set_analog_input(3, 1003);
    sim::run_until(sim::now() + 5u * step);
    for (const uint32_t expected : {107u, 108u, 109u, 1010u, 111u, 100u, 101u, 1003u}) {
        EXPECT_EQ(read_fifo(0), expected);
    }

    sim::set_output_current(2, 202);
    sim::set_output_current(5, 505);
    hw_write32(PORTF + 0x520u, 0x4C4F434Bu);
    hw_write32(PORTF + 0x524u, 0x01u);
    hw_write32(PORTF + 0x400u, 0x1Fu);
    hw_write32(PORTF + 0x51Cu, 0x1Fu);
    for (const auto &[switch_after, expected] : {std::pair{step / 2u, 505u}, {step, 202u}}) {
        hw_write32(PORTF + (0x1Fu << 2), 0x05u);  // channel 2
        hw_write32(ADC0 + 0x028u, 0x8u);          // SS3: AIN2, one step
        sim::run_until(sim::now() + switch_after);
        hw_write32(PORTF + (0x1Fu << 2), 0x10u);  // channel 5
        sim::run_until(sim::now() + step);
        EXPECT_EQ(read_fifo(3), expected) << switch_after;
    }
}

TEST_F(AdcTimer, FifosHoldTheirDepthThenOverflowAndUnderflow)
{
    configure_adc();
    sim::set_output_current(0, 0);
    sim::set_unselected_current(11);
    hw_write32(ADC0 + 0x028u, 0xDu);
    sim::run_until(sim::now() + 13u * step);
    EXPECT_EQ(fifo_status(3), 0x1000u);        // depth 1: full, pointers 0
    EXPECT_EQ(fifo_status(2), 0x030u);         // three of four: head 3, tail 0
    EXPECT_EQ(fifo_status(0) & 0x1100u, 0x1000u);
    EXPECT_EQ(hw_read32(ADC0 + 0x010u), 0u);

    sim::set_unselected_current(22);
    hw_write32(ADC0 + 0x028u, 0x8u);  // SS3 again, FIFO still full
    sim::run_until(sim::now() + 2u * step);
    EXPECT_EQ(hw_read32(ADC0 + 0x010u), 0x8u);  // OV3
    EXPECT_EQ(read_fifo(3), 11u);              // the first result kept, the new one lost
    EXPECT_EQ(fifo_status(3), 0x100u);         // empty
    EXPECT_EQ(read_fifo(3), 0u);
    EXPECT_EQ(hw_read32(ADC0 + 0x018u), 0x8u);  // UV3
    hw_write32(ADC0 + 0x018u, 0x8u);
    hw_write32(ADC0 + 0x010u, 0x8u);
    EXPECT_EQ(hw_read32(ADC0 + 0x018u), 0u);
    EXPECT_EQ(hw_read32(ADC0 + 0x010u), 0u);

    // Pointers move on with each read and wrap.
    for (unsigned i = 0; i < 3; ++i) {
        (void)read_fifo(2);
    }
    EXPECT_EQ(fifo_status(2), 0x133u);
    hw_write32(ADC0 + 0x028u, 0x4u);
    sim::run_until(sim::now() + 4u * step);
    EXPECT_EQ(fifo_status(2), 0x023u);  // head wrapped to 2, tail at 3
}

TEST_F(AdcTimer, InterruptStatusFollowsMaskAndClearsOnWrite)
{
    configure_adc();
    hw_write32(ADC0 + 0x028u, 0x1u);
    sim::run_until(sim::now() + 9u * step);
    EXPECT_EQ(hw_read32(ADC0 + 0x004u), 1u);
    EXPECT_EQ(hw_read32(ADC0 + 0x00Cu), 0u);  // masked
    hw_write32(ADC0 + 0x008u, 1u);
    EXPECT_EQ(hw_read32(ADC0 + 0x00Cu), 1u);
    EXPECT_EQ(hw_read32(NVIC + 0x200u) & (1u << 14), 1u << 14);  // the NVIC line is up
    hw_write32(ADC0 + 0x00Cu, 1u);
    EXPECT_EQ(hw_read32(ADC0 + 0x004u), 0u);
    EXPECT_EQ(hw_read32(NVIC + 0x200u) & (1u << 14), 1u << 14);  // the NVIC latched it
    hw_write32(NVIC + 0x280u, 1u << 14);
    EXPECT_EQ(hw_read32(NVIC + 0x200u) & (1u << 14), 0u);
    EXPECT_TRUE(entries.empty());  // never enabled in the NVIC
}

// The pin of AIN0 (PE3) in every mix of the three bits of its analogue set-up: only AFSEL and
// AMSEL set with DEN clear reach the converter.
TEST_F(AdcTimer, AnInputIsSampledOnlyFromAPinSetUpAsAnalogue)
{
    configure_adc();
    hw_write32(ADC0 + 0x000u, 0x5u);      // SS3 off while it is set to AIN0
    hw_write32(ADC0 + 0x0A0u, 0u);
    hw_write32(ADC0 + 0x000u, 0xDu);
    sim::set_analog_input(0, 1234);
    for (unsigned bits = 0; bits < 8; ++bits) {
        const bool afsel = (bits & 1u) != 0u;
        const bool den = (bits & 2u) != 0u;
        const bool amsel = (bits & 4u) != 0u;
        hw_write32(PORTE + 0x420u, afsel ? 0x08u : 0u);
        hw_write32(PORTE + 0x51Cu, den ? 0x08u : 0u);
        hw_write32(PORTE + 0x528u, amsel ? 0x08u : 0u);
        hw_write32(ADC0 + 0x028u, 0x8u);
        sim::run_until(sim::now() + 2u * step);
        EXPECT_EQ(read_fifo(3), afsel && amsel && !den ? 1234u : 0u)
            << "AFSEL " << afsel << " DEN " << den << " AMSEL " << amsel;
    }
    EXPECT_FALSE(sim::faulted()) << sim::fault_message();
}

// A sequencer is set up while it is disabled. Writes that leave an enabled sequencer's part
// of a shared register as it is are allowed: the driver's read-modify-writes make them.
TEST_F(AdcTimer, ReconfiguringAnEnabledSequencerStopsTheRun)
{
    struct Case {
        uint32_t offset;
        uint32_t value;
        const char *message;  // empty: no fault
    };
    const Case cases[] = {
        {0x0A0u, 0x1u, "write of 0x00000001 to ADC0 SSMUX3 (0x400380A0) while sequencer 3 is "
                       "enabled"},
        {0x0A4u, 0x6u, "SSCTL3 (0x400380A4) while sequencer 3"},
        {0x0B0u, 0x1u, "SSOP3"},
        {0x0B4u, 0x1u, "SSDC3"},
        {0x044u, 0x2u, "SSCTL0 (0x40038044) while sequencer 0"},
        {0x064u, 0x2u, ""},  // SS1 is disabled
        {0x014u, 0x5505u, ""},
        {0x014u, 0x5555u, ""},  // SS1's field only
        {0x014u, 0x0505u, "EMUX (0x40038014) while sequencer 3"},
        {0x020u, 0x0133u, ""},
        {0x020u, 0x0023u, "SSPRI (0x40038020) while sequencer 2"},
    };
    for (const Case &c : cases) {
        sim::power_on();
        clock_40mhz();
        enable_all_clocks();
        configure_adc();
        hw_write32(ADC0 + c.offset, c.value);
        if (*c.message == '\0') {
            EXPECT_FALSE(sim::faulted()) << sim::fault_message();
            continue;
        }
        EXPECT_TRUE(sim::faulted()) << c.message;
        EXPECT_NE(sim::fault_message().find(c.message), std::string::npos)
            << sim::fault_message();
    }
}

// The facts call a sequence without END undefined: the run stops when such a sequence is
// triggered, by the processor or by the timer, and not before.
TEST_F(AdcTimer, SequenceWithoutEndStopsTheRunWhenTriggered)
{
    for (const bool by_timer : {false, true}) {
        sim::power_on();
        clock_40mhz();
        enable_all_clocks();
        configure_adc();
        hw_write32(ADC0 + 0x000u, 0x5u);
        hw_write32(ADC0 + 0x0A4u, 0x0u);  // SS3's one step without END
        hw_write32(ADC0 + 0x000u, 0xDu);
        ASSERT_FALSE(sim::faulted()) << sim::fault_message();
        if (by_timer) {
            start_timer(999, true, false);
            sim::run_until(sim::now() + 2'000u);
        } else {
            hw_write32(ADC0 + 0x028u, 0x8u);
        }
        EXPECT_EQ(sim::fault_message(),
                  "ADC0: sequencer 3 triggered without an END step in ADC0 SSCTL3 (0x00000000): "
                  "the sequence is undefined")
            << (by_timer ? "timer" : "processor");
    }
}

// Conversion runs replayed from the memo show what converting them shows: the same FIFO
// contents, fill and flags, read at the same moments, whatever changed in between. Sequencer 2
// fills three of its four slots, so its FIFO stands where it stood every fourth run: each
// change holds for four runs, and its first run meets the kept run from before it, which differs
// only by that change. Slower averaging leaves a run half done at the read, and FIFOs left
// unread overflow.
std::vector<uint32_t> conversion_trace(bool memo)
{
    sim::set_shortcuts({.converter_memo = memo, .visible_ram_only = true});
    sim::power_on();
    clock_40mhz();
    enable_all_clocks();
    configure_adc();
    for (unsigned ain = 0; ain < 12; ++ain) {
        sim::set_analog_input(ain, 100u + ain);
    }
    for (unsigned channel = 0; channel < 13; ++channel) {
        sim::set_output_current(channel, 0);
    }
    sim::set_unselected_current(0);
    const uint64_t start = sim::now();
    hw_write32(PORTF + 0x520u, 0x4C4F434Bu);
    hw_write32(PORTF + 0x524u, 0x01u);
    hw_write32(PORTF + 0x400u, 0x1Fu);
    hw_write32(PORTF + 0x51Cu, 0x1Fu);
    uint64_t wait = 13u * step;
    const std::function<void()> changes[] = {
        [] {},
        [] { sim::set_analog_input(9, 909); },
        [] { sim::set_output_current(2, 2002); },
        [] { hw_write32(PORTF + (0x1Fu << 2), 0x05u); },  // multiplexer on channel 2
        [] { sim::set_output_current(9, 1999); },
        [] { hw_write32(PORTE + 0x528u, 0x3Eu); },  // PE0 (AIN3) no longer analogue
        [&wait] { wait = 3u * step; },              // read before the run is done
        [&wait] { wait = 13u * step; },
        [] { hw_write32(ADC0 + 0x030u, 6u); },      // 64x: the runs overlap
        [] { hw_write32(ADC0 + 0x030u, 4u); },
        [] { sim::set_unselected_current(5); },
    };
    std::vector<uint32_t> trace;
    constexpr unsigned runs_per_change = 4u;
    constexpr unsigned changing = runs_per_change * std::size(changes);
    for (unsigned round = 0; round < changing + 6u; ++round) {
        if (round < changing && round % runs_per_change == 0u) {
            changes[round / runs_per_change]();
        }
        hw_write32(ADC0 + 0x028u, 0xDu);
        sim::run_until(sim::now() + wait);
        for (const uint32_t reg : {0x000u, 0x004u, 0x010u, 0x04Cu, 0x0ACu, 0x08Cu}) {
            trace.push_back(hw_read32(ADC0 + reg));
        }
        // The last rounds leave the FIFOs full: the next runs overflow.
        const bool drain = round < changing + 2u;
        for (unsigned n : {3u, 2u, 0u}) {
            while (drain && (hw_read32(ADC0 + 0x04Cu + 0x20u * n) & 0x100u) == 0u) {
                trace.push_back(hw_read32(ADC0 + 0x048u + 0x20u * n));
            }
        }
        hw_write32(ADC0 + 0x00Cu, 0xFu);
        trace.push_back(static_cast<uint32_t>(sim::now() - start));
    }
    EXPECT_FALSE(sim::faulted()) << sim::fault_message();
    EXPECT_EQ(sim::counters().conversion_replays > 0u, memo);
    sim::set_shortcuts({});
    return trace;
}

TEST_F(AdcTimer, ConverterMemoShowsWhatConvertingShows)
{
    const std::vector<uint32_t> converted = conversion_trace(false);
    EXPECT_EQ(conversion_trace(true), converted);
    EXPECT_GT(converted.size(), 300u);
}

}  // namespace
