// The chip image on the emulated core: the timer interrupt, and the conversions it triggers,
// made to arrive at every instruction boundary of a loop pass, for passes of four kinds. The
// safety rules hold, and the outputs change as on the undisturbed run, in the same order,
// shifted in time only. Its own program: it installs its own listeners on the simulated chip.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "chip.h"
#include "fast_forward.h"
#include "fluidiser.h"
#include "hal_io_internal.h"
#include "image_core.h"
#include "names.h"
#include "processor_bus.h"
#include "pass_kinds.h"
#include "rules.h"
#include "test_coverage.h"
#include "sim.h"

namespace {

using pass_kinds::Change;
using pass_kinds::Kind;
using pass_kinds::watched;

constexpr uint64_t ms = sim::cycles_per_ms;
constexpr unsigned timer1a_exception = 37;

// What the listeners see of one run; copied with the chip's state to try one moment many ways.
struct Recorder {
    uint64_t start = 0;
    std::vector<uint64_t> boundaries;  // cycles since power-on
    std::vector<uint64_t> interrupts_at_boundary;
    std::vector<Change> changes;
    std::vector<uint64_t> refreshes;  // green LED rising edges, cycles since power-on
    uint64_t blower_on = 0;
    bool powered = false;
    std::optional<rules::Checker> checker;
};
Recorder recorder;
image_core::ImageCore *image = nullptr;

struct Moment {
    sim::detail::Chip chip;
    sim::detail::Board board;
    sim::detail::Run run;
    emu::Snapshot core;
    Recorder recorder;
};

Moment save()
{
    return Moment{sim::detail::chip, sim::detail::board, sim::detail::run, image->core().save(),
                  recorder};
}

void restore(const Moment &m)
{
    sim::detail::chip = m.chip;
    sim::detail::board = m.board;
    sim::detail::run = m.run;
    image->core().restore(m.core);
    recorder = m.recorder;
    sim::detail::fast_forward_forget();
}

unsigned char *record()
{
    return image->ram(image->image().address_of("app_state"), sizeof(tAppState));
}

void install_listeners()
{
    sim::on_pin_change([](const sim::PinChange &c) {
        if (!recorder.powered) {
            return;
        }
        const uint64_t at = c.cycle - recorder.start;
        recorder.checker->pin_changed(at, c.port, c.pin, c.level);
        if (!watched(c.port, c.pin)) {
            return;
        }
        recorder.changes.push_back(Change{c.port, c.pin, c.level});
        if (c.port == 'A' && c.pin == 1 && c.level) {
            recorder.refreshes.push_back(at);
        }
        if (c.port == 'D' && c.pin == 6 && c.level && recorder.blower_on == 0) {
            recorder.blower_on = at;
        }
    });
    sim::on_loop_pass([](uint64_t cycle) {
        if (!recorder.powered) {
            return;
        }
        recorder.boundaries.push_back(cycle - recorder.start);
        const sim::Counters counters = sim::counters();
        recorder.interrupts_at_boundary.push_back(counters.timer_interrupts +
                                                  counters.adc_interrupts);
        recorder.checker->loop_pass(cycle - recorder.start);
    });
}

void power_on(Kind kind)
{
    pass_kinds::set_board(kind);
    const uint32_t inputs = image->image().address_of("input");
    recorder = Recorder{};
    recorder.checker.emplace(rules::View{
        [](char port, unsigned pin) { return sim::pin_level(port, pin); },
        [] { return static_cast<const uint8_t *>(record()); },
        [inputs](unsigned din) {
            const auto at = inputs + din * sizeof(input_filter_t) + offsetof(input_filter_t, high);
            return image->ram(static_cast<uint32_t>(at), 1)[0] != 0;
        }});
    sim::power_on();
    recorder.powered = true;
    recorder.start = sim::now();
    recorder.checker->power_on(0);
}

// Runs to `until` (cycles from power-on), the engineer asking for an EEPROM write at 200 ms.
void run_to(Kind kind, uint64_t until)
{
    const uint64_t ask = 200 * ms;
    if (kind == Kind::eeprom_write && sim::now() - recorder.start < ask && until > ask) {
        sim::run_until(recorder.start + ask);
        tAppState &state = *reinterpret_cast<tAppState *>(record());
        state.eeprom_new.hyd_delay = 1500;
        state.write_eeprom = 1;
        const uint64_t at = sim::now() - recorder.start;
        recorder.checker->probe_written(at, offsetof(tAppState, eeprom_new.hyd_delay), 4);
        recorder.checker->probe_written(at, offsetof(tAppState, write_eeprom), 1);
    }
    sim::run_until(recorder.start + until);
}

// The cycle (from power-on) of something the pass of the kind does.
uint64_t marker(Kind kind)
{
    switch (kind) {
    case Kind::idle: return 1000 * ms;
    case Kind::state_entry: return recorder.blower_on;
    case Kind::refresh: return recorder.refreshes.at(0);
    case Kind::eeprom_write: return recorder.refreshes.at(1);  // the refresh that writes the delay
    }
    return 0;
}

// Steps the core by hand: no run target stops it.
void step(uint64_t instructions)
{
    sim::detail::run.target = UINT64_MAX;
    sim::detail::update_horizon();
    ASSERT_EQ(image->core().step(instructions), emu::Stop::steps_done);
}

class InterruptAtEveryInstruction : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        emu::Options stepping;
        stepping.stepping = true;
        image_ = std::make_unique<image_core::ImageCore>(FLUIDISER_IMAGE_ELF, stepping);
        image = image_.get();
        // The sweep's interrupts between an LDREX and its STREX are the image runs' only failed
        // exchanges: scripts/coverage.sh adds this program's coverage too.
        if (const char *folder = std::getenv("FLUIDISER_TEST_IMAGE_COVERAGE")) {
            static scenario::TestCoverage collected(FLUIDISER_IMAGE_ELF);
            collected.folder = folder;
            image->core().set_coverage(&collected.coverage);
        }
        sim::use_processor(image);
        install_listeners();
    }
    void TearDown() override
    {
        sim::on_pin_change(nullptr);
        sim::on_loop_pass(nullptr);
        recorder = Recorder{};
        sim::use_processor(nullptr);
        image = nullptr;
    }
    std::unique_ptr<image_core::ImageCore> image_;
};

TEST_P(InterruptAtEveryInstruction, RulesHoldAndOutputsOnlyShiftInTime)
{
    const Kind kind = GetParam();
    power_on(kind);
    run_to(kind, 1500 * ms);
    ASSERT_TRUE(recorder.checker->violations().empty());
    // The pass: the first after the marker that ran whole, without an interrupt, for the idle
    // kind (the fast-forward's skipped passes lie between boundaries far apart).
    const uint64_t at = marker(kind);
    std::size_t pass = 0;
    for (std::size_t b = 1; b < recorder.boundaries.size() && pass == 0; ++b) {
        const bool quiet = recorder.boundaries[b] - recorder.boundaries[b - 1] < 1000 &&
                           recorder.interrupts_at_boundary[b] == recorder.interrupts_at_boundary[b - 1];
        if (recorder.boundaries[b] > at && (kind != Kind::idle || quiet)) {
            pass = b;
        }
    }
    ASSERT_NE(pass, 0u);
    const uint64_t pass_start = recorder.boundaries[pass - 1];
    const uint64_t pass_end = recorder.boundaries[pass];
    // Long enough for a disturbed pass to show: two debounce windows of the inputs, 30 ticks.
    const uint64_t end = pass_end + 60 * ms;
    power_on(kind);
    run_to(kind, end);
    const std::vector<Change> undisturbed = recorder.changes;
    const uint32_t stored = sim::eeprom_word(0);

    // Just before the pass: at most one block short of its boundary, then instruction by
    // instruction up to the boundary's instruction, its entry not yet seen.
    power_on(kind);
    run_to(kind, pass_start - 40);
    const uint32_t pass_entry = image->image().address_of("hal_timer_update");
    while (recorder.boundaries.empty() || recorder.boundaries.back() < pass_start) {
        ASSERT_LE(sim::now() - recorder.start, pass_start);
        if (image->core().reg(emu::Reg::pc) == pass_entry && image->core().active_exception() == 0) {
            break;
        }
        step(1);
    }
    ASSERT_EQ(image->core().reg(emu::Reg::pc), pass_entry);
    ASSERT_LT(recorder.boundaries.back(), pass_start) << "the boundary is still to come";
    const Moment before = save();
    // The pass's instructions, counted once.
    uint64_t instructions = 0;
    while (recorder.boundaries.size() < before.recorder.boundaries.size() + 2) {
        step(1);
        ++instructions;
    }
    ASSERT_GT(instructions, 20u);

    int landed = 0;
    for (uint64_t k = 0; k < instructions; ++k) {
        restore(before);
        if (k != 0) {
            step(k);
        }
        const bool in_foreground = image->core().active_exception() == 0;
        sim::time_out_timer_now();
        sim::bus::elapse(0);  // the time-out falls due now: pending before the next instruction
        step(1);
        landed += in_foreground && image->core().active_exception() == timer1a_exception ? 1 : 0;
        sim::run_until(recorder.start + end + 4 * ms);  // a tick earlier or later at most
        ASSERT_FALSE(sim::faulted()) << sim::fault_message();
        ASSERT_FALSE(image->halted()) << image->halt_reason();
        for (const rules::Violation &v : recorder.checker->violations()) {
            ADD_FAILURE() << "interrupt before instruction " << k << ": rule " << v.rule << ": "
                          << v.detail;
        }
        ASSERT_GE(recorder.changes.size(), undisturbed.size()) << "interrupt before instruction " << k;
        for (std::size_t i = 0; i < undisturbed.size(); ++i) {
            ASSERT_EQ(recorder.changes[i], undisturbed[i])
                << "interrupt before instruction " << k << ", change " << i << " of P"
                << undisturbed[i].port << int(undisturbed[i].pin);
        }
        EXPECT_EQ(sim::eeprom_word(0), stored) << "interrupt before instruction " << k;
    }
    EXPECT_GT(landed, static_cast<int>(instructions / 2)) << landed << " of " << instructions;
    std::printf("%s pass: %llu instructions, the interrupt landed before %d of them\n",
                testing::UnitTest::GetInstance()->current_test_info()->name(),
                static_cast<unsigned long long>(instructions), landed);
}

INSTANTIATE_TEST_SUITE_P(EachKindOfPass, InterruptAtEveryInstruction,
                         pass_kinds::all, pass_kinds::name);

}  // namespace
