// How close the machine came to a timing bound: the least slack of the checks that held, on a
// checker fed pin changes by hand. The fan's hold-off is 5 s less one 2 ms tick, the ECU lines'
// delay after the FCV output 6 s less one tick; the chip counts 40 000 cycles a millisecond.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "fluidiser.h"
#include "hal_io.h"
#include "names.h"
#include "rules.h"

namespace {

constexpr uint64_t ms = 40'000;

struct Machine {
    std::map<std::pair<char, unsigned>, bool> levels;
    std::array<uint8_t, 152> record{};
    bool pto_high = true;
    rules::Checker checker{rules::View{
        [this](char port, unsigned pin) { return levels[{port, pin}]; },
        [this] { return record.data(); },
        [this](unsigned din) { return din != DIN_B6_PTO || pto_high; }}};

    Machine()
    {
        for (const machine::OutputInfo &o : machine::outputs()) levels[{o.port, o.pin}] = !o.on_high;
        checker.loop_pass(0);
    }
    // The output switched at `at_ms`, then the pass it happened in ends.
    void set(unsigned channel, bool on, uint64_t at_ms)
    {
        const machine::OutputInfo &o = machine::outputs()[channel];
        levels[{o.port, o.pin}] = on == o.on_high;
        checker.pin_changed(at_ms * ms, o.port, o.pin, on == o.on_high);
        checker.loop_pass(at_ms * ms + 1);
    }
    uint64_t slack(const char *rule) const
    {
        const auto &list = rules::rule_list();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (std::string(list[i].name) == rule) return checker.least_slack_by_rule()[i];
        }
        ADD_FAILURE() << "no rule " << rule;
        return 0;
    }
};

TEST(RuleSlack, IsTheClosestCheckOfEachTimingBound)
{
    Machine m;
    EXPECT_EQ(m.slack("fan-hold-off"), rules::Checker::no_slack) << "nothing checked yet";
    m.set(OUT_FAN, true, 1'000);
    m.set(OUT_FAN, false, 6'010);  // 5.010 s on: 12 ms past 4.998 s
    EXPECT_EQ(m.slack("fan-hold-off"), 12 * ms);
    m.set(OUT_FAN, true, 10'000);
    m.set(OUT_FAN, false, 15'000);  // 5.000 s: 2 ms past
    m.set(OUT_FAN, true, 20'000);
    m.set(OUT_FAN, false, 25'500);  // farther: the least stays
    EXPECT_EQ(m.slack("fan-hold-off"), 2 * ms);

    m.set(OUT_FCV_B9, true, 30'000);
    m.set(OUT_ECU_PNP, true, 36'001);  // 6.001 s after the FCV output: 3 ms past 5.998 s
    EXPECT_EQ(m.slack("ecu-after-fcv"), 3 * ms);
    EXPECT_EQ(m.slack("one-valve-open"), rules::Checker::no_slack) << "no timing bound";
    EXPECT_TRUE(m.checker.violations().empty());
}

// A broken bound leaves no slack: it is a violation, not a close call.
TEST(RuleSlack, ABrokenBoundIsAViolationNotASlack)
{
    Machine m;
    m.set(OUT_FAN, true, 1'000);
    m.set(OUT_FAN, false, 5'997);  // 4.997 s: one millisecond short
    ASSERT_EQ(m.checker.violations().size(), 1U);
    EXPECT_EQ(m.checker.violations()[0].rule, "fan-hold-off");
    EXPECT_EQ(m.slack("fan-hold-off"), rules::Checker::no_slack);
}

}  // namespace
