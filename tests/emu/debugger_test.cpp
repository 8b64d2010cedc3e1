// What a debugger asks of the core: breakpoints that stop before their instruction, and flash
// that runs what was written into it.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture_core.h"

namespace {

using emu::Reg;
using emu_test::FixtureCore;

TEST(Debugger, ABreakpointStopsBeforeItsInstructionEveryTimeUntilRemoved)
{
    for (const bool stepping : {false, true}) {
        SCOPED_TRACE(stepping ? "stepping core" : "plain core");
        FixtureCore f(stepping);
        f.start("foreground_sequence");
        ASSERT_TRUE(f.run_to_done());  // translated once without the breakpoint
        const uint32_t at = FixtureCore::symbol("before_fp");
        f.core.set_breakpoints({at});
        f.start("foreground_sequence");
        ASSERT_EQ(f.core.run(), emu::Stop::breakpoint);
        EXPECT_EQ(f.core.reg(Reg::pc), at);
        EXPECT_EQ(f.core.reg(Reg::r4), 0x35U);  // the instructions before it ran
        EXPECT_EQ(f.core.run(), emu::Stop::breakpoint);  // as the FPB does: it matches again
        EXPECT_EQ(f.core.reg(Reg::pc), at);
        if (stepping) {
            EXPECT_EQ(f.core.step(1), emu::Stop::breakpoint);
        }
        f.core.set_breakpoints({});
        EXPECT_TRUE(f.run_to_done());
    }
}

TEST(Debugger, FlashWrittenOverTranslatedCodeRunsTheNewCode)
{
    FixtureCore f;
    f.start("fault_undefined");
    ASSERT_EQ(f.core.run(), emu::Stop::fault_handler);  // udf, translated and run
    const uint32_t at = FixtureCore::symbol("fault_undefined_insn");
    const uint8_t nop[2] = {0x00, 0xBF};
    std::memcpy(f.core.flash() + at, nop, sizeof nop);
    f.core.flash_changed(at, sizeof nop);
    f.core.reset_keeping_flash();
    EXPECT_EQ(f.core.read_word(at) & 0xFFFFU, 0xBF00U);  // kept across the reset
    f.start("fault_undefined");
    EXPECT_TRUE(f.run_to_done()) << f.core.stop_message();
}

}  // namespace
