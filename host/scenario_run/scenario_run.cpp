#include "scenario_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "firmware_view.h"
#include "fluidiser.h"
#include "processor.h"
#include "junit_report.h"
#include "progress.h"
#include "run_outputs.h"
#include "sim.h"
#include "timeline.h"
#include "watches.h"

namespace scenario {
namespace {

constexpr unsigned adc0_sequence0_vector = 30;  // the interrupt whose end brings new levels
constexpr unsigned current_channels = 13;       // out_t 0 to 11 and the second fan reading
// The run goes in steps of at most this, to answer a stop request and show progress. A wait
// met within a step ends it there (sim::end_run), so the lines after it come on time.
constexpr uint64_t step_cycles = 100 * sim::cycles_per_ms;
// A timed control line's processor cycles are at least half as many cycles of the 40 MHz time
// base: the fastest system clock the chip takes is 80 MHz. A step of half the cycles left ends
// before the line's moment whatever the clock; the next one starts from where it stopped.
constexpr uint64_t max_processor_cycles_per_cycle = 2;

// What a pin change means for the timeline; the VCD records every pin it declares.
enum class PinRole : uint8_t { none, output, green_led };

struct PinUse {
    PinRole role = PinRole::none;
    uint8_t channel = 0;  // of an output
};

// A board input as a scenario sets it: a converter channel's counts, or the level of the pin.
void drive_input(const machine::InputInfo &input, uint32_t value)
{
    if (const machine::Ain *ain = input.ain()) {
        sim::set_analog_input(ain->channel, value);
    } else {
        sim::set_air_switch(value != 0);  // the simulated board's one switch on a pin, PF4
    }
}

class Run;
Run *active_run = nullptr;

class Run {
public:
    Run(const Scenario &scenario, const RunOptions &options)
        : scenario_(scenario), options_(options), timeline_(*options.out, options.quiet),
          watches_(
              scenario, [this](const Command &c, bool describe) { return observe(c, describe); },
              [this](const Command &c, uint64_t cycle, const std::string &text) {
                  passed(c, cycle, text);
              },
              [this](const Command &c, uint64_t, const std::string &message) { fail(c, message); }),
          progress_(options.progress, options.progress_after)
    {
        for (const machine::OutputInfo &output : machine::outputs()) {
            pin_use(output.port, output.pin) = PinUse{PinRole::output, output.channel};
        }
        pin_use('A', 1) = PinUse{PinRole::green_led, 0};
        moments_.assign(scenario.commands.size(), 0);
        outcome_of_.assign(scenario.commands.size(), -1);
        for (std::size_t i = 0; i < scenario.commands.size(); ++i) {
            const Command &c = scenario.commands[i];
            if (c.kind == CommandKind::expect_output || c.kind == CommandKind::expect_pin ||
                c.kind == CommandKind::expect_probe || c.kind == CommandKind::wait) {
                outcome_of_[i] = static_cast<int>(outcomes_.size());
                outcomes_.push_back(ExpectOutcome{scenario.file_of(c) + ":" + std::to_string(c.line) +
                                                      ": " + c.text,
                                                  ExpectOutcome::Status::not_reached, "", 0});
            }
        }
    }

    RunResult execute();
    void pin_changed(const sim::PinChange &change);
    void loop_pass(uint64_t cycle);
    void adc_done();

private:
    PinUse &pin_use(char port, unsigned pin) { return pins_[static_cast<unsigned>(port - 'A')][pin]; }
    uint64_t since_start(uint64_t cycle) const { return cycle - base_; }
    uint64_t elapsed() const { return since_start(sim::now()); }
    std::size_t index_of(const Command &c) const { return static_cast<std::size_t>(&c - scenario_.commands.data()); }
    uint64_t moment_of(const Command &c) const
    {
        return (c.anchor < 0 ? 0 : moments_[static_cast<std::size_t>(c.anchor)]) + c.cycle;
    }
    bool refuse(RunResult &result, const std::string &message);
    bool check_before_run(RunResult &result);
    void note_open_waits();
    void power_on();
    void run_to(uint64_t cycle);
    void advance(uint64_t target);
    void after_step();
    void apply(const Command &command, uint64_t at);
    void wait_for(const Command &command, uint64_t at);
    Observation observe(const Command &command, bool describe) const;
    void check(const Command &command, uint64_t at);
    void passed(const Command &command, uint64_t at, const std::string &text);
    void fail(const Command &command, const std::string &message);
    void add_counters();
    void fail(const std::string &message);
    void set_state(uint64_t cycle, uint32_t state);
    void set_input_level(uint64_t cycle, std::size_t din, bool high);
    void report_violations();

    const Scenario &scenario_;
    const RunOptions &options_;
    Timeline timeline_;
    Watches watches_;
    Progress progress_;
    std::array<std::array<PinUse, 8>, 6> pins_{};
    uint64_t base_ = 0;
    uint64_t limit_ = 0;
    std::optional<uint32_t> control_due_;  // processor cycles to the next timed control line
    bool stopped_ = false;
    bool interrupted_ = false;
    bool output_lost_ = false;
    bool eeprom_fail_pending_ = false;
    uint64_t power_ons_at_fail_ = 0;  // sim::power_ons() when the fault was set
    bool powering_on_ = false;
    // From a power-on until the processor runs: the record is what the RAM came up with.
    bool record_unset_ = false;
    int passed_ = 0;
    int failed_ = 0;
    std::vector<uint64_t> moments_;  // when each command happened, the waits' when they were met
    std::vector<int> outcome_of_;    // per command: its entry in outcomes_, or -1
    std::vector<ExpectOutcome> outcomes_;

    std::array<bool, machine::output_count> output_on_{};
    std::array<bool, machine::input_count> input_high_{};
    uint32_t state_ = 0;

    RunOutputs files_;
    std::unique_ptr<FirmwareView> firmware_;

    std::unique_ptr<rules::Checker> checker_;
    std::size_t violations_reported_ = 0;

    sim::Counters counted_{};
    sim::Counters segment_start_{};
};

void install_listeners()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    sim::on_pin_change([](const sim::PinChange &change) {
        if (active_run != nullptr) {
            active_run->pin_changed(change);
        }
    });
    sim::on_loop_pass([](uint64_t cycle) {
        if (active_run != nullptr) {
            active_run->loop_pass(cycle);
        }
    });
    sim::on_interrupt_done([](unsigned vector) {
        if (active_run != nullptr && vector == adc0_sequence0_vector) {
            active_run->adc_done();
        }
    });
}

bool Run::refuse(RunResult &result, const std::string &message)
{
    *options_.err << message << '\n';
    result.exit_code = exit_cannot_run;
    return false;
}

// What would make the run pointless or lose its output, found before anything runs.
bool Run::check_before_run(RunResult &result)
{
    if (scenario_.longest_cycles > options_.max_cycles) {
        return refuse(result, scenario_.file + ": the run can take up to " +
                                  format_time(scenario_.longest_cycles) +
                                  " of simulated time, more than the --max-time limit of " +
                                  format_time(options_.max_cycles));
    }
    std::string error;
    if (options_.image_path.empty()) {
        firmware_ = host_firmware();
    } else {
        firmware_ = image_firmware(options_.image_path, options_.resume_after_interrupts,
                                   options_.resume_mid_pass, options_.handler_memo, error);
        if (!firmware_) {
            return refuse(result, error);
        }
    }
    if (options_.attach && !options_.attach(firmware_->processor(), error)) {
        return refuse(result, error);
    }
    if (!files_.open(scenario_, options_, error)) {
        return refuse(result, error);
    }
    note_open_waits();
    return true;
}

// A wait whose condition never comes runs on to the limit, which may take hours of wall time
// with nothing to show for it off a terminal: said once, before the run.
void Run::note_open_waits()
{
    const Command *first = nullptr;
    std::size_t count = 0;
    for (const Command &c : scenario_.commands) {
        if (c.kind == CommandKind::wait && !c.has_timeout) {
            first = first == nullptr ? &c : first;
            ++count;
        }
    }
    if (first == nullptr) {
        return;
    }
    *options_.err << "note: " << scenario_.file_of(*first) << ':' << first->line << ": "
                  << (count == 1 ? "a wait" : std::to_string(count) + " waits")
                  << " without a timeout: should the condition never hold, the run goes on to the "
                     "--max-time limit of "
                  << format_time(options_.max_cycles)
                  << " of simulated time (give the wait a timeout, or a smaller --max-time)\n";
}

void Run::fail(const std::string &message)
{
    ++failed_;
    timeline_.failure(message);
}

void Run::fail(const Command &c, const std::string &message)
{
    fail(message);
    if (const int o = outcome_of_[index_of(c)]; o >= 0) {
        outcomes_[static_cast<std::size_t>(o)].status = ExpectOutcome::Status::failed;
        outcomes_[static_cast<std::size_t>(o)].message = message;
    }
}

void Run::passed(const Command &c, uint64_t at, const std::string &text)
{
    ++passed_;
    timeline_.passed(at, text);
    if (const int o = outcome_of_[index_of(c)]; o >= 0) {
        outcomes_[static_cast<std::size_t>(o)].status = ExpectOutcome::Status::passed;
        outcomes_[static_cast<std::size_t>(o)].cycle = at;
    }
}

void Run::add_counters()
{
    const sim::Counters now = sim::counters();
    counted_.passes += now.passes - segment_start_.passes;
    counted_.timer_interrupts += now.timer_interrupts - segment_start_.timer_interrupts;
    counted_.adc_interrupts += now.adc_interrupts - segment_start_.adc_interrupts;
    counted_.conversion_replays += now.conversion_replays - segment_start_.conversion_replays;
    counted_.passes_skipped += now.passes_skipped - segment_start_.passes_skipped;
    counted_.conversion_lookups += now.conversion_lookups - segment_start_.conversion_lookups;
    counted_.passes_cut += now.passes_cut - segment_start_.passes_cut;
}

void Run::set_state(uint64_t cycle, uint32_t state)
{
    if (state == state_) {
        return;
    }
    state_ = state;
    timeline_.state_changed(since_start(cycle), state);
    if (files_.vcd() != nullptr && files_.state_signal() >= 0) {
        files_.vcd()->change(since_start(cycle), files_.state_signal(), state);
    }
}

void Run::set_input_level(uint64_t cycle, std::size_t din, bool high)
{
    if (input_high_[din] == high) {
        return;
    }
    input_high_[din] = high;
    timeline_.input_changed(since_start(cycle), machine::inputs()[din], high);
    if (files_.vcd() != nullptr && files_.input_signal(din) >= 0) {
        files_.vcd()->change(since_start(cycle), files_.input_signal(din), high ? 1 : 0);
    }
}

// A power cycle clears the firmware's RAM and leaves every pin undriven: the outputs, the
// filtered levels and the record's state all start again from 0.
void Run::power_on()
{
    const uint64_t now = sim::now();
    add_counters();
    timeline_.power_on(since_start(now));
    for (const machine::OutputInfo &output : machine::outputs()) {
        if (output_on_[output.channel]) {
            output_on_[output.channel] = false;
            timeline_.output_changed(since_start(now), output, false);
        }
    }
    for (std::size_t din = 0; din < machine::input_count; ++din) {
        set_input_level(now, din, false);
    }
    set_state(now, 0);
    // The pins fall back to undriven inputs: not a switching of the outputs, which count as off
    // until the firmware drives them.
    powering_on_ = true;
    sim::power_on();
    powering_on_ = false;
    record_unset_ = true;
    segment_start_ = sim::counters();
    if (checker_) {
        checker_->power_on(since_start(now));
    }
    if (eeprom_fail_pending_) {
        eeprom_fail_pending_ = false;
        sim::set_eeprom_fault(sim::EepromFault::none);  // latched by this power-on only
    }
}

void Run::pin_changed(const sim::PinChange &change)
{
    if (change.port < 'A' || change.port > 'F' || change.pin > 7) {
        return;
    }
    const uint64_t at = since_start(change.cycle);
    if (files_.vcd() != nullptr) {
        const int signal = files_.pin_signal(change.port, change.pin);
        if (signal >= 0) {
            files_.vcd()->change(at, signal, change.level ? 1 : 0);
        }
    }
    if (checker_ && !powering_on_) {
        checker_->pin_changed(at, change.port, change.pin, change.level);
        report_violations();
    }
    const PinUse use = pin_use(change.port, change.pin);
    if (use.role == PinRole::output && !powering_on_) {
        const machine::OutputInfo &output = machine::outputs()[use.channel];
        const bool on = change.level == output.on_high;
        if (on != output_on_[use.channel]) {
            output_on_[use.channel] = on;
            timeline_.output_changed(at, output, on);
        }
    } else if (use.role == PinRole::green_led && change.level) {
        // The loop switches the green LED on right after each record refresh.
        timeline_.green_led_on(at);
        const auto *record = reinterpret_cast<const tAppState *>(firmware_->record());
        set_state(change.cycle, record->fsc_state);
        if (files_.record() != nullptr) {
            files_.record()->row(at, record);
        }
    }
    if (watches_.any_open()) {
        watches_.changed(at);
        if (watches_.wait_state() == Watches::WaitState::met) {
            sim::end_run();
        }
    }
}

void Run::loop_pass(uint64_t cycle)
{
    if (checker_) {
        checker_->loop_pass(since_start(cycle));
        report_violations();
    }
}

void Run::report_violations()
{
    for (; violations_reported_ < checker_->violations().size(); ++violations_reported_) {
        const rules::Violation &v = checker_->violations()[violations_reported_];
        const std::string line = scenario_.file + ": rule " + v.rule + " broken at " +
                                 format_time(v.cycle) + ": " + v.detail;
        fail(line);
        if (options_.on_violation) {
            options_.on_violation(line);
        }
    }
}

void Run::adc_done()
{
    const uint64_t now = sim::now();
    for (std::size_t din = 0; din < machine::input_count; ++din) {
        set_input_level(now, din, firmware_->input_high(static_cast<unsigned>(din)));
    }
}

// Runs to `target` (or the --max-time limit) in steps, deciding the spans that end on the way;
// with a wait open, stops once it is met or has timed out.
void Run::advance(uint64_t target)
{
    target = std::min(target, limit_);
    for (;;) {
        const uint64_t now = elapsed();
        watches_.reach(now);
        if (stopped_ || watches_.wait_state() == Watches::WaitState::met ||
            watches_.wait_state() == Watches::WaitState::timed_out || now >= target) {
            return;
        }
        uint64_t next = std::min({target, watches_.next_deadline(), now + step_cycles});
        if (options_.control) {
            next = std::min(next, now + control_step_cycles);
            if (control_due_) {
                next = std::min(next, now + std::max<uint64_t>(1, *control_due_ / max_processor_cycles_per_cycle));
            }
        }
        run_to(next);
        after_step();
    }
}

void Run::after_step()
{
    if (options_.stop_requested != nullptr && *options_.stop_requested != 0 && !stopped_) {
        interrupted_ = true;
        stopped_ = true;
        timeline_.note(elapsed(), "interrupted: the run ends here");
    }
    // A debugger's reset is a power-on too: the fault was latched by it alone.
    if (eeprom_fail_pending_ && sim::power_ons() != power_ons_at_fail_) {
        eeprom_fail_pending_ = false;
        sim::set_eeprom_fault(sim::EepromFault::none);
    }
    if (!output_lost_) {
        if (const std::string lost = files_.lost(); !lost.empty()) {
            output_lost_ = true;
            stopped_ = true;
            *options_.err << lost << "; the run stops\n";
        }
    }
    if (options_.control && !stopped_) {
        control_due_ = options_.control([this](const Command &c) {
            apply(c, elapsed());
            if (watches_.any_open()) {
                watches_.changed(elapsed());
            }
        });
    }
    progress_.update(elapsed(), passed_, failed_);
}

void Run::run_to(uint64_t cycle)
{
    if (stopped_ || sim::now() >= base_ + cycle) {
        return;
    }
    record_unset_ = false;  // the start-up runs first, on the chip as on either core
    if (options_.run_until) {
        options_.run_until(base_ + cycle);
    } else {
        sim::run_until(base_ + cycle);
    }
    if (sim::faulted()) {
        fail(scenario_.file + ": the simulated chip stopped at " +
             format_time(since_start(sim::now())) + ": " + sim::fault_message());
        stopped_ = true;
    } else if (sim::firmware_halted()) {
        const std::string reason = sim::firmware_halt_reason();
        fail(scenario_.file + ": the firmware stopped in a fault handler by " +
             format_time(since_start(sim::now())) + (reason.empty() ? "" : ": " + reason));
        stopped_ = true;
    }
}

Observation Run::observe(const Command &c, bool with_text) const
{
    return observe_condition(
        c, [](char port, unsigned pin) { return sim::pin_level(port, pin); },
        record_unset_ ? nullptr : firmware_->record(), with_text);
}

void Run::check(const Command &c, uint64_t at)
{
    if (c.timing != Timing::at) {
        watches_.start(c, at, limit_);
        return;
    }
    if (observe(c, false).holds) {
        passed(c, at, c.text);
    } else {
        const Observation o = observe(c, true);
        fail(c, scenario_.file_of(c) + ":" + std::to_string(c.line) + ": expected " +
                    c.text.substr(c.text.find(' ') + 1) + " at " + format_time(at) + ", but " + o.seen);
    }
}

// The lines after a wait count from the moment it was met; one that times out ends the run.
void Run::wait_for(const Command &c, uint64_t at)
{
    timeline_.action(at, c.text);
    watches_.start(c, at, limit_);
    advance(limit_);
    const Watches::WaitState state = watches_.wait_state();
    watches_.clear_wait();
    if (state == Watches::WaitState::met) {
        moments_[index_of(c)] = watches_.wait_met_at();
    } else if (state == Watches::WaitState::timed_out) {
        stopped_ = true;
    }
}

void Run::apply(const Command &c, uint64_t at)
{
    switch (c.kind) {
    case CommandKind::input:
        drive_input(*c.input, c.value);
        break;
    case CommandKind::current:
        sim::set_output_current(c.output->channel, c.value);
        break;
    case CommandKind::probe: {
        unsigned char *bytes = firmware_->record() + c.member->offset;
        if (c.member->size == 1) {
            *bytes = static_cast<unsigned char>(c.value);
        } else {
            std::memcpy(bytes, &c.value, sizeof c.value);
        }
        if (checker_) {
            checker_->probe_written(since_start(sim::now()), c.member->offset, c.member->size);
        }
        break;
    }
    case CommandKind::eeprom:
        sim::set_eeprom_word(c.address / 4, c.value);
        break;
    case CommandKind::eeprom_fail:
        switch (static_cast<EepromFailure>(c.value)) {
        case EepromFailure::worn: sim::set_eeprom_fault(sim::EepromFault::worn); break;
        case EepromFailure::recovered: sim::set_eeprom_fault(sim::EepromFault::recovered); break;
        case EepromFailure::noperm: sim::set_eeprom_fault(sim::EepromFault::noperm); break;
        case EepromFailure::busy: sim::set_eeprom_fault(sim::EepromFault::busy); break;
        }
        eeprom_fail_pending_ = true;
        power_ons_at_fail_ = sim::power_ons();
        break;
    case CommandKind::reset:
        timeline_.action(at, c.text);
        power_on();
        return;
    case CommandKind::expect_output:
    case CommandKind::expect_pin:
    case CommandKind::expect_probe:
        check(c, at);
        return;
    case CommandKind::wait:
        wait_for(c, at);
        return;
    case CommandKind::end:
        return;
    }
    timeline_.action(at, c.text);
}

bool before_power_on(const Command &c)
{
    return c.cycle == 0 && c.anchor < 0 && (c.kind == CommandKind::input || c.kind == CommandKind::current ||
                            c.kind == CommandKind::eeprom || c.kind == CommandKind::eeprom_fail);
}

RunResult Run::execute()
{
    RunResult result;
    if (!check_before_run(result)) {
        return result;
    }
    limit_ = options_.max_cycles;

    if (options_.rules) {
        // What the rules may see of the machine: pins, the record and the filtered levels.
        FirmwareView *firmware = firmware_.get();
        checker_ = std::make_unique<rules::Checker>(rules::View{
            [](char port, unsigned pin) { return sim::pin_level(port, pin); },
            [firmware] { return static_cast<const uint8_t *>(firmware->record()); },
            [firmware](unsigned din) { return firmware->input_high(din); }});
    }
    install_listeners();
    active_run = this;
    const auto wall_start = std::chrono::steady_clock::now();

    // The board as it stands before the scenario: every input low, no current, EEPROM loaded.
    for (const machine::InputInfo &input : machine::inputs()) {
        drive_input(input, 0);
    }
    for (unsigned channel = 0; channel < current_channels; ++channel) {
        sim::set_output_current(channel, 0);
    }
    sim::set_unselected_current(0);
    for (uint32_t w = 0; w < files_.eeprom().size(); ++w) {
        sim::set_eeprom_word(w, files_.eeprom()[w]);
    }
    sim::set_eeprom_fails(false);
    sim::set_fast_forward(options_.fast_forward);
    sim::set_shortcuts(options_.shortcuts);
    sim::use_processor(firmware_->processor());

    base_ = sim::now();
    segment_start_ = sim::counters();  // what an earlier run in this process counted
    // At time 0 the board's inputs and the EEPROM are set up before the power comes on.
    for (const Command &c : scenario_.commands) {
        if (before_power_on(c)) {
            apply(c, 0);
        }
    }
    power_on();
    files_.begin_vcd([](char port, unsigned pin) { return sim::pin_level(port, pin); });

    for (const Command &c : scenario_.commands) {
        if (before_power_on(c)) {
            continue;
        }
        const uint64_t at = moment_of(c);
        advance(at);
        if (stopped_) {
            break;
        }
        moments_[index_of(c)] = at;
        apply(c, at);
        if (watches_.any_open()) {
            watches_.changed(at);
        }
        if (stopped_) {
            break;
        }
    }
    uint64_t end = scenario_.end_anchor < 0
                       ? scenario_.end_cycle
                       : moments_[static_cast<std::size_t>(scenario_.end_anchor)] + scenario_.end_cycle;
    if (!stopped_) {
        advance(end);
    }
    // A span still open at the end keeps the run going until it is decided.
    if (!stopped_ && watches_.any_open()) {
        end = std::max(end, std::min(watches_.last_deadline(), limit_));
        advance(end);
    }
    // The chip stops at the first access at or after the end, a few cycles past it.
    result.cycles = stopped_ ? elapsed() : std::min(end, limit_);
    for (const Command *c : watches_.abandon()) {
        (void)c;  // undecided at an interrupted end: counted as not reached
    }
    add_counters();
    segment_start_ = sim::counters();
    progress_.finish();

    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    active_run = nullptr;
    sim::use_processor(nullptr);
    if (files_.vcd() != nullptr) {
        files_.vcd()->finish(elapsed());
    }
    std::vector<uint32_t> eeprom(files_.eeprom().size());
    for (uint32_t w = 0; w < eeprom.size(); ++w) {
        eeprom[w] = sim::eeprom_word(w);
    }
    if (options_.report) {
        std::string stack_failure;
        result.report = firmware_->report(stack_failure);
        if (!stack_failure.empty()) {
            fail(options_.image_path + ": " + stack_failure);
        }
    }
    const bool written =
        files_.save(eeprom, outcomes_, scenario_.file, result.wall_seconds, *options_.err) && !output_lost_;
    result.passes = counted_.passes;
    result.interrupts = counted_.timer_interrupts + counted_.adc_interrupts;
    result.conversion_replays = counted_.conversion_replays;
    result.passes_skipped = counted_.passes_skipped;
    result.conversion_lookups = counted_.conversion_lookups;
    result.passes_cut = counted_.passes_cut;
    result.ticks = counted_.timer_interrupts;
    firmware_->handler_memo_figures(result.handler_entries, result.handler_replays);
    if (checker_) {
        result.rule_checks = checker_->checks();
        result.violations = checker_->violations();
        result.rows_reached = checker_->rows_reached();
        result.checks_by_rule = checker_->checks_by_rule();
        result.row_counts = checker_->row_counts();
        result.least_slack = checker_->least_slack_by_rule();
    }
    result.passed = passed_;
    result.failed = failed_;
    result.interrupted = interrupted_;
    result.ran = true;
    for (const ExpectOutcome &o : outcomes_) {
        result.not_reached += o.status == ExpectOutcome::Status::not_reached ? 1 : 0;
    }
    result.exit_code = !written       ? exit_cannot_run
                       : interrupted_ ? exit_interrupted
                       : failed_ > 0  ? exit_expect_failed
                                      : exit_expects_held;
    return result;
}

}  // namespace

RunResult run_scenario(const Scenario &scenario, const RunOptions &options)
{
    Run run(scenario, options);
    return run.execute();
}

void print_summary(std::ostream &out, const RunResult &result)
{
    const double simulated = static_cast<double>(result.cycles) / 40e6;
    char speed[64];
    const double pace = result.wall_seconds > 0 ? simulated / result.wall_seconds : 0.0;
    // A run paced near real time (a debugger attached) needs its decimals.
    std::snprintf(speed, sizeof speed, pace < 10 ? "%.3fs wall, %.2f simulated s per wall s"
                                                 : "%.3fs wall, %.0f simulated s per wall s",
                  result.wall_seconds, pace);
    out << "summary: " << format_time(result.cycles) << " simulated"
        << (result.interrupted ? " (interrupted)" : "") << ", " << result.passes << " passes, "
        << result.interrupts << " interrupts, " << result.passed << " expects passed, "
        << result.failed << " failed, ";
    if (result.rule_checks > 0) {
        out << result.rule_checks << " rule checks, " << result.violations.size()
            << " broken, ";
    }
    if (result.not_reached > 0) {
        out << result.not_reached << " not reached, ";
    }
    out << speed << '\n';
}

void print_speed_figures(std::ostream &out, const RunResult &result)
{
    const auto per = [](uint64_t part, uint64_t whole) {
        return whole != 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    char line[256];
    std::snprintf(line, sizeof line,
                  "speed figures: %llu of %llu passes run, %.2f a tick over %llu ticks, %llu of "
                  "them only up to an interrupt; converter memo: %llu of %llu conversion runs "
                  "replayed (%.1f%%)",
                  static_cast<unsigned long long>(result.passes - result.passes_skipped),
                  static_cast<unsigned long long>(result.passes),
                  per(result.passes - result.passes_skipped, result.ticks),
                  static_cast<unsigned long long>(result.ticks),
                  static_cast<unsigned long long>(result.passes_cut),
                  static_cast<unsigned long long>(result.conversion_replays),
                  static_cast<unsigned long long>(result.conversion_lookups),
                  100.0 * per(result.conversion_replays, result.conversion_lookups));
    out << line;
    if (result.handler_entries != 0) {
        std::snprintf(line, sizeof line, "; handler memo: %llu of %llu handlers replayed (%.1f%%)",
                      static_cast<unsigned long long>(result.handler_replays),
                      static_cast<unsigned long long>(result.handler_entries),
                      100.0 * per(result.handler_replays, result.handler_entries));
        out << line;
    }
    out << '\n';
}

}  // namespace scenario
