// The board's history in-process: a replay from a snapshot reaches each moment with the whole
// machine as the forward run first saw it, the simulated chip and the board included, with the
// fast-forward on and off.
#include "chip.h"
#include "gdb_session.h"
#include "image_core.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t ms = sim::cycles_per_ms;

struct ImageOnTheChip {
    image_core::ImageCore core{FLUIDISER_ELF};
    explicit ImageOnTheChip(bool fast_forward)
    {
        sim::set_fast_forward(fast_forward);
        sim::use_processor(&core);
        sim::power_on();
    }
    ~ImageOnTheChip() { sim::use_processor(nullptr); }
    ImageOnTheChip(const ImageOnTheChip &) = delete;
    ImageOnTheChip &operator=(const ImageOnTheChip &) = delete;
};

template <typename T>
std::vector<unsigned char> bytes_of(const T &value)
{
    std::vector<unsigned char> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Everything that tells one moment of the machine from another.
struct Machine {
    std::vector<unsigned char> chip;
    std::vector<unsigned char> board;
    std::uint64_t now = 0;
    std::uint64_t processor_cycles = 0;
    std::uint64_t passes = 0;
    std::uint64_t timer_interrupts = 0;
    std::uint64_t adc_interrupts = 0;
    std::vector<std::uint32_t> registers;
    std::vector<unsigned> active;
    std::vector<std::uint8_t> sram;
    bool operator==(const Machine &) const = default;
};

Machine machine(image_core::ImageCore &core)
{
    Machine m;
    m.chip = bytes_of(sim::detail::chip);
    m.board = bytes_of(sim::detail::board);
    m.now = sim::now();
    m.processor_cycles = sim::processor_cycles();
    const sim::Counters counters = sim::counters();
    m.passes = counters.passes;
    m.timer_interrupts = counters.timer_interrupts;
    m.adc_interrupts = counters.adc_interrupts;
    const emu::Snapshot snapshot = core.core().save();
    m.registers = snapshot.registers;
    m.active = snapshot.active;
    m.sram = snapshot.sram;
    return m;
}

// Which parts differ, for a failure's message.
std::string differences(const Machine &a, const Machine &b)
{
    std::string parts;
    auto note = [&](bool same, const char *name) {
        if (!same) parts += std::string(" ") + name;
    };
    note(a.chip == b.chip, "chip");
    note(a.board == b.board, "board");
    note(a.now == b.now, "clock");
    note(a.processor_cycles == b.processor_cycles, "processor-cycles");
    note(a.passes == b.passes && a.timer_interrupts == b.timer_interrupts && a.adc_interrupts == b.adc_interrupts,
         "counters");
    note(a.registers == b.registers, "registers");
    note(a.active == b.active, "exceptions");
    note(a.sram == b.sram, "sram");
    return parts.empty() ? " none" : parts;
}

TEST(GdbSession, AReplayMeetsEveryMomentAsTheForwardRunSawIt)
{
    for (const bool fast_forward : {true, false}) {
        SCOPED_TRACE(fast_forward ? "fast-forward on" : "fast-forward off");
        ImageOnTheChip board(fast_forward);
        board_debug::GdbSession session(0, 1000, fast_forward, 5 * ms, 60'000 * ms);
        session.attach(board.core);
        session.run_until(sim::now() + 400 * ms, nullptr);
        session.halt();
        const std::uint64_t interrupts_before = sim::counters().timer_interrupts;
        std::vector<Machine> forward{machine(board.core)};
        constexpr int steps = 120;
        for (int i = 0; i < steps; ++i) {
            session.step();
            forward.push_back(machine(board.core));
        }
        ASSERT_FALSE(session.in_past());
        ASSERT_GE(session.snapshot_count(), 400u / 5u);
        for (int i = steps - 1; i >= 0; --i) {
            session.step_back();
            ASSERT_TRUE(session.in_past());
            const Machine now = machine(board.core);
            ASSERT_TRUE(now == forward[static_cast<std::size_t>(i)])
                << "back to step " << i << " at cycle " << now.now << ", differing:"
                << differences(now, forward[static_cast<std::size_t>(i)]);
        }
        // Every replay ran from a snapshot up to 5 ms back, over the timer's interrupts (every
        // 2 ms) and its conversions.
        EXPECT_GT(interrupts_before, 100u);
        for (int i = 1; i < steps; ++i) {
            session.step();
            const Machine now = machine(board.core);
            ASSERT_TRUE(now == forward[static_cast<std::size_t>(i)])
                << "forwards to step " << i << ", differing:" << differences(now, forward[static_cast<std::size_t>(i)]);
        }
        session.step();
        EXPECT_FALSE(session.in_past()) << "the last step meets the live moment";
        EXPECT_TRUE(machine(board.core) == forward.back()) << differences(machine(board.core), forward.back());
    }
}

}  // namespace
