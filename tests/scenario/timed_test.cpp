// Expectations over time and waits on the firmware: each form passing, and failing with its
// message, at the moment the change happened rather than at a sample.
#include <gtest/gtest.h>

#include "run_support.h"

using namespace scenario;

namespace {

bool has(const std::string &out, const std::string &line) { return out.find(line) != std::string::npos; }

// The blower comes on 32 ms after FCV start (the input's debounce); the record shows blower mode
// from the refresh at 0.75 s.
TEST(TimedExpect, WithinPassesAtTheChangeAndFailsWithWhatWasSeenAtTheEnd)
{
    const Outcome o = run(std::string(power_up) +
                          "expect output blower_b2 on within 100ms\n"
                          "expect state FSC_BLOWER_MODE within 1s\n"
                          "expect state FSC_HYDRAULIC_MODE within 1s\n"
                          "expect output blower_b2 on within 20ms\n");
    EXPECT_EQ(o.result.exit_code, 1);
    EXPECT_EQ(o.result.passed, 2);
    EXPECT_EQ(o.result.failed, 2);
    EXPECT_EQ(o.result.cycles, 1500u * 40'000);  // the run goes on to the last span's end
    EXPECT_TRUE(has(o.out, "     0.532s  ok expect output blower_b2 on within 100ms: met after 0.032s\n")) << o.out;
    EXPECT_TRUE(has(o.out, "     0.750s  ok expect state FSC_BLOWER_MODE within 1s: met after 0.250s\n")) << o.out;
    EXPECT_TRUE(has(o.out, "t.scenario:7: expected state FSC_HYDRAULIC_MODE within 1.000s of 0.500s, "
                           "but by 1.500s fsc_state was FSC_BLOWER_MODE\n")) << o.out;
    EXPECT_TRUE(has(o.out, "t.scenario:8: expected output blower_b2 on within 0.020s of 0.500s, "
                           "but by 0.520s it was off (PD6 low)\n")) << o.out;
}

// The green LED is on from each refresh for 150 ms: low at 0.4 s and at 0.62 s, high between.
TEST(TimedExpect, ThroughoutCatchesAGlitchBetweenTwoSamples)
{
    const Outcome o = run("@0.4s expect pin PA1 low\n"
                          "expect pin PA1 low until @0.62s\n"
                          "expect output estop_circuit on throughout 1s\n"
                          "@0.62s expect pin PA1 low\n");
    EXPECT_EQ(o.result.exit_code, 1);
    EXPECT_EQ(o.result.passed, 3) << o.out;
    EXPECT_EQ(o.result.failed, 1);
    EXPECT_TRUE(has(o.out, "t.scenario:2: expected pin PA1 low throughout 0.400s to 0.620s, but at "
                           "0.450s it was high\n")) << o.out;
    EXPECT_TRUE(has(o.out, "     1.400s  ok expect output estop_circuit on throughout 1s\n")) << o.out;
}

// The other LED pulses for about 190 us in every 2 ms tick: no sample would see it.
TEST(TimedExpect, ThroughoutSeesAPulseOfMicroseconds)
{
    const Outcome o = run("@1.0001s expect pin PA0 low throughout 3ms\n");
    EXPECT_EQ(o.result.exit_code, 1) << o.out;
    EXPECT_TRUE(has(o.out, "t.scenario:1: expected pin PA0 low throughout 1.000s to 1.003s, but at 1.00")) << o.out;
}

TEST(TimedExpect, ThroughoutFailsAtItsStart)
{
    const Outcome o = run("@0.2s expect output estop_circuit off throughout 1s\n@0.3s end\n");
    EXPECT_EQ(o.result.failed, 1);
    EXPECT_TRUE(has(o.out, "t.scenario:1: expected output estop_circuit off throughout 0.200s to "
                           "1.200s, but at 0.200s it was on (PD7 high)\n")) << o.out;
}

// The line after a wait counts from the moment it was met.
TEST(Wait, NextLineCountsFromTheMomentItWasMet)
{
    const Outcome o = run(std::string(power_up) +
                          "wait state FSC_BLOWER_MODE timeout 2s\n"
                          "+0s expect output blower_b2 on\n"
                          "+100ms expect probe fsc_state == FSC_BLOWER_MODE\n"
                          "wait output blower_b2 on\n"  // holds already: met at once
                          "+1s end\n");
    EXPECT_EQ(o.result.exit_code, 0) << o.out;
    EXPECT_EQ(o.result.passed, 4);
    EXPECT_EQ(o.result.cycles / 40'000, 1850u);  // from the refresh's own cycle
    EXPECT_TRUE(has(o.out, "     0.500s  > wait state FSC_BLOWER_MODE timeout 2s\n")) << o.out;
    EXPECT_TRUE(has(o.out, "     0.750s  ok wait state FSC_BLOWER_MODE timeout 2s: met after 0.250s\n"
                           "     0.750s  ok expect output blower_b2 on\n")) << o.out;
    EXPECT_TRUE(has(o.out, "     0.850s  ok expect probe fsc_state == FSC_BLOWER_MODE\n")) << o.out;
    EXPECT_TRUE(has(o.out, "     0.850s  ok wait output blower_b2 on: met after 0.000s\n")) << o.out;
}

// The other LED's pulse (about 190 us in each 2 ms tick) meets the wait; the line after it comes
// at that moment, within the pulse, not where the run's step would have ended.
TEST(Wait, TheLineAfterItComesAtTheChangeThatMetIt)
{
    const Outcome o = run("@0.1s wait pin PA0 high timeout 3ms\n"
                          "+0ms expect pin PA0 high\n");
    EXPECT_EQ(o.result.exit_code, 0) << o.out;
    EXPECT_EQ(o.result.passed, 2) << o.out;
}

// At a power-on the record holds whatever the RAM came up with (the image's RAM is painted):
// a span or a wait on it looks from the first change on, once the start-up has run, so that
// both cores, and the chip, tell the same.
TEST(TimedExpect, OnTheRecordFromAPowerOnLooksOnceTheStartUpHasRun)
{
    const Outcome o = run("expect state FSC_POWER_OFF throughout 1ms\n"
                          "expect probe restart == 0 throughout 1ms\n"
                          "@1s reset\n"
                          "expect state FSC_POWER_OFF throughout 1ms\n"
                          "wait state FSC_POWER_OFF timeout 1ms\n"
                          "+1ms end\n");
    EXPECT_EQ(o.result.exit_code, 0) << o.out;
    EXPECT_EQ(o.result.passed, 4) << o.out;
}

// A wait that times out ends the run: what follows is timed from a moment that never came.
TEST(Wait, TimeoutFailsAndEndsTheRun)
{
    const Outcome o = run(std::string(power_up) +
                          "wait state FSC_ESTOP timeout 1s\n"
                          "+1s expect output fan on\n");
    EXPECT_EQ(o.result.exit_code, 1);
    EXPECT_EQ(o.result.failed, 1);
    EXPECT_EQ(o.result.not_reached, 1);
    EXPECT_EQ(o.result.cycles / 40'000, 1500u);
    EXPECT_TRUE(has(o.out, "t.scenario:5: waited for state FSC_ESTOP from 0.500s, but by 1.500s "
                           "fsc_state was FSC_BLOWER_MODE; the run ends there\n")) << o.out;
}

// A wait without a timeout waits up to the --max-time limit.
TEST(Wait, WithoutTimeoutStopsAtTheRunLimit)
{
    RunOptions options;
    options.max_cycles = 500u * 40'000;
    const Outcome o = run("wait state FSC_ESTOP\n+0s end\n", options);
    EXPECT_EQ(o.result.exit_code, 1);
    EXPECT_TRUE(has(o.out, "t.scenario:1: waited for state FSC_ESTOP from 0.000s, but by 0.500s (the "
                           "--max-time limit) fsc_state was FSC_POWER_OFF; the run ends there\n")) << o.out;
    // Said before the run, which may take hours of wall time with nothing shown off a terminal.
    EXPECT_EQ(o.err, "note: t.scenario:1: a wait without a timeout: should the condition never "
                     "hold, the run goes on to the --max-time limit of 0.500s of simulated time "
                     "(give the wait a timeout, or a smaller --max-time)\n");
}

TEST(Wait, FastForwardLeavesTheTimelineUnchanged)
{
    const std::string text = std::string(power_up) +
                             "expect output fan on within 1s\n"
                             "wait state FSC_BLOWER_MODE timeout 2s\n"
                             "+0.3s input thermostat_a3 high\n"
                             "expect output fan on throughout 4s\n"
                             "+6s end\n";
    std::string timeline[2];
    for (int fast = 0; fast < 2; ++fast) {
        RunOptions options;
        options.fast_forward = fast == 1;
        timeline[fast] = run(text, options).out;
    }
    EXPECT_EQ(timeline[0], timeline[1]);
    EXPECT_TRUE(has(timeline[1], "ok expect output fan on throughout 4s\n")) << timeline[1];
}

}  // namespace
