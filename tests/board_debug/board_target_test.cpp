// The emulated board under a debugger, in-process: the fast-forward (the same debugger actions
// at the same cycles leave the machine in the same state, and show the debugger the same values,
// whether the repeated loop passes are skipped or run), steps with interrupts masked, and the
// DWT cycle counter on the board's clock.
#include "board_target.h"
#include "core_debug.h"
#include "debug_session.h"
#include "fluidiser.h"
#include "image_core.h"
#include "scenario_run.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::uint64_t ms = sim::cycles_per_ms;

// The image powered on as the simulated chip's processor, detached however the test ends.
struct ImageOnTheChip {
    image_core::ImageCore core{FLUIDISER_ELF};
    explicit ImageOnTheChip(bool fast_forward) {
        sim::set_fast_forward(fast_forward);
        sim::use_processor(&core);
        sim::power_on();
    }
    ~ImageOnTheChip() { sim::use_processor(nullptr); }
    ImageOnTheChip(const ImageOnTheChip &) = delete;
    ImageOnTheChip &operator=(const ImageOnTheChip &) = delete;
};

// Everything that tells one moment of the machine from another.
struct Moment {
    std::uint64_t cycle = 0;
    std::uint64_t passes = 0;
    std::vector<std::uint32_t> registers;
    std::vector<std::uint8_t> sram;
    std::vector<std::uint32_t> record_read;  // app_state as the debugger read it
    bool operator==(const Moment &) const = default;
};

Moment moment(image_core::ImageCore &core, board_debug::BoardTarget &target, std::uint32_t record,
              std::uint64_t power_on_cycle) {
    Moment m;
    m.cycle = sim::now() - power_on_cycle;
    m.passes = sim::counters().passes;
    for (unsigned regsel : {0u, 1u, 2u, 3u, 4u, 12u, 13u, 14u, 15u, 16u, 20u})
        m.registers.push_back(target.core_register(regsel));
    m.sram.assign(core.core().sram(), core.core().sram() + emu::sram_size);
    for (std::uint32_t offset = 0; offset < sizeof(tAppState); offset += 4) {
        std::uint32_t word = 0;
        EXPECT_TRUE(target.read(record + offset, 4, word));
        m.record_read.push_back(word);
    }
    return m;
}

struct Session {
    std::vector<Moment> moments;
    std::uint64_t instructions = 0;  // run on the core, fewer when passes were skipped
};

// Runs the same debugger session from power-on: reads while running, a bench command written
// while running, a halt, steps, a register and the record written while halted, a resume.
Session debug_session(bool fast_forward) {
    image_core::ImageCore core(FLUIDISER_ELF);
    sim::set_fast_forward(fast_forward);
    sim::use_processor(&core);
    sim::power_on();
    const std::uint64_t start = sim::now();  // the clock runs on across power-ons
    board_debug::BoardTarget target(core, fast_forward);
    const std::uint32_t record = core.image().address_of("app_state");
    Session session;
    auto note = [&] { session.moments.push_back(moment(core, target, record, start)); };
    auto run_to = [&](std::uint64_t after_power_on) {
        const std::uint64_t cycle = start + after_power_on;
        while (sim::now() < cycle) sim::run_until(std::min(cycle, sim::now() + ms));  // the session's slices
        note();
    };

    run_to(700 * ms);
    run_to(700 * ms + 250'123);  // mid-tick, in a skipped stretch
    EXPECT_TRUE(target.write(record + offsetof(tAppState, test_blower_mode), 1, 1));
    run_to(1'100 * ms);
    target.halt();
    // Steps across loop-pass boundaries (a pass is a few hundred instructions): a step is run
    // with the run target lifted, so a skip there would have nothing to end it short.
    for (int i = 0; i < 1500; ++i) target.step();
    note();
    target.set_core_register(2, target.core_register(2));  // the same value: no change but a write
    EXPECT_TRUE(target.write(record + offsetof(tAppState, test_hydraulic_mode), 1, 0));
    target.resume();
    run_to(1'500 * ms + 31'337);
    run_to(2'000 * ms);

    session.instructions = core.core().counters().instructions;
    sim::use_processor(nullptr);
    return session;
}

TEST(BoardTargetFastForward, TheSameDebuggerSessionLeavesTheSameMachineWithAndWithoutIt) {
    const Session skipped = debug_session(true);
    const Session run = debug_session(false);
    ASSERT_EQ(skipped.moments.size(), run.moments.size());
    for (std::size_t i = 0; i < run.moments.size(); ++i) {
        SCOPED_TRACE("moment " + std::to_string(i));
        const Moment &a = skipped.moments[i];
        const Moment &b = run.moments[i];
        EXPECT_EQ(a.cycle, b.cycle);
        EXPECT_EQ(a.passes, b.passes);
        EXPECT_EQ(a.registers, b.registers);
        EXPECT_EQ(a.record_read, b.record_read);
        EXPECT_TRUE(a.sram == b.sram);
    }
    // The fast-forward did skip passes (otherwise nothing above was tested).
    EXPECT_LT(skipped.instructions * 2, run.instructions);
}

constexpr unsigned regsel_xpsr = 16;
constexpr unsigned regsel_special = 20;  // PRIMASK in bits 7:0
constexpr std::uint32_t ispr0 = 0xE000'E200;
constexpr std::uint32_t timer1a_pending = 1u << 21;  // IRQ 21
constexpr unsigned timer1a_exception = 37;
constexpr std::uint16_t cpsie_i = 0xB662;  // CPS, Thumb encoding T1, im = 0, I

std::uint32_t primask(board_debug::BoardTarget &target) {
    return target.core_register(regsel_special) & 1u;
}
std::uint32_t ipsr(board_debug::BoardTarget &target) {
    return target.core_register(regsel_xpsr) & 0x1FFu;
}
std::uint32_t pc(board_debug::BoardTarget &target) { return target.core_register(15); }

// Runs the board until the target halts (a breakpoint), at most a simulated second.
bool run_to_halt(board_debug::BoardTarget &target) {
    const std::uint64_t limit = sim::now() + 1'000 * ms;
    while (!target.halted() && sim::now() < limit) sim::run_until(sim::now() + ms);
    return target.halted();
}

// OpenOCD steps with C_MASKINTS set. The start-up's CPSID I, stepped so from the reset, and its
// CPSIE I, stepped after a run from the reset, each leave PRIMASK as the instruction set it, and
// the firmware resumed takes its timer's interrupts, except while it runs masked; an interrupt
// pending over masked steps is taken at the first step without.
TEST(BoardTargetMaskInts, SteppedCpsInstructionsSetPrimaskAndAPendingInterruptWaitsForTheMask) {
    ImageOnTheChip on_chip(true);
    image_core::ImageCore &core = on_chip.core;
    board_debug::BoardTarget target(core, true);
    const std::uint32_t start = core.image().address_of("runtime_start");
    std::uint32_t cpsie = start;
    for (std::uint32_t halfword = 0; cpsie < start + 0x100; cpsie += 2) {
        ASSERT_TRUE(target.read(cpsie, 2, halfword));
        if (halfword == cpsie_i) break;
    }
    ASSERT_LT(cpsie, start + 0x100) << "no CPSIE I in runtime_start";

    target.reset(true);
    ASSERT_TRUE(target.halted());
    target.mask_interrupts(true);
    target.step();  // ResetISR's branch
    target.step();  // CPSID I
    EXPECT_EQ(pc(target), start + 2);
    EXPECT_EQ(primask(target), 1u);

    // From the reset again, CPSID I run rather than stepped.
    target.mask_interrupts(false);
    target.reset(true);
    target.set_breakpoints(&cpsie, 1);
    target.resume();
    ASSERT_TRUE(run_to_halt(target));
    EXPECT_EQ(pc(target), cpsie);
    EXPECT_EQ(primask(target), 1u);
    target.set_breakpoints(nullptr, 0);
    target.mask_interrupts(true);
    target.step();  // CPSIE I
    EXPECT_EQ(pc(target), cpsie + 2);
    EXPECT_EQ(primask(target), 0u);

    target.mask_interrupts(false);
    target.resume();
    const std::uint64_t ticks = sim::counters().timer_interrupts;
    sim::run_until(sim::now() + 100 * ms);
    // A tick every 2 ms from the timer's start, early in main.
    EXPECT_GE(sim::counters().timer_interrupts - ticks, 48u);
    EXPECT_LE(sim::counters().timer_interrupts - ticks, 50u);
    // Resumed with the mask set (OpenOCD's `cortex_m maskisr on`): no tick until it is lifted;
    // then the one held pending meanwhile, and the ten of the 20 ms.
    for (const bool masked : {true, false}) {
        target.halt();
        target.mask_interrupts(masked);
        target.resume();
        const std::uint64_t before = sim::counters().timer_interrupts;
        sim::run_until(sim::now() + 20 * ms);
        EXPECT_EQ(sim::counters().timer_interrupts - before, masked ? 0u : 11u) << masked;
    }

    // At the top of the loop, in thread mode, with the timer's interrupt made pending.
    const std::uint32_t loop_top = core.image().address_of("hal_timer_update");
    target.set_breakpoints(&loop_top, 1);
    ASSERT_TRUE(run_to_halt(target));
    target.set_breakpoints(nullptr, 0);
    ASSERT_EQ(ipsr(target), 0u);
    target.mask_interrupts(true);
    ASSERT_TRUE(target.write(ispr0, 4, timer1a_pending));
    for (int i = 0; i < 20; ++i) {
        target.step();
        ASSERT_EQ(ipsr(target), 0u) << "step " << i;
    }
    EXPECT_EQ(primask(target), 0u);
    std::uint32_t pending = 0;
    ASSERT_TRUE(target.read(ispr0, 4, pending));
    EXPECT_NE(pending & timer1a_pending, 0u);
    target.mask_interrupts(false);
    target.step();
    EXPECT_EQ(ipsr(target), timer1a_exception);
}

// The cycle counter as a timing tool reads it: 40 MHz is 40 000 cycles a millisecond once the
// firmware has set the clock up; before that the chip runs on its 16 MHz oscillator, fewer
// cycles to the millisecond. Skipped loop passes count as the passes run would.
TEST(BoardTargetCycleCounter, CountsTheProcessorClockThroughTheDebugPortAndWraps) {
    constexpr std::uint32_t demcr = 0xE000'EDFC, trcena = 1u << 24;
    constexpr std::uint32_t dwt_ctrl = 0xE000'1000, dwt_cyccnt = 0xE000'1004, cyccntena = 1;
    for (const bool fast_forward : {true, false}) {
        SCOPED_TRACE(fast_forward ? "fast-forward" : "every pass run");
        ImageOnTheChip on_chip(fast_forward);
        image_core::ImageCore &core = on_chip.core;
        board_debug::BoardTarget target(core, fast_forward);
        debug::CoreDebug debug(target);
        auto cyccnt = [&] {
            std::uint32_t value = 0;
            EXPECT_TRUE(debug.read(dwt_cyccnt, 4, value));
            return value;
        };
        ASSERT_TRUE(debug.write(demcr, 4, trcena));
        ASSERT_TRUE(debug.write(dwt_ctrl, 4, cyccntena));
        ASSERT_TRUE(debug.write(dwt_cyccnt, 4, 0));

        // A run stops at the end of the instruction that reaches its target: a few cycles over.
        auto run_100ms = [] {
            const std::uint64_t target_cycle = sim::now() + 100 * ms;
            sim::run_until(target_cycle);
            EXPECT_LT(sim::now() - target_cycle, 100u);
            return static_cast<std::uint32_t>(sim::now() - target_cycle);
        };
        run_100ms();  // the clock set-up, then the main loop
        const std::uint32_t first = cyccnt();
        EXPECT_GT(first, 16'000u * 100);
        EXPECT_LT(first, 40'000u * 100);

        std::uint32_t over = run_100ms();
        EXPECT_EQ(cyccnt() - first, 40'000u * 100 + over);

        // 2^32 - 2^20: the count passes 0xFFFFFFFF 1 048 576 cycles into the next 100 ms.
        ASSERT_TRUE(debug.write(dwt_cyccnt, 4, 0xFFF0'0000));
        over = run_100ms();
        EXPECT_EQ(cyccnt(), 4'000'000u - 1'048'576u + over);
    }
}

// A scenario paced by a debug session, as --jtag runs it (no debugger connected): a wait met in
// the middle of a slice hands the run back at once, so that the line after it comes at the
// other LED's pulse that met it (about 190 us of each 2 ms tick), not at the wait's timeout.
TEST(DebugSessionRun, AWaitMetMidSliceHandsTheRunBackAtTheChange) {
    const scenario::ParseResult parsed = scenario::parse_scenario(
        "@0.1s wait pin PA0 high timeout 3ms\n+0ms expect pin PA0 high\n", "paced.scenario");
    ASSERT_TRUE(parsed.ok());
    board_debug::DebugSession session(0, board_debug::DebugSession::max_speed, true);
    std::ostringstream out;
    scenario::RunOptions options;
    options.out = &out;
    options.err = &out;
    options.image_path = FLUIDISER_ELF;
    options.attach = [&](sim::Processor *processor, std::string &) {
        session.attach(*dynamic_cast<image_core::ImageCore *>(processor));
        return true;
    };
    options.run_until = [&](std::uint64_t cycle) { session.run_until(cycle, nullptr); };
    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    EXPECT_EQ(result.exit_code, 0) << out.str();
    EXPECT_EQ(result.passed, 2) << out.str();
}

// The pace is bounded at both ends: past them the pacing would stand still or mean nothing.
TEST(DebugSessionRun, RefusesASpeedOutsideItsRange) {
    for (const double speed : {0.0, -1.0, 0.0009, 1000.5, 1e15, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(board_debug::DebugSession(0, speed, true), std::invalid_argument) << speed;
    }
    EXPECT_NO_THROW(board_debug::DebugSession(0, board_debug::DebugSession::min_speed, true));
}

}  // namespace
