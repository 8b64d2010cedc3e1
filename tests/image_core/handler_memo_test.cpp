// The emulated core's handler memo: replayed handlers leave the machine as running them would,
// and every element of the key is needed (leaving any one out changes the run, or the replay's
// own check of its reads stops it).
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_core.h"
#include "names.h"
#include "sim.h"

namespace {

constexpr uint64_t tick = 80'000;  // Timer 1 triggers the converter every 2 ms

struct Look {
    std::vector<uint8_t> sram;
    std::array<uint32_t, emu::thread_register_count> registers{};
    uint64_t now = 0;
    std::string pins;
    unsigned exception = 0;
    std::array<uint64_t, 5> counters{};  // instructions, cycles, exceptions, lowest SP, longest block
    bool operator==(const Look &) const = default;
};

struct Story {
    std::vector<Look> looks;
    std::vector<std::string> events;  // pin changes and handler returns, with their cycles
    std::string report;
    std::string aborted;  // the replay's check stopped the run
    unsigned looks_in_a_handler = 0;
};

// Inputs change between stretches at steady inputs; the runs end at odd cycles, and some of
// them in the middle of the converter's handler, where a run target falls due inside it.
Story tell(image_core::ImageCore &core)
{
    auto ain = [](const char *name) { return machine::find_input(name)->ain()->channel; };
    const char *inputs[] = {"estop_a6", "pto_fault_b6", "fcv_start_a2"};
    for (const char *input : inputs) {
        sim::set_analog_input(ain(input), 0);  // the board keeps its inputs over a power-on
    }
    Story story;
    sim::use_processor(&core);
    sim::power_on();
    const uint64_t start = sim::now();
    uint64_t last_return = start;
    sim::on_pin_change([&](const sim::PinChange &c) {
        story.events.push_back(std::to_string(c.cycle - start) + " P" + c.port +
                               std::to_string(c.pin) + (c.level ? " high" : " low"));
    });
    sim::on_interrupt_done([&](unsigned vector) {
        story.events.push_back(std::to_string(sim::now() - start) + " return " + std::to_string(vector));
        if (vector == 30) {
            last_return = sim::now();
        }
    });
    auto look = [&] {
        Look l;
        l.sram.assign(core.core().sram(), core.core().sram() + emu::sram_size);
        core.core().thread_registers(l.registers.data());
        l.now = sim::now() - start;
        for (const char port : std::string("ABCDEF")) {
            l.pins += static_cast<char>(sim::port_levels(port));
        }
        l.exception = core.core().active_exception();
        const emu::Counters &c = core.core().counters();
        l.counters = {c.instructions, c.cycles, c.exceptions, c.lowest_sp, c.longest_block_cycles};
        story.looks_in_a_handler += l.exception != 0 ? 1u : 0u;
        story.looks.push_back(std::move(l));
    };
    const std::pair<uint64_t, const char *> stretches[] = {
        {sim::cycles_per_ms * 1300 + 7, "estop_a6"},
        {sim::cycles_per_ms * 1450 + 333, "pto_fault_b6"},
        {sim::cycles_per_ms * 1200 + 1, "fcv_start_a2"},
        {sim::cycles_per_ms * 1120 + 4321, "estop_a6"},
        {sim::cycles_per_ms * 1333 + 5, nullptr},
    };
    bool high = true;
    try {
        for (const auto &[cycles, input] : stretches) {
            sim::run_for(cycles);
            look();
            for (uint64_t k = 0; k < 12; ++k) {
                sim::run_for(41'017 + 1'979 * k);
                look();
            }
            // About 700 cycles into a later run of the converter's handler (it takes some 1 600).
            for (int k = 0; k < 12; ++k) {
                uint64_t target = last_return + tick - 900;
                while (target <= sim::now()) {
                    target += tick;
                }
                sim::run_until(target);
                look();
            }
            if (input != nullptr) {
                sim::set_analog_input(ain(input), high ? 4095 : 0);
                high = !high;
            }
        }
    } catch (const std::logic_error &e) {
        story.aborted = e.what();
    }
    std::string failure;
    story.report = core.report(0, failure);
    sim::on_pin_change(nullptr);
    sim::on_interrupt_done(nullptr);
    sim::use_processor(nullptr);
    return story;
}

// The first look where two stories part, or the first event; empty when they are the same.
std::string first_difference(const Story &a, const Story &b)
{
    if (a.aborted != b.aborted) {
        return "aborted: \"" + a.aborted + "\" and \"" + b.aborted + "\"";
    }
    for (std::size_t i = 0; i < std::min(a.looks.size(), b.looks.size()); ++i) {
        if (!(a.looks[i] == b.looks[i])) {
            const Look &x = a.looks[i];
            const Look &y = b.looks[i];
            return "look " + std::to_string(i) + " at " + std::to_string(x.now) + " and " +
                   std::to_string(y.now) + ":" + (x.sram != y.sram ? " SRAM" : "") +
                   (x.registers != y.registers ? " registers" : "") +
                   (x.pins != y.pins ? " pins" : "") +
                   (x.exception != y.exception ? " exception" : "") +
                   (x.counters != y.counters ? " counters" : "");
        }
    }
    if (a.looks.size() != b.looks.size()) {
        return "looks: " + std::to_string(a.looks.size()) + " and " + std::to_string(b.looks.size());
    }
    if (a.events != b.events) {
        return "events";
    }
    return a.report != b.report ? "report" : "";
}

class HandlerMemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim::set_fast_forward(true);
        image_core::ImageCore plain(FLUIDISER_IMAGE_ELF);
        plain.set_handler_memo(false);
        reference_ = new Story(tell(plain));
        ASSERT_EQ(plain.handler_memo().replays(), 0u);
    }
    static void TearDownTestSuite()
    {
        delete reference_;
        reference_ = nullptr;
    }
    static Story *reference_;
};

Story *HandlerMemo::reference_ = nullptr;

TEST_F(HandlerMemo, ReplayedHandlersLeaveTheMachineAsRunningThemWould)
{
    ASSERT_TRUE(reference_->aborted.empty()) << reference_->aborted;
    // The fixture reaches what the key must guard: runs that end inside a handler.
    EXPECT_GT(reference_->looks_in_a_handler, 0u);
    image_core::ImageCore core(FLUIDISER_IMAGE_ELF);
    const Story story = tell(core);
    EXPECT_GT(core.handler_memo().replays(), 0u);
    EXPECT_EQ(first_difference(*reference_, story), "");
}

// Each element left out in turn lets a replay through that the full key refuses.
TEST_F(HandlerMemo, EveryElementOfTheKeyIsNeeded)
{
    using Omit = image_core::HandlerMemo::Omit;
    const std::pair<Omit, const char *> elements[] = {
        {Omit::registers, "the thread-mode registers"},
        {Omit::sram, "the SRAM words read before written"},
        {Omit::chip, "the chip's parts the handler touches"},
        {Omit::quiet, "nothing due inside the handler's length"},
    };
    for (const auto &[omitted, name] : elements) {
        image_core::ImageCore core(FLUIDISER_IMAGE_ELF);
        core.handler_memo().set_omitted(omitted);
        const Story story = tell(core);
        EXPECT_NE(first_difference(*reference_, story), "") << "without " << name;
    }
}

}  // namespace
