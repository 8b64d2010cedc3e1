// Timed control lines on the emulated board, in-process: the chip image run as fluidiser-sim
// runs it, the debug port's DWT cycle counter (as DebugSession holds it) and the probe's client
// sending over the control connection while the run's clock stands, so that the moments are the
// test's to choose.
#include "board_control.h"
#include "board_target.h"
#include "control_server.h"
#include "control_token.h"
#include "image_core.h"
#include "jtag_target.h"
#include "scenario_run.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t ms = 40'000;  // cycles of the 40 MHz time base
constexpr std::uint32_t demcr = 0xE000'EDFC, trcena = 1u << 24;
constexpr std::uint32_t dwt_ctrl = 0xE000'1000, dwt_cyccnt = 0xE000'1004, cyccntena = 1;
// A run stops at the end of the instruction that reaches its target: a few cycles over.
constexpr std::uint32_t one_instruction = 100;

struct Applied {
    std::string text;
    std::uint32_t count;  // DWT_CYCCNT as the debugger reads it
    std::uint64_t cycle;  // the simulated time
};

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// 100 ms into the run: lines a few milliseconds ahead of the counter (set just short of its
// wrap, so that they lie past it), one behind it, one untimed; then a timed reset and a line
// 2000 cycles after it, when the chip runs on its 16 MHz oscillator again.
TEST(TimedControlLines, AreAppliedWhenTheCounterReachesTheirCyclesNotAtAStep)
{
    const scenario::ParseResult parsed = scenario::parse_scenario("@400ms end\n", "timed.scenario");
    ASSERT_TRUE(parsed.ok());
    const probe::Image image = probe::load_image(FLUIDISER_ELF);
    scenario::ControlOptions control_options;
    control_options.token = scenario::make_control_token();
    scenario::ControlServer control(0, control_options);
    const std::string token_file =
        std::string(::testing::TempDir()) + "board-control-" + std::to_string(::getpid()) + ".token";
    std::string error;
    ASSERT_TRUE(scenario::write_control_token(token_file, control_options.token, error)) << error;
    probe::BoardControl board(image, control.port(), token_file, 5000ms);

    std::unique_ptr<board_debug::BoardTarget> target;
    std::unique_ptr<debug::JtagTarget> jtag;
    auto cyccnt = [&] {
        std::uint32_t value = 0;
        EXPECT_TRUE(jtag->core_debug().read(dwt_cyccnt, 4, value));
        return value;
    };
    const scenario::CycleCounter counter = [&](std::uint32_t &count) {
        return jtag->core_debug().cycle_count(count);
    };

    std::ostringstream timeline;
    std::ostringstream errors;
    scenario::RunOptions options;
    options.out = &timeline;
    options.err = &errors;
    options.image_path = FLUIDISER_ELF;
    options.attach = [&](sim::Processor *processor, std::string &) {
        target = std::make_unique<board_debug::BoardTarget>(*dynamic_cast<image_core::ImageCore *>(processor), true);
        jtag = std::make_unique<debug::JtagTarget>(*target);
        return true;
    };

    std::vector<std::uint64_t> calls;
    std::vector<Applied> applied;
    bool sent = false;
    std::uint32_t c0 = 0, after = 0, late = 0;
    const std::uint32_t behind = 40'000;
    const std::uint32_t c1 = 0xFFFF'0000u + 112'345u, c2 = 0xFFFF'0000u + 212'345u;
    const std::uint32_t c3 = 0xFFFF'0000u + 300'000u, c4 = c3 + 2'000u;
    options.control = [&](const std::function<void(const scenario::Command &)> &apply) {
        calls.push_back(sim::now());
        const auto applying = [&](const scenario::Command &c) {
            applied.push_back({c.text, cyccnt(), sim::now()});
            apply(c);
        };
        // The client's exchanges on a thread of their own, the run taking lines meanwhile.
        auto serve = [&](const std::function<void()> &client) {
            auto done = std::async(std::launch::async, client);
            while (done.wait_for(100us) != std::future_status::ready) {
                control.apply_pending(applying, counter);
            }
            done.get();
        };
        if (!sent && calls.back() - calls.front() >= 100 * ms) {
            sent = true;
            serve([&] {
                try {
                    board.send_at(5, "input estop_a6 high");
                    ADD_FAILURE() << "taken with the counter off";
                } catch (const probe::ProbeError &e) {
                    EXPECT_NE(std::string(e.what()).find("not counting"), std::string::npos) << e.what();
                }
            });
            EXPECT_TRUE(jtag->core_debug().write(demcr, 4, trcena));
            EXPECT_TRUE(jtag->core_debug().write(dwt_ctrl, 4, cyccntena));
            EXPECT_TRUE(jtag->core_debug().write(dwt_cyccnt, 4, 0xFFFF'0000u));
            c0 = cyccnt();
            serve([&] {
                late = board.send_at(c0 - behind, "input pto_fault_b6 high");
                EXPECT_EQ(board.send_at(c2, "input estop_a6 high"), 0u);
                EXPECT_EQ(board.send_at(c1, "input thermostat_a3 high"), 0u);
                EXPECT_EQ(board.send_at(c3, "reset"), 0u);
                EXPECT_EQ(board.send_at(c4, "input fcv_start_a2 high"), 0u);
                board.send("input blower_stop_button_a9 high");
            });
            after = cyccnt();
        }
        return control.apply_pending(applying, counter);
    };

    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    ::unlink(token_file.c_str());
    ASSERT_TRUE(result.ran) << errors.str();
    EXPECT_EQ(result.exit_code, 0) << errors.str() << timeline.str();
    ASSERT_TRUE(sent);

    EXPECT_EQ(c0, 0xFFFF'0000u);
    EXPECT_GE(late, c0 - (c0 - behind));
    EXPECT_LE(late, after - (c0 - behind));
    ASSERT_EQ(applied.size(), 6u) << timeline.str();
    const std::string order[] = {"input pto_fault_b6 high", "input blower_stop_button_a9 high",
                                 "input thermostat_a3 high", "input estop_a6 high", "reset",
                                 "input fcv_start_a2 high"};
    for (std::size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].text, order[i]);
    }
    EXPECT_EQ(applied[0].count, c0) << "the late line waited";
    EXPECT_EQ(applied[1].count, c0) << "the untimed line waited";
    const std::uint32_t moments[] = {c1, c2, c3, c4};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(applied[i + 2].text);
        EXPECT_LT(static_cast<std::uint32_t>(applied[i + 2].count - moments[i]), one_instruction)
            << "applied at " << applied[i + 2].count << ", due at " << moments[i];
    }
    // 2000 cycles of the 16 MHz clock after the reset: 125 us, 5000 cycles of the time base.
    const std::uint64_t after_reset = applied[5].cycle - applied[4].cycle;
    EXPECT_GE(after_reset, 5000u - 2 * one_instruction);
    EXPECT_LE(after_reset, 5000u + 3 * one_instruction);
    EXPECT_EQ(occurrences(timeline.str(), "power on"), 2) << timeline.str();
    EXPECT_EQ(occurrences(timeline.str(), "> reset"), 1) << timeline.str();

    // Untimed lines are taken at least every millisecond.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        ASSERT_LE(calls[i] - calls[i - 1], 1 * ms + one_instruction) << "call " << i;
    }
}

}  // namespace
