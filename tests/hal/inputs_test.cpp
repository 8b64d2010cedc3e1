// Input sampling and filtering on the simulated chip, at the voltage level: thresholds and
// hysteresis, the 17-sample debounce, change flags, the first interrupt, and input A1.
#include "hal_fixture.h"
#include "hal_io_internal.h"

namespace {

using namespace hal_fixture;

constexpr din_t PTO = DIN_B6_PTO;

unsigned char flipped(unsigned char level) { return level != 0 ? 0 : 1; }

// Consecutive qualifying samples counted so far.
uint32_t filter_count(unsigned channel) { return input[channel].timer; }

class HalInputs : public HalTest {
protected:
    // Powers up with every analogue input at `counts`; the first interrupt filters with
    // period 0, so inputs at 0 are low from then on. Change flags are cleared.
    void power_up_with_inputs(uint32_t counts)
    {
        set_analogue_inputs(counts);
        power_up();
        run_adc_interrupts(1);
        clear_change_flags();
    }

    static void clear_change_flags()
    {
        for (unsigned ch = 0; ch <= DIN_A1; ++ch) {
            hal_get_input_changed(static_cast<din_t>(ch));
        }
    }

    // Inputs 0 to 6 get `standard`, the PTO input `pto`, for `samples` interrupts.
    static void sample_all(uint32_t standard, uint32_t pto, unsigned samples)
    {
        for (unsigned ch = 0; ch < PTO; ++ch) {
            set_input(static_cast<din_t>(ch), standard);
        }
        set_input(PTO, pto);
        run_adc_interrupts(samples);
    }

    static void expect_analogue_levels(unsigned char high)
    {
        for (unsigned ch = 0; ch <= PTO; ++ch) {
            EXPECT_EQ(hal_get_input_high(static_cast<din_t>(ch)), high) << "input " << ch;
        }
    }
};

struct ThresholdCase {
    const char *name;
    uint32_t start;     // counts before the case: 2000 reads high, 0 low
    uint32_t standard;  // inputs with the 600/900 band
    uint32_t pto;       // the PTO input, 750/1050
    bool flips;
};

TEST_F(HalInputs, ThresholdsAreInclusiveAtTheBandEdges)
{
    const ThresholdCase cases[] = {
        {"falls at exactly the low threshold", 2000, 600, 750, true},
        {"stays high just above it", 2000, 601, 751, false},
        {"rises at exactly the high threshold", 0, 900, 1050, true},
        {"stays low just below it", 0, 899, 1049, false},
    };
    for (const ThresholdCase &c : cases) {
        SCOPED_TRACE(c.name);
        power_up_with_inputs(c.start);
        const unsigned char start_level = c.start > 0 ? 1 : 0;

        sample_all(c.standard, c.pto, 16);
        expect_analogue_levels(start_level);
        sample_all(c.standard, c.pto, 1);
        expect_analogue_levels(c.flips ? flipped(start_level) : start_level);
        for (unsigned ch = 0; ch <= PTO; ++ch) {
            EXPECT_EQ(hal_get_input_changed(static_cast<din_t>(ch)), c.flips ? 1 : 0) << ch;
        }
        if (!c.flips) {
            sample_all(c.standard, c.pto, 20);
            expect_analogue_levels(start_level);
        }
    }
}

struct BrokenRunCase {
    const char *name;
    uint32_t start;
    uint32_t standard, pto;                  // qualifying samples
    uint32_t standard_breaker, pto_breaker;  // one sample just inside the band
};

TEST_F(HalInputs, OneSampleInsideTheBandRestartsTheCount)
{
    const BrokenRunCase cases[] = {
        {"falling", 2000, 600, 750, 601, 751},
        {"rising", 0, 900, 1050, 899, 1049},
    };
    for (const BrokenRunCase &c : cases) {
        SCOPED_TRACE(c.name);
        power_up_with_inputs(c.start);
        const unsigned char start_level = c.start > 0 ? 1 : 0;

        sample_all(c.standard, c.pto, 16);
        sample_all(c.standard_breaker, c.pto_breaker, 1);
        for (unsigned ch = 0; ch <= PTO; ++ch) {
            EXPECT_EQ(filter_count(ch), 0u) << ch;
        }
        sample_all(c.standard, c.pto, 16);
        expect_analogue_levels(start_level);
        sample_all(c.standard, c.pto, 1);
        expect_analogue_levels(flipped(start_level));
        for (unsigned ch = 0; ch <= PTO; ++ch) {
            EXPECT_EQ(filter_count(ch), 0u) << ch;
        }
    }
}

TEST_F(HalInputs, ChangeFlagIsLatchedUntilReadAndLevelReadsNeverClearIt)
{
    power_up_with_inputs(2000);
    set_input(DIN_A9, 600);
    run_adc_interrupts(17);
    EXPECT_EQ(hal_get_input_high(DIN_A9), 0);
    EXPECT_EQ(hal_get_input_high(DIN_A9), 0);
    EXPECT_EQ(hal_get_input_changed(DIN_A9), 1);
    EXPECT_EQ(hal_get_input_changed(DIN_A9), 0);
    EXPECT_EQ(hal_get_input_changed(DIN_A2), 0);

    // After a flip the count starts from 0: the way back takes another 17 samples.
    set_input(DIN_A9, 2000);
    run_adc_interrupts(16);
    EXPECT_EQ(hal_get_input_high(DIN_A9), 0);
    run_adc_interrupts(1);
    EXPECT_EQ(hal_get_input_high(DIN_A9), 1);

    // Two flips between reads leave one pending change and the old level.
    hal_get_input_changed(DIN_A9);
    set_input(DIN_A9, 0);
    run_adc_interrupts(17);
    set_input(DIN_A9, 4095);
    run_adc_interrupts(17);
    EXPECT_EQ(hal_get_input_high(DIN_A9), 1);
    EXPECT_EQ(hal_get_input_changed(DIN_A9), 1);
    EXPECT_EQ(hal_get_input_changed(DIN_A9), 0);
}

TEST_F(HalInputs, FirstInterruptTakesEveryQualifyingInputAtOnce)
{
    const uint32_t first_samples[8] = {600, 601, 0, 2000, 899, 900, 4095, 750};
    const unsigned char level_after[8] = {0, 1, 0, 1, 1, 1, 1, 0};
    for (unsigned ch = 0; ch <= PTO; ++ch) {
        set_input(static_cast<din_t>(ch), first_samples[ch]);
    }
    power_up();
    EXPECT_EQ(uint32_t{input_filter_period}, 0u);
    for (unsigned ch = 0; ch <= DIN_A1; ++ch) {
        EXPECT_EQ(hal_get_input_high(static_cast<din_t>(ch)), ch == DIN_A1 ? 0 : 1) << ch;
    }

    run_adc_interrupts(1);
    for (unsigned ch = 0; ch <= PTO; ++ch) {
        const auto channel = static_cast<din_t>(ch);
        EXPECT_EQ(hal_get_input_high(channel), level_after[ch]) << ch;
        EXPECT_EQ(hal_get_input_changed(channel), level_after[ch] == 0 ? 1 : 0) << ch;
    }
    EXPECT_EQ(uint32_t{input_filter_period}, INPUT_FILTER_PERIOD);

    // From the second interrupt on a flip takes the full 17 samples.
    set_input(DIN_A3, 600);
    run_adc_interrupts(16);
    EXPECT_EQ(hal_get_input_high(DIN_A3), 1);
    run_adc_interrupts(1);
    EXPECT_EQ(hal_get_input_high(DIN_A3), 0);
}

// A1 is filtered from the level read at the end of the previous interrupt.
TEST_F(HalInputs, AirSwitchLagsItsPinByOneInterrupt)
{
    sim::set_air_switch(true);
    power_up();
    run_adc_interrupts(1);
    EXPECT_EQ(hal_get_input_A1(), 1);
    EXPECT_EQ(hal_get_input_high(DIN_A1), 0);  // nothing read before the first interrupt
    run_adc_interrupts(16);
    EXPECT_EQ(hal_get_input_high(DIN_A1), 0);  // 17 reads so far, 16 of them filtered
    // PF4 is the multiplexer's line again after each interrupt: the board sees the latch.
    EXPECT_EQ(mux_pattern(), 0x00);
    run_adc_interrupts(1);
    EXPECT_EQ(hal_get_input_high(DIN_A1), 1);
    EXPECT_EQ(hal_get_input_changed(DIN_A1), 1);

    sim::set_air_switch(false);
    run_adc_interrupts(1);
    EXPECT_EQ(hal_get_input_A1(), 0);
    run_adc_interrupts(16);
    EXPECT_EQ(hal_get_input_high(DIN_A1), 1);
    run_adc_interrupts(1);
    EXPECT_EQ(hal_get_input_high(DIN_A1), 0);
}

TEST_F(HalInputs, ReadingsLandInTheirSlots)
{
    for (unsigned ch = 0; ch <= PTO; ++ch) {
        set_input(static_cast<din_t>(ch), 1000 + 100 * ch);
    }
    sim::set_output_current(OUT_4, 444);
    sim::set_output_current(OUT_20Amp, 555);
    sim::set_output_current(12, 666);
    power_up();
    run_adc_interrupts(1);
    for (unsigned ch = 0; ch <= PTO; ++ch) {
        EXPECT_EQ(hal_get_adc_input(ch), 1000 + 100 * ch) << "slot " << ch;
    }
    EXPECT_EQ(hal_get_adc_other(0), 666u);
    EXPECT_EQ(hal_get_adc_other(1), 555u);
    EXPECT_EQ(hal_get_adc_other(2), 444u);
}

// A channel past the tables reads 0 and clears nothing, with every level and flag set.
TEST_F(HalInputs, ChannelsPastTheTablesReadZero)
{
    power_up_with_inputs(4095);
    for (unsigned ch = 0; ch <= PTO; ++ch) {
        input[ch].changed = 1;
    }
    for (const unsigned past : {9u, 200u}) {
        EXPECT_EQ(hal_get_input_high(static_cast<din_t>(past)), 0) << past;
        EXPECT_EQ(hal_get_input_changed(static_cast<din_t>(past)), 0) << past;
    }
    EXPECT_EQ(hal_get_adc_input(8), 0u);
    EXPECT_EQ(hal_get_adc_other(8), 0u);
    EXPECT_EQ(hal_get_adc_diag_output(13), 0u);
    for (unsigned ch = 0; ch <= PTO; ++ch) {
        EXPECT_EQ(hal_get_input_changed(static_cast<din_t>(ch)), 1) << "input " << ch;
    }
}

}  // namespace
