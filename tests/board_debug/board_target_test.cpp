// The emulated board's fast-forward under a debugger: the same debugger actions at the same
// cycles leave the machine in the same state, and show the debugger the same values, whether
// the repeated loop passes are skipped or run.
#include "board_target.h"
#include "fluidiser.h"
#include "image_core.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

constexpr std::uint64_t ms = sim::cycles_per_ms;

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

}  // namespace
