// The figures `--report` gives: handlers from the start of their exception entry to the end of
// their return, loop passes without the time in handler mode, and all of them the same whichever
// shortcuts skip passes; the deepest stack within the image's own stack, against its proof.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image_core.h"
#include "names.h"
#include "scenario_run.h"
#include "sim.h"

namespace {

// Published Cortex-M4 exception timings (8-word frame, no FP context): the entry from the
// request to the handler's first instruction, the return from the branch to EXC_RETURN back to
// the interrupted code, and a tail-chain from one handler's return to the next one's first
// instruction.
constexpr uint64_t entry = 12;
constexpr uint64_t exit_ = 10;
constexpr uint64_t tail_chain = 6;

struct Figure {
    uint64_t worst = 0;
    double mean = 0;
    uint64_t runs = 0;
};

// The report's line for `name`: "worst W, mean M over N runs".
Figure handler_figure(const std::string &report, const std::string &name)
{
    Figure f;
    const auto at = report.find("  " + name + " ");
    if (at != std::string::npos) {
        unsigned long long worst = 0;
        unsigned long long runs = 0;
        std::sscanf(report.c_str() + at + name.size() + 2, " worst %llu, mean %lf over %llu runs", &worst,
                    &f.mean, &runs);
        f.worst = worst;
        f.runs = runs;
    }
    return f;
}

struct PassFigure {
    uint64_t idle = 0;
    uint64_t busiest = 0;
    double mean = 0;
    uint64_t passes = 0;
};

PassFigure pass_figure(const std::string &report)
{
    PassFigure f;
    const auto at = report.find("  loop pass ");
    if (at != std::string::npos) {
        unsigned long long idle = 0;
        unsigned long long busiest = 0;
        unsigned long long passes = 0;
        std::sscanf(report.c_str() + at + 12, " idle %llu, busiest %llu, mean %lf over %llu passes", &idle,
                    &busiest, &f.mean, &passes);
        f.idle = idle;
        f.busiest = busiest;
        f.passes = passes;
    }
    return f;
}

// Every setting of the two shortcuts that skip loop passes.
struct Shortcuts {
    bool fast_forward;
    bool resume_after_interrupts;
};
constexpr Shortcuts every_setting[] = {{true, true}, {true, false}, {false, true}, {false, false}};

std::string setting_name(const Shortcuts &s)
{
    return std::string("fast-forward ") + (s.fast_forward ? "on" : "off") + ", resume after interrupts " +
           (s.resume_after_interrupts ? "on" : "off");
}

struct Measured {
    std::string report;
    uint64_t passes;  // the simulator's count, every boundary and every skipped pass
};

template <typename Story>
Measured run_image(const char *elf, const Shortcuts &s, Story story)
{
    sim::set_fast_forward(s.fast_forward);
    image_core::ImageCore core(elf);
    core.set_resume_after_interrupts(s.resume_after_interrupts);
    sim::use_processor(&core);
    sim::power_on();  // the counters start again
    story();
    Measured run;
    std::string failure;
    run.report = core.report(0, failure);
    run.passes = sim::counters().passes;
    sim::use_processor(nullptr);
    sim::set_fast_forward(true);
    return run;
}

constexpr uint32_t ispr0 = 0xE000'E200;
constexpr uint32_t adc0_ss0 = 1u << 14;  // IRQ 14, exception 30
constexpr uint32_t timer1a = 1u << 21;   // IRQ 21, exception 37

// The fixture's handlers and its loop pass, by hand from the published instruction timings
// (fixtures/handler_timing.S): the converter's handler 9 cycles, the timer's 7, a pass 9.
TEST(ReportFigures, HandlersFromEntryStartToReturnEndPassesWithoutThemWhateverTheShortcuts)
{
    constexpr uint64_t adc_body = 9;
    constexpr uint64_t timer_body = 7;
    constexpr uint64_t pass = 9;
    struct Case {
        const char *what;
        uint32_t pended;
        Figure timer;
        Figure adc;
    };
    constexpr uint64_t n = 25;
    const Case cases[] = {
        {"the timer's alone", timer1a, {entry + timer_body + exit_, entry + timer_body + exit_, n}, {}},
        {"the converter's alone", adc0_ss0, {}, {entry + adc_body + exit_, entry + adc_body + exit_, n}},
        // Equal priorities: the lower number first, the other chained to it on its return.
        {"both at once, tail-chained", adc0_ss0 | timer1a,
         {tail_chain + timer_body + exit_, tail_chain + timer_body + exit_, n},
         {entry + adc_body, entry + adc_body, n}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string first;
        for (const Shortcuts &s : every_setting) {
            SCOPED_TRACE(setting_name(s));
            // Interrupts at odd moments, wherever the pass stands; the run ends inside a pass.
            const Measured run = run_image(FIXTURE_HANDLER_TIMING_ELF, s, [&] {
                for (uint64_t k = 0; k < n; ++k) {
                    sim::run_for(3'001 + 977 * k);
                    ASSERT_TRUE(sim::debug_write(ispr0, c.pended));
                }
                sim::run_for(20'005);
            });
            ASSERT_FALSE(sim::faulted()) << sim::fault_message();
            const Figure timer = handler_figure(run.report, "timer_handler");
            const Figure adc = handler_figure(run.report, "adc_handler");
            EXPECT_EQ(timer.worst, c.timer.worst) << run.report;
            EXPECT_DOUBLE_EQ(timer.mean, c.timer.mean) << run.report;
            EXPECT_EQ(timer.runs, c.timer.runs);
            EXPECT_EQ(adc.worst, c.adc.worst) << run.report;
            EXPECT_DOUBLE_EQ(adc.mean, c.adc.mean) << run.report;
            EXPECT_EQ(adc.runs, c.adc.runs);
            const PassFigure p = pass_figure(run.report);
            EXPECT_EQ(p.idle, pass) << run.report;
            EXPECT_EQ(p.busiest, pass) << run.report;
            EXPECT_DOUBLE_EQ(p.mean, static_cast<double>(pass)) << run.report;
            // Every pass between the first boundary and the last, the skipped ones too.
            EXPECT_EQ(p.passes, run.passes - 1) << run.report;
            if (first.empty()) {
                first = run.report;
            }
            EXPECT_EQ(run.report, first);
        }
    }
}

// The image itself: the same report whichever shortcuts skip passes, over inputs that change
// what the loop does; and the timer handler as the published timings make it.
TEST(ReportFigures, TheImagesReportIsTheSameWhateverTheShortcuts)
{
    auto ain = [](const char *name) { return machine::find_input(name)->ain()->channel; };
    const std::pair<uint64_t, const char *> steps[] = {
        {sim::cycles_per_ms * 200 + 7, "estop_a6"},
        {sim::cycles_per_ms * 150 + 333, "pto_fault_b6"},
        {sim::cycles_per_ms * 300 + 1, "fcv_start_a2"},
        {sim::cycles_per_ms * 250 + 4321, "estop_a6"},
        {sim::cycles_per_ms * 200 + 99, nullptr},
    };
    std::string first;
    for (const Shortcuts &s : every_setting) {
        SCOPED_TRACE(setting_name(s));
        for (const auto &[cycles, input] : steps) {
            if (input != nullptr) {
                sim::set_analog_input(ain(input), 0);  // the board keeps its inputs over a power-on
            }
        }
        const Measured run = run_image(FLUIDISER_IMAGE_ELF, s, [&] {
            bool high = true;
            for (const auto &[cycles, input] : steps) {
                sim::run_for(cycles);
                if (input != nullptr) {
                    sim::set_analog_input(ain(input), high ? 4095 : 0);
                    high = !high;
                }
            }
        });
        ASSERT_FALSE(sim::faulted()) << sim::fault_message();
        const PassFigure p = pass_figure(run.report);
        EXPECT_EQ(p.passes, run.passes - 1) << run.report;
        EXPECT_GT(p.busiest, p.idle) << run.report;
        // hal_timer1_int_handler, TimerIntClear, hal_other_led and GPIOPinWrite by the
        // published timings (P = 2): PUSH{2} 3, LDR 2, MOVS 1, BL 3; STR 2, BX 3; MOVS 1, BL 3;
        // SUBS 1, IT 1, MOVNE 1, MOVS 1, MOV.W 1, B.W 3; STR.W 2, BX 3; LDR 2, LDR 2, ADDS 1,
        // STR 2, POP{2,PC} 5: 43 cycles, plus the simulated chip's 10 for each of its two
        // register writes (Timer 1 ICR, GPIO A data).
        constexpr uint64_t timer_handler = 43 + 2 * 10;
        const Figure timer = handler_figure(run.report, "hal_timer1_int_handler");
        EXPECT_EQ(timer.worst, entry + timer_handler + exit_) << run.report;
        EXPECT_DOUBLE_EQ(timer.mean, static_cast<double>(entry + timer_handler + exit_)) << run.report;
        if (first.empty()) {
            first = run.report;
        }
        EXPECT_EQ(run.report, first);
    }
}

// The fixture takes its whole 256-byte stack, then one word more, below its bottom, into other
// RAM: the first is the stack full, the second a failure whatever the stack proof says.
TEST(ReportStack, GoingPastTheImagesOwnStackFails)
{
    image_core::ImageCore core(FIXTURE_DEEP_STACK_ELF);
    sim::use_processor(&core);
    sim::power_on();
    std::string failure;
    sim::run_for(2'000);
    EXPECT_NE(core.report(0, failure).find("  deepest stack reached 256 of 256 bytes\n"), std::string::npos)
        << core.report(0, failure);
    EXPECT_EQ(failure, "");
    const uint32_t go_deeper = 1;
    std::memcpy(core.ram(0x2000'0000, 4), &go_deeper, 4);
    sim::run_for(2'000);
    const std::string report = core.report(1'000, failure);
    EXPECT_NE(report.find("  deepest stack reached 260 of 256 bytes: DEEPER THAN THE STACK; the stack "
                          "proof's worst case 1000\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(failure, "the stack reached 260 bytes, deeper than the image's own stack of 256 bytes "
                       "(__stack_bottom to __STACK_TOP)");
    sim::use_processor(nullptr);
}

// A copy of the image whose vector table's word 0, the reset stack pointer, holds `sp`.
std::string image_with_reset_sp(const std::string &dir, uint32_t sp)
{
    std::ifstream in(FLUIDISER_IMAGE_ELF, std::ios::binary);
    std::vector<char> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](std::size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, elf.data() + at, 4);
        return value;
    };
    uint16_t count = 0;
    std::memcpy(&count, elf.data() + 0x2C, 2);  // ELF32 e_phnum; e_phoff at 0x1C, 32-byte entries
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t header = word(0x1C) + 32u * i;
        if (word(header) == 1 && word(header + 12) == 0) {  // PT_LOAD at physical address 0
            std::memcpy(elf.data() + word(header + 4), &sp, 4);
        }
    }
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/fluidiser.elf";
    std::ofstream(path, std::ios::binary).write(elf.data(), static_cast<std::streamsize>(elf.size()));
    return path;
}

// The image's start-up sets the stack pointer to __STACK_TOP before anything uses the stack, so a
// reset stack pointer outside the stack (just below SRAM, or far off) reaches nothing: the depth is
// the same as the image's own. Without the stack proof beside the image the report says so.
TEST(ReportStack, AResetStackPointerOutsideTheStackIsNoDepthAndAMissingProofIsSaid)
{
    const std::string dir = testing::TempDir() + "report-stack-" + std::to_string(::getpid());
    const scenario::ParseResult parsed = scenario::parse_scenario("@1s end\n", "t.scenario");
    ASSERT_TRUE(parsed.ok());
    auto deepest = [&](const std::string &elf, std::string &report) {
        std::ostringstream out;
        scenario::RunOptions options;
        options.out = &out;
        options.err = &out;
        options.image_path = elf;
        options.report = true;
        const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
        EXPECT_EQ(result.exit_code, 0) << out.str() << result.report;
        report = result.report;
        unsigned depth = 0;
        const auto at = report.find("deepest stack reached ");
        return at != std::string::npos && std::sscanf(report.c_str() + at, "deepest stack reached %u of 512", &depth) == 1
                   ? depth
                   : 0u;
    };
    std::string report;
    const unsigned own = deepest(FLUIDISER_IMAGE_ELF, report);
    EXPECT_NE(report.find("; the stack proof's worst case "), std::string::npos) << report;
    EXPECT_EQ(report.find("no stack proof"), std::string::npos) << report;
    ASSERT_GT(own, 0u);
    ASSERT_LT(own, 512u);
    for (const uint32_t sp : {0x2000'0200u, 0x1FFF'FFF0u, 0x1000'0000u}) {
        SCOPED_TRACE(sp);
        const std::string elf = image_with_reset_sp(dir + "/" + std::to_string(sp), sp);
        EXPECT_EQ(deepest(elf, report), own) << report;
        EXPECT_NE(report.find("  no stack proof to compare the stack with: " + dir + "/" + std::to_string(sp) +
                              "/fluidiser.stack.txt: No such file or directory\n"),
                  std::string::npos)
            << report;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
