// Output current diagnostics on the simulated chip: the multiplexer cycle, the table of
// readings, and the current and fan charts with their sample intervals.
#include <functional>
#include <vector>

#include "hal_fixture.h"
#include "hal_io_internal.h"

namespace {

using namespace hal_fixture;

constexpr uint8_t pattern_of[9] = {0x00, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13};
constexpr uint32_t UNSELECTED = 7;
constexpr uint32_t VOLTS = 3000;

unsigned next_channel(unsigned channel) { return channel % 8 + 1; }

class HalDiagnostics : public HalTest {
protected:
    void SetUp() override
    {
        HalTest::SetUp();
        for (unsigned ch = 1; ch <= 8; ++ch) {
            sim::set_output_current(ch, 100 * ch);
        }
        sim::set_output_current(OUT_4, 900);
        sim::set_output_current(OUT_20Amp, 1100);
        sim::set_output_current(12, 1200);
        sim::set_unselected_current(UNSELECTED);
        sim::set_analog_input(AIN_PTO_VOLTS, VOLTS);
    }

    // Start-up chart (interrupts 1 to 100) done and the cycle at channel 1.
    void power_up_to_cycle()
    {
        power_up();
        run_adc_interrupts(101);
        ASSERT_EQ(mux_pattern(), pattern_of[1]);
    }

    // Interrupt by interrupt: `before(n)` sets the board for the n-th conversion, `after(n)`
    // looks at the result.
    static void run_interrupts(unsigned count, const std::function<void(unsigned)> &before,
                               const std::function<void(unsigned)> &after)
    {
        for (unsigned n = 1; n <= count; ++n) {
            if (before) {
                before(n);
            }
            run_adc_interrupts(1);
            if (after) {
                after(n);
            }
        }
    }
};

TEST_F(HalDiagnostics, StartUpChartThenTheCycleFillsTheTable)
{
    power_up();
    run_interrupts(100, nullptr, [](unsigned n) {
        EXPECT_EQ(mux_pattern(), 0x00) << "interrupt " << n;
        EXPECT_EQ(hal_get_adc_diag_output(OUT_4), 900u);
        EXPECT_EQ(hal_get_adc_diag_output(OUT_20Amp), 1100u);
        EXPECT_EQ(hal_get_adc_diag_output(12), 1200u);
        EXPECT_EQ(hal_get_adc_diag_output(1), 0u);
    });
    for (unsigned j = 0; j < CHART_SAMPLES; ++j) {
        EXPECT_EQ(diag_i_chart_data[j], UNSELECTED) << j;
        EXPECT_EQ(diag_v_chart_data[j], VOLTS) << j;
    }

    run_adc_interrupts(1);  // the one pattern-0 reading, then channel 1
    EXPECT_EQ(hal_get_adc_diag_output(0), UNSELECTED);
    EXPECT_EQ(mux_pattern(), pattern_of[1]);
    run_adc_interrupts(8);
    for (unsigned ch = 1; ch <= 8; ++ch) {
        EXPECT_EQ(hal_get_adc_diag_output(ch), 100 * ch) << ch;
    }
    EXPECT_EQ(hal_get_adc_diag_output(OUT_5), 0u);

    sim::set_unselected_current(77);
    run_adc_interrupts(100);  // the start-up fan chart is complete by now
    EXPECT_EQ(hal_get_adc_diag_output(0), UNSELECTED);
    for (unsigned j = 0; j < CHART_SAMPLES; ++j) {
        EXPECT_EQ(diag_fan_i_chart_data[j], 1100u) << j;
        EXPECT_EQ(diag_fan_o_chart_data[j], 1200u) << j;
        EXPECT_EQ(diag_fan_v_chart_data[j], VOLTS) << j;
    }
}

// A channel is selected at the end of one interrupt and converted at the next tick; each of
// channels 1 to 8 comes round every 8 ticks (16 ms).
TEST_F(HalDiagnostics, CycleVisitsChannelsInOrderOnePerTick)
{
    power_up_to_cycle();
    std::vector<uint64_t> done_at;
    interrupt_listener() = [&](unsigned vector) {
        if (vector == VECTOR_ADC0SS0) {
            done_at.push_back(sim::now());
        }
    };
    unsigned selected = 1;
    std::vector<uint32_t> table_before(DIAG_CHANNEL_COUNT);
    run_interrupts(
        17,
        [&](unsigned n) {
            sim::set_output_current(selected, 1000 + n);
            for (unsigned ch = 0; ch < DIAG_CHANNEL_COUNT; ++ch) {
                table_before[ch] = hal_get_adc_diag_output(ch);
            }
        },
        [&](unsigned n) {
            // Only the channel selected before this interrupt is refreshed.
            for (unsigned ch = 0; ch < DIAG_CHANNEL_COUNT; ++ch) {
                const uint32_t expected = ch == selected ? 1000 + n : table_before[ch];
                EXPECT_EQ(hal_get_adc_diag_output(ch), expected) << "channel " << ch << ", interrupt " << n;
            }
            EXPECT_EQ(hal_get_adc_diag(), 1000 + n);
            selected = next_channel(selected);
            EXPECT_EQ(mux_pattern(), pattern_of[selected]) << n;
        });
    ASSERT_EQ(done_at.size(), 17u);
    for (std::size_t i = 1; i < done_at.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(done_at[i] - done_at[i - 1]), static_cast<double>(TICK), 1000.0);
    }
}

TEST_F(HalDiagnostics, ChartTakes50SamplesEvery4msThenTheCycleResumes)
{
    power_up_to_cycle();
    run_adc_interrupts(11);  // every channel read, then 1 to 3 again: channel 4 due
    ASSERT_EQ(mux_pattern(), pattern_of[4]);

    hal_chart_start(5);
    EXPECT_EQ(mux_pattern(), 0x10);
    EXPECT_EQ(chart_channel, 5u);
    run_interrupts(
        100,
        [](unsigned n) {
            sim::set_output_current(5, 1000 + n);
            sim::set_analog_input(AIN_PTO_VOLTS, 2000 + n);
            sim::set_output_current(4, 4000);
            sim::set_output_current(OUT_20Amp, 1100 + n);
        },
        [](unsigned n) {
            EXPECT_EQ(mux_pattern(), n < 100 ? 0x10 : pattern_of[4]) << n;
            EXPECT_EQ(hal_get_adc_diag(), 1000 + n);
            EXPECT_EQ(hal_get_adc_diag_output(4), 400u) << "refreshed during the chart";
            EXPECT_EQ(hal_get_adc_diag_output(OUT_20Amp), 1100 + n);
        });
    for (unsigned j = 0; j < CHART_SAMPLES; ++j) {
        EXPECT_EQ(diag_i_chart_data[j], 1000 + 2 * (j + 1)) << j;
        EXPECT_EQ(diag_v_chart_data[j], 2000 + 2 * (j + 1)) << j;
    }

    run_adc_interrupts(1);  // the due channel is read first
    EXPECT_EQ(hal_get_adc_diag_output(4), 4000u);
    EXPECT_EQ(mux_pattern(), pattern_of[5]);
}

TEST_F(HalDiagnostics, RestartedChartStartsOverOnItsNewChannel)
{
    power_up_to_cycle();  // channel 1 due
    hal_chart_start(5);
    // 31 interrupts: 15 samples, and the prescale count half-way to the next.
    run_interrupts(31, [](unsigned n) { sim::set_output_current(5, 1000 + n); }, nullptr);

    // Channel 9 has no multiplexer pattern: the chart records the unselected line.
    hal_chart_start(9);
    EXPECT_EQ(mux_pattern(), 0x00);
    run_interrupts(
        100, [](unsigned n) { sim::set_unselected_current(50 + n); },
        [](unsigned n) {
            EXPECT_EQ(mux_pattern(), n < 100 ? 0x00 : pattern_of[1]) << n;
            if (n == 20) {  // samples 0 to 9 rewritten, 10 to 14 still the first chart's
                EXPECT_EQ(diag_i_chart_data[9], 50u + 20);
                EXPECT_EQ(diag_i_chart_data[10], 1000u + 22);
                EXPECT_EQ(diag_i_chart_data[14], 1000u + 30);
            }
        });
    EXPECT_EQ(chart_channel, 9u);
    for (unsigned j = 0; j < CHART_SAMPLES; ++j) {
        EXPECT_EQ(diag_i_chart_data[j], 50 + 2 * (j + 1)) << j;
    }
}

// The fan chart samples every 8 ms on its own counters, beside the cycle and beside a chart.
TEST_F(HalDiagnostics, FanChartRunsBesideTheCycleAndAChart)
{
    power_up_to_cycle();
    hal_fan_chart_start();
    EXPECT_EQ(mux_pattern(), pattern_of[1]);

    unsigned selected = 1;
    run_interrupts(
        200,
        [](unsigned n) {
            sim::set_output_current(OUT_20Amp, 500 + n);
            sim::set_output_current(12, 600 + n);
            sim::set_analog_input(AIN_PTO_VOLTS, 2000 + n);
            sim::set_output_current(2, 3000 + n);
        },
        [&](unsigned n) {
            if (n <= 40 || n > 140) {
                selected = next_channel(selected);
                EXPECT_EQ(mux_pattern(), pattern_of[selected]) << n;
            } else if (n == 140) {  // the chart's last sample: back to the channel that was due
                EXPECT_EQ(mux_pattern(), pattern_of[selected]) << n;
            } else {
                EXPECT_EQ(mux_pattern(), pattern_of[2]) << n;
            }
            if (n == 40) {
                hal_chart_start(2);
                EXPECT_EQ(mux_pattern(), pattern_of[2]);
            }
        });
    for (unsigned j = 0; j < CHART_SAMPLES; ++j) {
        EXPECT_EQ(diag_fan_i_chart_data[j], 500 + 4 * (j + 1)) << j;
        EXPECT_EQ(diag_fan_o_chart_data[j], 600 + 4 * (j + 1)) << j;
        EXPECT_EQ(diag_fan_v_chart_data[j], 2000 + 4 * (j + 1)) << j;
        EXPECT_EQ(diag_i_chart_data[j], 3000 + 40 + 2 * (j + 1)) << j;
        EXPECT_EQ(diag_v_chart_data[j], 2000 + 40 + 2 * (j + 1)) << j;
    }
}

}  // namespace
