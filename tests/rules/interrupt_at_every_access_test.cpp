// The timer interrupt, and the conversions it triggers, made to arrive at every register access
// of a loop pass, for passes of four kinds: the safety rules hold, and the outputs change as on
// the undisturbed run, in the same order, shifted in time only. Its own program: it installs
// its own listeners on the simulated chip.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fluidiser.h"
#include "hal_io.h"
#include "names.h"
#include "pass_kinds.h"
#include "rules.h"
#include "sim.h"

namespace {

using pass_kinds::Change;
using pass_kinds::Kind;
using pass_kinds::watched;

constexpr uint64_t ms = sim::cycles_per_ms;

// What the listeners see of one run.
struct Recorder {
    uint64_t start = 0;
    std::vector<uint64_t> boundaries;
    std::vector<Change> changes;
    std::vector<uint64_t> refreshes;  // green LED rising edges
    uint64_t blower_on = 0;
    bool powered = false;  // the pins dropping at power-on are not the firmware's
    std::unique_ptr<rules::Checker> checker;
};
Recorder recorder;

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
            recorder.refreshes.push_back(c.cycle);
        }
        if (c.port == 'D' && c.pin == 6 && c.level && recorder.blower_on == 0) {
            recorder.blower_on = c.cycle;
        }
    });
    sim::on_loop_pass([](uint64_t cycle) {
        if (!recorder.powered) {
            return;
        }
        recorder.boundaries.push_back(cycle);
        recorder.checker->loop_pass(cycle - recorder.start);
    });
}

// Power-on on the board of the kind, recording afresh.
void power_on(Kind kind)
{
    pass_kinds::set_board(kind);
    recorder = Recorder{};
    recorder.checker = std::make_unique<rules::Checker>(rules::View{
        [](char port, unsigned pin) { return sim::pin_level(port, pin); },
        [] { return reinterpret_cast<const uint8_t *>(&app_state); },
        [](unsigned din) { return hal_get_input_high(static_cast<din_t>(din)) != 0; }});
    sim::power_on();
    recorder.powered = true;
    recorder.start = sim::now();
    recorder.checker->power_on(0);
}

// Runs to `until` (from power-on), the engineer asking for an EEPROM write at 200 ms.
void run_to(Kind kind, uint64_t until)
{
    const uint64_t ask = recorder.start + 200 * ms;
    if (kind == Kind::eeprom_write && sim::now() < ask && recorder.start + until > ask) {
        sim::run_until(ask);
        app_state.eeprom_new.hyd_delay = 1500;
        app_state.write_eeprom = 1;
        recorder.checker->probe_written(sim::now() - recorder.start,
                                        offsetof(tAppState, eeprom_new.hyd_delay), 4);
        recorder.checker->probe_written(sim::now() - recorder.start,
                                        offsetof(tAppState, write_eeprom), 1);
    }
    sim::run_until(recorder.start + until);
}

// The cycle (from power-on) of something the pass of the kind does.
uint64_t marker(Kind kind)
{
    switch (kind) {
    case Kind::idle: return 1000 * ms;  // nothing happens then
    case Kind::state_entry: return recorder.blower_on - recorder.start;  // blower mode's entry
    case Kind::refresh: return recorder.refreshes.at(0) - recorder.start;
    case Kind::eeprom_write: return recorder.refreshes.at(1) - recorder.start;  // writes the delay
    }
    return 0;
}

class InterruptAtEveryAccess : public testing::TestWithParam<Kind> {};

TEST_P(InterruptAtEveryAccess, RulesHoldAndOutputsOnlyShiftInTime)
{
    install_listeners();
    const Kind kind = GetParam();
    constexpr uint64_t end = 1500 * ms;

    power_on(kind);
    run_to(kind, end);
    ASSERT_TRUE(recorder.checker->violations().empty());
    const std::vector<Change> undisturbed = recorder.changes;
    const uint64_t at = marker(kind);
    uint64_t pass_start = 0;
    uint64_t pass_end = 0;
    // The boundaries the listener reports are those of passes that ran; the fast-forward's
    // skipped passes lie between two that are far apart, so an idle pass is a short gap.
    for (std::size_t b = 1; b < recorder.boundaries.size(); ++b) {
        const bool one_pass =
            kind != Kind::idle || recorder.boundaries[b] - recorder.boundaries[b - 1] < 2000;
        if (recorder.boundaries[b] - recorder.start > at && one_pass) {
            pass_start = recorder.boundaries[b - 1] - recorder.start;
            pass_end = recorder.boundaries[b] - recorder.start;
            break;
        }
    }
    ASSERT_GT(pass_end, pass_start);
    const uint32_t stored = sim::eeprom_word(0);

    int injected = 0;
    int landed = 0;
    for (uint64_t cut = pass_start; cut < pass_end; cut += 10) {  // one register access: 10 cycles
        power_on(kind);
        run_to(kind, cut);
        const uint64_t ticks_before = sim::counters().timer_interrupts;
        sim::time_out_timer_now();
        sim::run_until(sim::now() + 100);
        if (sim::counters().timer_interrupts > ticks_before) {
            ++landed;  // unless the pause fell inside a handler, which the interrupt then waits for
        }
        run_to(kind, end + 4 * ms);  // a tick earlier or later at most
        ++injected;
        ASSERT_FALSE(sim::faulted()) << sim::fault_message();
        for (const rules::Violation &v : recorder.checker->violations()) {
            ADD_FAILURE() << "interrupt at " << cut << ": rule " << v.rule << ": " << v.detail;
        }
        ASSERT_GE(recorder.changes.size(), undisturbed.size()) << "interrupt at " << cut;
        for (std::size_t i = 0; i < undisturbed.size(); ++i) {
            ASSERT_EQ(recorder.changes[i], undisturbed[i])
                << "interrupt at " << cut << ", change " << i << " of P" << undisturbed[i].port
                << int(undisturbed[i].pin);
        }
        EXPECT_EQ(sim::eeprom_word(0), stored);
    }
    EXPECT_GT(injected, 2);
    EXPECT_GT(landed, injected / 2) << landed << " of " << injected;
}

INSTANTIATE_TEST_SUITE_P(EachKindOfPass, InterruptAtEveryAccess,
                         pass_kinds::all, pass_kinds::name);

}  // namespace
