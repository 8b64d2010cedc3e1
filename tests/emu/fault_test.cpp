// Faults end in the image's own FaultISR; a bus fault stops the run at the access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fixture_core.h"

namespace {

using emu::Reg;
using emu_test::FixtureCore;
using emu_test::hex;

TEST(Faults, ThreadFaultsEnterFaultIsrWithTheirReason)
{
    struct Case {
        const char *sequence;
        const char *faulting;
        std::string what;
        bool fpu_on;
        uint64_t before;  // instructions before the faulting one
    };
    const Case cases[] = {
        {"fault_undefined", "fault_undefined_insn", "undefined instruction at pc ", true, 2},
        {"fault_unmapped", "fault_unmapped_insn", "read of unmapped address 0x10000000 at pc ", true, 4},
        {"fp_disabled", "fp_disabled_insn", "FP instruction at pc ", false, 2},
        {"fault_flash_write", "fault_flash_write_insn", "write to flash address 0x00000040 at pc ", true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sequence);
        FixtureCore f;
        f.bus.cpacr_value = c.fpu_on ? 0x00F0'0000U : 0;
        f.start(c.sequence);
        const uint32_t at = FixtureCore::symbol(c.faulting);
        ASSERT_EQ(f.core.run(), emu::Stop::fault_handler);
        EXPECT_EQ(f.core.fault_handler(), "FaultISR");
        const std::string reason = "hard fault: " + c.what + hex(at);
        EXPECT_EQ(f.core.fault_reason().substr(0, reason.size()), reason);
        EXPECT_EQ(f.core.stop_message(), "stopped in FaultISR: " + f.core.fault_reason());
        EXPECT_EQ(f.core.active_exception(), 3U);
        EXPECT_EQ(f.core.reg(Reg::pc), FixtureCore::symbol("FaultISR"));
        EXPECT_EQ(f.core.reg(Reg::lr), 0xFFFF'FFF9U);
        EXPECT_EQ(f.core.read_word(f.core.reg(Reg::sp) + 24), at);  // stacked return address
        // Everything before the faulting instruction ran, and nothing of it.
        EXPECT_EQ(f.core.counters().instructions, c.before);
        EXPECT_EQ(f.core.run(), emu::Stop::fault_handler);  // stays stopped
    }
}

// Bit 0 of the reset vector is EPSR.T: clear, the first instruction faults with INVSTATE, which
// the disabled UsageFault escalates to HardFault (ARMv7-M), with nothing of the reset handler
// run. The frame holds the vector's address and an xPSR with T clear, as the chip stacks them.
TEST(Faults, AResetVectorWithoutTheThumbBitFaultsAtItsFirstInstruction)
{
    emu::Image image = emu_test::fixture_image();
    const auto vectors = std::find_if(image.segments.begin(), image.segments.end(),
                                      [](const emu::Segment &s) { return s.address == 0; });
    ASSERT_NE(vectors, image.segments.end());
    uint32_t reset = 0;
    std::memcpy(&reset, vectors->bytes.data() + 4, 4);
    ASSERT_EQ(reset & 1U, 1U);
    reset &= ~1U;
    std::memcpy(vectors->bytes.data() + 4, &reset, 4);

    emu_test::FakeBus bus;
    emu::CortexM4 core(image, bus);
    core.power_on();
    EXPECT_EQ(core.reg(Reg::pc), reset);
    EXPECT_EQ(core.reg(Reg::xpsr) & (1U << 24), 0U);  // as a debugger halted at reset sees it
    ASSERT_EQ(core.step(1000), emu::Stop::fault_handler);  // bounded: a core that ran on would loop
    EXPECT_EQ(core.stop_message(), "stopped in FaultISR: hard fault: invalid state (Thumb bit clear) at pc " +
                                       hex(reset) + ", from the reset vector");
    EXPECT_EQ(core.counters().instructions, 0U);
    const uint32_t frame = core.reg(Reg::sp);
    EXPECT_EQ(core.read_word(frame + 24), reset);
    EXPECT_EQ(core.read_word(frame + 28) & (1U << 24), 0U);
    EXPECT_NE(core.reg(Reg::xpsr) & (1U << 24), 0U);  // the handler runs in Thumb state

    // Set, the same image runs its reset handler.
    reset |= 1U;
    std::memcpy(vectors->bytes.data() + 4, &reset, 4);
    emu::CortexM4 thumb(image, bus);
    thumb.power_on();
    EXPECT_NE(thumb.reg(Reg::xpsr) & (1U << 24), 0U);
    EXPECT_EQ(thumb.step(1), emu::Stop::steps_done);
    EXPECT_EQ(thumb.active_exception(), 0U);
}

// 0x7FFF_F000 too: the core keeps a page of its own there, which the image must not reach.
TEST(Faults, FetchFromUnmappedAddressEntersFaultIsr)
{
    for (const uint32_t address : {0x1000'0000U, 0x7FFF'F000U}) {
        SCOPED_TRACE(hex(address));
        FixtureCore f;
        f.start("fault_fetch");
        f.core.set_reg(Reg::r1, address);
        ASSERT_EQ(f.core.run(), emu::Stop::fault_handler);
        EXPECT_EQ(f.core.stop_message(),
                  "stopped in FaultISR: hard fault: instruction fetch from unmapped address " +
                      hex(address));
        EXPECT_EQ(f.core.read_word(f.core.reg(Reg::sp) + 24), address);

        FixtureCore store;
        store.start("fault_store");
        store.core.set_reg(Reg::r1, address);
        ASSERT_EQ(store.core.run(), emu::Stop::fault_handler);
        EXPECT_EQ(store.core.fault_reason(), "hard fault: write to unmapped address " + hex(address) +
                                                 " at pc " + hex(FixtureCore::symbol("fault_store_insn")));
    }
}

// The stack lies at the bottom of SRAM: an overflow faults, and the hard fault's own frame
// cannot be stacked either, so the core locks up, as the chip does.
TEST(Faults, StackOverflowLocksUp)
{
    FixtureCore f;
    f.start("cycle_loop");
    f.core.set_reg(Reg::sp, emu::sram_base + 4);
    f.core.set_reg(Reg::r0, 1);
    f.core.set_reg(Reg::r3, FixtureCore::symbol("scratch"));
    ASSERT_EQ(f.core.run(), emu::Stop::lockup);
    const uint32_t push = FixtureCore::symbol("cycle_loop") + 6;
    EXPECT_EQ(f.core.stop_message(),
              "lockup: the frame of hard fault at 0x1FFFFFE0 lies outside SRAM (stack overflow), "
              "entering for hard fault: write to unmapped address 0x1FFFFFFC at pc " + hex(push));
    EXPECT_EQ(f.core.counters().unlocated_accesses, 0U);
    EXPECT_EQ(f.core.run(), emu::Stop::lockup);
}

TEST(Faults, InHandlersTheyEndInFaultIsrToo)
{
    struct Case {
        uint32_t flags;
        std::string reason;
        uint32_t exc_return;  // the handler has used FP by its bad return: extended frame
    };
    const Case cases[] = {
        {1, "hard fault: undefined instruction at pc " + hex(FixtureCore::symbol("handler_fault_insn")),
         0xFFFF'FFF1U},
        {4, "hard fault: invalid exception return 0xFFFFFFF5 from interrupt 37 (IRQ 21)",
         0xFFFF'FFE1U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        FixtureCore f;
        f.start("foreground_sequence");
        f.set_ram_word("handler_flags", c.flags);
        f.bus.pend(37);
        ASSERT_EQ(f.core.run(), emu::Stop::fault_handler);
        EXPECT_EQ(f.core.stop_message(), "stopped in FaultISR: " + c.reason);
        EXPECT_EQ(f.core.active_exception(), 3U);
        EXPECT_EQ(f.core.reg(Reg::lr), c.exc_return);  // the fault preempted the handler
        EXPECT_EQ(f.bus.returned, std::vector<unsigned>{});
    }
}

// SVC is synchronous: SVCall (priority 0 from reset) is taken only where it preempts, and
// otherwise escalates to HardFault; either way the frame returns after the SVC. The fixture's
// SVCall vector is IntDefaultHandler.
TEST(Faults, SvcThatCannotBeTakenEscalatesToHardFault)
{
    struct Case {
        const char *name;
        uint32_t primask;
        uint32_t basepri;
        uint32_t faultmask;
        int handler_priority;  // -1: the SVC is in thread mode, else in IRQ 21's handler
        emu::Stop stop;
        const char *handler;
        unsigned active;
    };
    const Case cases[] = {
        {"thread", 0, 0, 0, -1, emu::Stop::fault_handler, "IntDefaultHandler", 11},
        {"thread, BASEPRI 0x20", 0, 0x20, 0, -1, emu::Stop::fault_handler, "IntDefaultHandler", 11},
        {"handler of priority 0x20", 0, 0, 0, 0x20, emu::Stop::fault_handler, "IntDefaultHandler", 11},
        {"thread, PRIMASK", 1, 0, 0, -1, emu::Stop::fault_handler, "FaultISR", 3},
        {"handler of priority 0", 0, 0, 0, 0, emu::Stop::fault_handler, "FaultISR", 3},
        {"thread, FAULTMASK", 0, 0, 1, -1, emu::Stop::lockup, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureCore f;
        uint32_t svc = FixtureCore::symbol("svc_insn");
        if (c.handler_priority < 0) {
            f.start("svc_sequence");
        } else {
            f.start("chained_sequence");
            f.bus.enable(37, static_cast<uint8_t>(c.handler_priority));
            f.bus.pend(37);
            f.set_ram_word("handler_flags", 8);
            svc = FixtureCore::symbol("handler_svc_insn");
        }
        f.core.set_reg(Reg::primask, c.primask);
        f.core.set_reg(Reg::basepri, c.basepri);
        f.core.set_reg(Reg::faultmask, c.faultmask);
        ASSERT_EQ(f.core.run(), c.stop) << f.core.stop_message();
        if (c.stop == emu::Stop::lockup) {
            EXPECT_NE(f.core.stop_message().find("SVC at pc " + hex(svc)), std::string::npos)
                << f.core.stop_message();
            continue;
        }
        EXPECT_EQ(f.core.fault_handler(), c.handler);
        EXPECT_EQ(f.core.active_exception(), c.active);
        if (c.active == 3) {
            const std::string reason = "hard fault: SVC at pc " + hex(svc);
            EXPECT_EQ(f.core.fault_reason().substr(0, reason.size()), reason);
        } else {
            EXPECT_EQ(f.core.fault_reason(), "SVCall");
        }
        EXPECT_EQ(f.core.read_word(f.core.reg(Reg::sp) + 24), svc + 2);  // stacked return address
    }
}

TEST(Faults, InterruptWithoutHandlerStopsInIntDefaultHandler)
{
    FixtureCore f;
    f.bus.enable(16);
    f.bus.pend(16);
    f.start("foreground_sequence");
    ASSERT_EQ(f.core.run(), emu::Stop::fault_handler);
    EXPECT_EQ(f.core.stop_message(), "stopped in IntDefaultHandler: interrupt 16 (IRQ 0) taken");
    EXPECT_EQ(f.bus.entered, std::vector<unsigned>{16});
}

// The refused access follows SRAM and peripheral accesses in the same block: each access is
// reported with its own instruction's address, and the run stops with the refused one's.
TEST(Faults, BusFaultStopsTheRunNamingTheAccess)
{
    FixtureCore f;
    f.bus.refused_begin = 0x4002'53FC;
    f.bus.refused_end = 0x4002'5400;
    f.start("peripheral_access");
    ASSERT_EQ(f.core.run(), emu::Stop::bus);
    const uint32_t refused = FixtureCore::symbol("refused_access_insn");
    EXPECT_TRUE(f.bus.faulted);
    EXPECT_EQ(f.bus.fault_pc, refused);
    EXPECT_EQ(f.core.bus_stop_pc(), refused);
    ASSERT_GE(f.bus.accesses.size(), 3U);
    EXPECT_EQ(f.bus.accesses[0].pc, FixtureCore::symbol("peripheral_store_insn"));
    EXPECT_EQ(f.bus.accesses[1].pc, FixtureCore::symbol("peripheral_load_insn"));
    EXPECT_EQ(f.bus.accesses[2].pc, refused);
    EXPECT_EQ(f.core.counters().unlocated_accesses, 0U);
}

TEST(Faults, BusFaultPcIsExactWhereRegistersAloneAreAmbiguous)
{
    FixtureCore f;
    f.bus.refused_begin = 0x4002'53FC;
    f.bus.refused_end = 0x4002'5400;
    f.start("ambiguous_access");
    ASSERT_EQ(f.core.run(), emu::Stop::bus);
    EXPECT_GE(f.core.hooked_access_sites(), 2U);
    EXPECT_EQ(f.core.bus_stop_pc(), FixtureCore::symbol("ambiguous_refused_insn"));
}

}  // namespace
