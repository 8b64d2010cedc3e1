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
    f.start("foreground_sequence");
    ASSERT_TRUE(f.run_to_done());  // translated and run: scratch += 0x35
    ASSERT_EQ(f.ram_word("scratch"), 0x35U);
    // movs r1, #2 becomes movs r1, #3: the sequence then adds 0x45.
    const uint32_t at = FixtureCore::symbol("foreground_sequence") + 2;
    ASSERT_EQ(f.core.read_word(at) & 0xFFFFU, 0x2102U);
    const uint8_t movs_r1_3[2] = {0x03, 0x21};
    std::memcpy(f.core.flash() + at, movs_r1_3, sizeof movs_r1_3);
    f.core.flash_changed(at, sizeof movs_r1_3);
    f.start("foreground_sequence");
    ASSERT_TRUE(f.run_to_done());
    EXPECT_EQ(f.ram_word("scratch"), 0x35U + 0x45U);
}

TEST(Debugger, AResetKeepingFlashKeepsWhatWasWritten)
{
    FixtureCore f;
    const uint32_t at = FixtureCore::symbol("foreground_sequence") + 2;
    const uint8_t movs_r1_3[2] = {0x03, 0x21};
    std::memcpy(f.core.flash() + at, movs_r1_3, sizeof movs_r1_3);
    f.core.flash_changed(at, sizeof movs_r1_3);
    f.core.reset_keeping_flash();
    EXPECT_EQ(f.core.read_word(at) & 0xFFFFU, 0x2103U);
    f.core.power_on();
    EXPECT_EQ(f.core.read_word(at) & 0xFFFFU, 0x2102U);  // the image again
}

}  // namespace
