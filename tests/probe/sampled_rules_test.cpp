// The fan's hold-off judged from samples: a breach is reported only when the samples prove it.
#include <gtest/gtest.h>

#include "sampled_rules.h"

namespace {

constexpr uint64_t ms = 40'000;  // 40 MHz cycles

struct Case {
    const char *what;
    uint64_t on_seen_ms;   // the sample that first shows the fan on; the one before is 1 ms earlier
    uint64_t off_seen_ms;  // the sample that first shows it off
    int excused_at_ms;     // a sample showing a power-off or output-test mode; -1 none
    bool broken;
};

// The hold-off is 5 s less one 2 ms tick: 4998 ms. The fan was on for at most
// off_seen - (on_seen - 1 ms).
const Case cases[] = {
    {"on at most 4997 ms: proven short", 1000, 5996, -1, true},
    {"on at most 4998 ms: may have held", 1000, 5997, -1, false},
    {"on for 8 s", 1000, 9000, -1, false},
    {"a power-off shown 500 ms after the fan went off", 1000, 3000, 3500, false},
    {"output-test mode shown while it was on", 1000, 3000, 2000, false},
    {"a power-off shown only after the verdict", 1000, 3000, 3800, true},
    {"a power-off before the fan came on does not excuse it", 1000, 3000, 500, true},
};

TEST(SampledRules, FanHoldOffIsBrokenOnlyWhereTheSamplesProveIt)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        probe::FanHoldOffRule rule;
        int violations = 0;
        // Samples every millisecond, to 5 s past the switch-off.
        for (uint64_t t = 0; t <= c.off_seen_ms + 5000; ++t) {
            const bool on = t >= c.on_seen_ms && t < c.off_seen_ms;
            const bool excused = c.excused_at_ms >= 0 && t == static_cast<uint64_t>(c.excused_at_ms);
            violations += rule.sample({t * ms, on, excused}).has_value() ? 1 : 0;
        }
        EXPECT_EQ(violations, c.broken ? 1 : 0);
        EXPECT_EQ(rule.checks(), 1u);
    }
}

TEST(SampledRules, AResetExcusesTheFanItCut)
{
    probe::FanHoldOffRule rule;
    int violations = 0;
    for (uint64_t t = 0; t <= 6000; t += 10) {
        if (t == 2000) {
            rule.reset_made();
        }
        violations += rule.sample({t * ms, t >= 1000 && t < 2010, false}).has_value() ? 1 : 0;
    }
    EXPECT_EQ(violations, 0);
}

}  // namespace
