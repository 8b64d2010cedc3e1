// Time on the emulated core: the cycle table applied to a loop of known mix, and accesses
// made at their own cycle.
#include <gtest/gtest.h>

#include "cycle_table.h"
#include "fixture_core.h"

namespace {

using emu::Reg;
using emu_test::FixtureCore;
namespace cycles = emu::cycles;

TEST(Cycles, LoopOfKnownMixChargesTheTable)
{
    for (const uint32_t passes : {1U, 7U}) {
        SCOPED_TRACE(std::to_string(passes) + " passes");
        FixtureCore f;
        f.start("cycle_loop");
        f.core.set_reg(Reg::r0, passes);
        f.core.set_reg(Reg::r1, 0);
        f.core.set_reg(Reg::r3, FixtureCore::symbol("scratch"));
        f.core.set_reg(Reg::lr, FixtureCore::symbol("fixture_done") | 1U);
        ASSERT_TRUE(f.run_to_done());
        // adds, ldr, str, push {2}, pop {2}, muls, udiv, subs, bne; then bx lr.
        const uint64_t pass = 2 * cycles::data_processing + cycles::load + cycles::store +
                              2 * (cycles::multiple_base + 2) + cycles::multiply +
                              cycles::divide + cycles::branch;
        const uint64_t expected = passes * pass + (passes - 1) * cycles::refill +
                                  cycles::branch + cycles::refill;
        EXPECT_EQ(f.core.counters().cycles, expected);
        EXPECT_EQ(f.bus.now, expected);
        EXPECT_EQ(f.core.counters().instructions, 9U * passes + 1U);
    }
}

TEST(Cycles, BusAccessesHappenAtTheirOwnCycle)
{
    FixtureCore f;
    f.start("peripheral_access");
    ASSERT_TRUE(f.run_to_done());
    // ldr r3, =lit; ldr r1, =lit; str; ldr; then the peripheral store, load, store, load.
    const uint64_t first = 3 * cycles::load + 2 * cycles::store;
    ASSERT_EQ(f.bus.accesses.size(), 4U);
    EXPECT_EQ(f.bus.accesses[0].cycle, first);
    EXPECT_EQ(f.bus.accesses[1].cycle, first + cycles::load);
    EXPECT_EQ(f.bus.accesses[2].cycle, first + cycles::load + cycles::store);
    EXPECT_EQ(f.bus.accesses[3].cycle, first + 2 * cycles::load + cycles::store);
}

// The interrupted sequence costs its own cycles, the handler's (measured by calling it as a
// plain function), and the entry and return with the frame the FP context asks for.
TEST(Cycles, InterruptEntryAndReturnAreCharged)
{
    FixtureCore plain;
    plain.start("foreground_sequence");
    ASSERT_TRUE(plain.run_to_done());
    FixtureCore call;
    call.start("hal_timer1_int_handler");
    call.core.set_reg(Reg::lr, FixtureCore::symbol("fixture_done") | 1U);
    ASSERT_TRUE(call.run_to_done());
    const uint64_t handler = call.core.counters().cycles;

    for (const bool fp : {false, true}) {
        SCOPED_TRACE(fp ? "extended frame" : "basic frame");
        FixtureCore f(true);
        f.start("foreground_sequence");
        while (f.core.reg(Reg::pc) != FixtureCore::symbol(fp ? "after_fp" : "before_fp")) {
            ASSERT_EQ(f.core.step(1), emu::Stop::steps_done);
        }
        f.bus.pend(37);
        ASSERT_TRUE(f.run_to_done());
        const uint64_t frame = cycles::exception_entry + cycles::exception_return +
                               (fp ? 2 * cycles::fp_frame_extra : 0);
        EXPECT_EQ(f.core.counters().cycles, plain.core.counters().cycles + handler + frame);
        EXPECT_EQ(f.bus.now, f.core.counters().cycles);
    }
}

}  // namespace
