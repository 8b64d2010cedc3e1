#include "scenario_run.h"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include "eeprom_file.h"
#include "firmware_runner.h"
#include "fluidiser.h"
#include "hal_io.h"
#include "record_csv.h"
#include "sim.h"
#include "timeline.h"
#include "vcd_writer.h"

namespace scenario {
namespace {

constexpr unsigned adc0_sequence0_vector = 30;  // the interrupt whose end brings new levels
constexpr std::size_t input_count = 9;
constexpr unsigned mux_lines = 5;               // PF0 to PF4
constexpr unsigned analogue_input_channels[] = {0, 1, 3, 7, 8, 9, 10, 11};
constexpr unsigned current_channels = 13;       // out_t 0 to 11 and the second fan reading

// What a pin change means for the timeline; the VCD records every pin it declares.
enum class PinRole : uint8_t { none, output, green_led };

// The default role means that changes of the pin do not show on the timeline.
struct PinUse {
    PinRole role = PinRole::none;
    uint8_t channel = 0;  // of an output
};

class Run;
// The run that simulator events go to. Null outside execute, so events that come then are dropped.
Run *active_run = nullptr;

class Run {
public:
    Run(const Scenario &scenario, const RunOptions &options)
        : scenario_(scenario), options_(options), timeline_(*options.out, options.quiet)
    {
        for (const OutputInfo &output : outputs()) {
            pin_use(output.port, output.pin) = PinUse{PinRole::output, output.channel};
        }
        pin_use('A', 1) = PinUse{PinRole::green_led, 0};
    }

    RunResult execute();
    void pin_changed(const sim::PinChange &change);
    void loop_pass(uint64_t cycle);
    void adc_done();

private:
    PinUse &pin_use(char port, unsigned pin) { return pins_[static_cast<unsigned>(port - 'A')][pin]; }
    uint64_t since_start(uint64_t cycle) const { return cycle - base_; }
    bool open_files();
    void declare_signals();
    void power_on();
    void run_to(uint64_t cycle);
    void apply(const Command &command);
    void check(const Command &command);
    void add_counters();
    void fail(const std::string &message);
    void set_state(uint64_t cycle, uint32_t state);
    void set_input_level(uint64_t cycle, std::size_t din, bool high);
    void report_violations();

    const Scenario &scenario_;
    const RunOptions &options_;
    Timeline timeline_;
    std::array<std::array<PinUse, 8>, 6> pins_{};
    uint64_t base_ = 0;
    bool stopped_ = false;
    bool eeprom_fail_pending_ = false;
    bool powering_on_ = false;
    int passed_ = 0;
    int failed_ = 0;

    // What the timeline last reported for each output, so that only real switchings are reported.
    std::array<bool, 12> output_on_{};
    std::array<bool, input_count> input_high_{};
    uint32_t state_ = 0;

    std::ofstream vcd_file_;
    std::unique_ptr<VcdWriter> vcd_;
    std::array<int, 8 * 6> pin_signal_{};
    std::array<int, input_count> input_signal_{};
    int state_signal_ = -1;

    std::ofstream record_file_;
    std::unique_ptr<RecordCsv> record_;

    // Present only when rules are on. Declared after the firmware it looks at, so it is destroyed
    // before it.
    std::unique_ptr<rules::Checker> checker_;
    // How many of the checker's violations have been reported, so that each is reported once.
    std::size_t violations_reported_ = 0;

    // Totals over all power-ons, built from differences against the readings taken at the start of
    // each segment.
    sim::Counters counted_{};
    sim::Counters segment_start_{};
};

// Registers once per process, however many scenarios run. The listeners capture nothing and look
// up the current run at each event, so no pointer to a finished run stays behind.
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

bool Run::open_files()
{
    if (!options_.vcd_path.empty()) {
        vcd_file_.open(options_.vcd_path, std::ios::trunc);
        if (!vcd_file_) {
            *options_.err << options_.vcd_path << ": cannot write the VCD file\n";
            return false;
        }
        vcd_ = std::make_unique<VcdWriter>(vcd_file_);
        declare_signals();
    }
    if (!options_.record_path.empty()) {
        record_file_.open(options_.record_path, std::ios::trunc);
        if (!record_file_) {
            *options_.err << options_.record_path << ": cannot write the record file\n";
            return false;
        }
        record_ = std::make_unique<RecordCsv>(record_file_);
        record_->header();
    }
    return true;
}

void Run::declare_signals()
{
    pin_signal_.fill(-1);
    auto pin_index = [](char port, unsigned pin) { return static_cast<unsigned>(port - 'A') * 8 + pin; };
    for (const OutputInfo &output : outputs()) {
        pin_signal_[pin_index(output.port, output.pin)] = vcd_->add("outputs", output.name, 1);
    }
    pin_signal_[pin_index('A', 1)] = vcd_->add("leds", "green_PA1", 1);
    pin_signal_[pin_index('A', 0)] = vcd_->add("leds", "other_PA0", 1);
    for (unsigned line = 0; line < mux_lines; ++line) {
        pin_signal_[pin_index('F', line)] = vcd_->add("mux", "PF" + std::to_string(line), 1);
    }
    for (const InputInfo &input : inputs()) {
        input_signal_[input.din] = vcd_->add("inputs", input.name, 1);
    }
    state_signal_ = vcd_->add("controller", "fsc_state", 4);
}

// For failures that belong to no command, such as a broken rule or a stopped chip.
void Run::fail(const std::string &message)
{
    ++failed_;
    timeline_.failure(message);
}

// Adds what was counted since the segment began: a start of 100 and a reading of 250 add 150. It
// does not move the start, so the caller must take a new one or the same passes would count twice.
void Run::add_counters()
{
    const sim::Counters now = sim::counters();
    counted_.passes += now.passes - segment_start_.passes;
    counted_.timer_interrupts += now.timer_interrupts - segment_start_.timer_interrupts;
    counted_.adc_interrupts += now.adc_interrupts - segment_start_.adc_interrupts;
}

void Run::set_state(uint64_t cycle, uint32_t state)
{
    if (state == state_) {
        return;
    }
    state_ = state;
    timeline_.state_changed(since_start(cycle), state);
    if (vcd_) {
        vcd_->change(since_start(cycle), state_signal_, state);
    }
}

void Run::set_input_level(uint64_t cycle, std::size_t din, bool high)
{
    if (input_high_[din] == high) {
        return;
    }
    input_high_[din] = high;
    timeline_.input_changed(since_start(cycle), inputs()[din], high);
    if (vcd_) {
        vcd_->change(since_start(cycle), input_signal_[din], high ? 1 : 0);
    }
}

// A power cycle clears the firmware's RAM and leaves every pin undriven: the outputs, the
// filtered levels and the record's state all start again from 0.
void Run::power_on()
{
    const uint64_t now = sim::now();
    // The old segment has to be closed before the simulator restarts; the new one starts from a
    // fresh reading below.
    add_counters();
    timeline_.power_on(since_start(now));
    // Outputs that were on are reported off by hand, because pin_changed leaves outputs alone
    // while the chip powers on.
    for (const OutputInfo &output : outputs()) {
        if (output_on_[output.channel]) {
            output_on_[output.channel] = false;
            timeline_.output_changed(since_start(now), output, false);
        }
    }
    for (std::size_t din = 0; din < input_count; ++din) {
        set_input_level(now, din, false);
    }
    set_state(now, 0);
    // The pins fall back to undriven inputs: not a switching of the outputs, which count as off
    // until the firmware drives them.
    powering_on_ = true;
    sim::power_on();
    powering_on_ = false;
    segment_start_ = sim::counters();
    if (checker_) {
        checker_->power_on(since_start(now));
    }
    // Withdrawn only after the simulator has powered on with the fault in place. A fault given in
    // mid-run thus waits for the next reset and does not affect the one after that.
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
    if (vcd_) {
        const int signal = pin_signal_[static_cast<unsigned>(change.port - 'A') * 8 + change.pin];
        if (signal >= 0) {
            vcd_->change(at, signal, change.level ? 1 : 0);
        }
    }
    if (checker_ && !powering_on_) {
        checker_->pin_changed(at, change.port, change.pin, change.level);
        report_violations();
    }
    const PinUse use = pin_use(change.port, change.pin);
    if (use.role == PinRole::output && !powering_on_) {
        const OutputInfo &output = outputs()[use.channel];
        const bool on = change.level == output.on_high;
        if (on != output_on_[use.channel]) {
            output_on_[use.channel] = on;
            timeline_.output_changed(at, output, on);
        }
    } else if (use.role == PinRole::green_led && change.level) {
        // The loop switches the green LED on right after each record refresh.
        timeline_.green_led_on(at);
        set_state(change.cycle, app_state.fsc_state);
        if (record_) {
            record_->row(at, &app_state);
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

// Goes on from where the last call stopped and fails the run once per new violation. Must not be
// called without a checker.
void Run::report_violations()
{
    for (; violations_reported_ < checker_->violations().size(); ++violations_reported_) {
        const rules::Violation &v = checker_->violations()[violations_reported_];
        fail(scenario_.file + ": rule " + v.rule + " broken at " + format_time(v.cycle) + ": " +
             v.detail);
    }
}

void Run::adc_done()
{
    const uint64_t now = sim::now();
    for (std::size_t din = 0; din < input_count; ++din) {
        set_input_level(now, din, hal_get_input_high(static_cast<din_t>(din)) != 0);
    }
}

void Run::run_to(uint64_t cycle)
{
    if (stopped_ || sim::now() >= base_ + cycle) {
        return;
    }
    sim::run_until(base_ + cycle);
    if (sim::faulted()) {
        fail(scenario_.file + ": the simulated chip stopped at " +
             format_time(since_start(sim::now())) + ": " + sim::fault_message());
        stopped_ = true;
    } else if (firmware_runner::halted()) {
        fail(scenario_.file + ": the firmware stopped in a fault handler by " +
             format_time(since_start(sim::now())));
        stopped_ = true;
    }
}

std::string describe(const Command &c, uint32_t value)
{
    if (c.is_state) {
        const char *name = state_name(value);
        return name != nullptr ? name : std::to_string(value) + " (no state)";
    }
    return std::to_string(value);
}

bool compare(CompareOp op, uint32_t a, uint32_t b)
{
    switch (op) {
    case CompareOp::eq: return a == b;
    case CompareOp::ne: return a != b;
    case CompareOp::lt: return a < b;
    case CompareOp::le: return a <= b;
    case CompareOp::gt: return a > b;
    case CompareOp::ge: return a >= b;
    }
    // Reached only with a value outside the enum.
    return false;
}

void Run::check(const Command &c)
{
    bool ok = false;
    std::string seen;
    switch (c.kind) {
    case CommandKind::expect_output: {
        const bool level = sim::pin_level(c.output->port, c.output->pin);
        const bool on = level == c.output->on_high;
        ok = on == c.level;
        seen = std::string("it was ") + (on ? "on" : "off") + " (P" + c.output->port +
               std::to_string(c.output->pin) + (level ? " high)" : " low)");
        break;
    }
    case CommandKind::expect_pin: {
        const bool level = sim::pin_level(c.pin.port, c.pin.pin);
        ok = level == c.level;
        seen = std::string("it was ") + (level ? "high" : "low");
        break;
    }
    default: {
        uint32_t value = 0;
        std::memcpy(&value, reinterpret_cast<const unsigned char *>(&app_state) + c.member->offset,
                    c.member->size);
        if (c.member->size == 1) {
            value &= 0xFFu;
        }
        ok = compare(c.op, value, c.value);
        seen = c.member->name + " was " + describe(c, value);
        break;
    }
    }
    if (ok) {
        ++passed_;
        timeline_.passed(c.cycle, c.text);
    } else {
        fail(scenario_.file + ":" + std::to_string(c.line) + ": expected " +
             c.text.substr(c.text.find(' ') + 1) + " at " + format_time(c.cycle) + ", but " + seen);
    }
}

void Run::apply(const Command &c)
{
    switch (c.kind) {
    case CommandKind::input:
        if (c.input->digital) {
            sim::set_air_switch(c.value != 0);
        } else {
            sim::set_analog_input(c.input->ain, c.value);
        }
        break;
    case CommandKind::current:
        sim::set_output_current(c.output->channel, c.value);
        break;
    case CommandKind::probe: {
        auto *bytes = reinterpret_cast<unsigned char *>(&app_state) + c.member->offset;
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
        break;
    case CommandKind::reset:
        timeline_.action(c.cycle, c.text);
        power_on();
        return;
    case CommandKind::expect_output:
    case CommandKind::expect_pin:
    case CommandKind::expect_probe:
        check(c);
        return;
    case CommandKind::end:
        return;
    }
    timeline_.action(c.cycle, c.text);
}

bool before_power_on(const Command &c)
{
    return c.cycle == 0 && (c.kind == CommandKind::input || c.kind == CommandKind::current ||
                            c.kind == CommandKind::eeprom || c.kind == CommandKind::eeprom_fail);
}

RunResult Run::execute()
{
    RunResult result;
    std::vector<uint32_t> eeprom;
    std::string error;
    if (!open_files()) {
        result.exit_code = 2;
        return result;
    }
    if (!options_.eeprom_path.empty()) {
        if (!load_eeprom_file(options_.eeprom_path, eeprom, error)) {
            *options_.err << error << '\n';
            result.exit_code = 2;
            return result;
        }
    } else {
        eeprom.assign(eeprom_file_words, 0xFFFF'FFFFu);
    }

    if (options_.rules) {
        // What the rules may see of the machine: pins, the record and the filtered levels.
        checker_ = std::make_unique<rules::Checker>(rules::View{
            [](char port, unsigned pin) { return sim::pin_level(port, pin); },
            [] { return reinterpret_cast<const uint8_t *>(&app_state); },
            [](unsigned din) { return hal_get_input_high(static_cast<din_t>(din)) != 0; }});
    }
    install_listeners();
    active_run = this;
    const auto wall_start = std::chrono::steady_clock::now();

    // The board as it stands before the scenario: every input low, no current, EEPROM loaded.
    for (const unsigned ain : analogue_input_channels) {
        sim::set_analog_input(ain, 0);
    }
    sim::set_air_switch(false);
    for (unsigned channel = 0; channel < current_channels; ++channel) {
        sim::set_output_current(channel, 0);
    }
    sim::set_unselected_current(0);
    for (uint32_t w = 0; w < eeprom.size(); ++w) {
        sim::set_eeprom_word(w, eeprom[w]);
    }
    sim::set_eeprom_fails(false);
    sim::set_fast_forward(options_.fast_forward);

    base_ = sim::now();
    // At time 0 the board's inputs and the EEPROM are set up before the power comes on.
    for (const Command &c : scenario_.commands) {
        if (before_power_on(c)) {
            apply(c);
        }
    }
    power_on();
    if (vcd_) {
        std::vector<uint32_t> initial;
        for (const OutputInfo &output : outputs()) {
            initial.push_back(sim::pin_level(output.port, output.pin));
        }
        initial.push_back(sim::pin_level('A', 1));
        initial.push_back(sim::pin_level('A', 0));
        for (unsigned line = 0; line < mux_lines; ++line) {
            initial.push_back(sim::pin_level('F', line));
        }
        initial.resize(initial.size() + input_count + 1, 0);
        vcd_->begin(initial);
    }

    for (const Command &c : scenario_.commands) {
        if (before_power_on(c)) {
            continue;
        }
        run_to(c.cycle);
        if (stopped_) {
            break;
        }
        apply(c);
    }
    run_to(scenario_.end_cycle);
    add_counters();
    segment_start_ = sim::counters();

    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    active_run = nullptr;
    // The chip stops at the first access at or after the end, a few cycles past it.
    result.cycles = scenario_.end_cycle;
    if (vcd_) {
        vcd_->finish(since_start(sim::now()));
        vcd_file_.close();
    }
    if (record_) {
        record_file_.close();
    }
    if (!options_.eeprom_path.empty()) {
        for (uint32_t w = 0; w < eeprom.size(); ++w) {
            eeprom[w] = sim::eeprom_word(w);
        }
        if (!save_eeprom_file(options_.eeprom_path, eeprom, error)) {
            fail(error);
        }
    }
    result.passes = counted_.passes;
    result.interrupts = counted_.timer_interrupts + counted_.adc_interrupts;
    if (checker_) {
        result.rule_checks = checker_->checks();
        result.violations = checker_->violations();
        result.rows_reached = checker_->rows_reached();
    }
    result.passed = passed_;
    result.failed = failed_;
    result.exit_code = failed_ > 0 ? 1 : 0;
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
    std::snprintf(speed, sizeof speed, "%.3fs wall, %.0f simulated s per wall s",
                  result.wall_seconds,
                  result.wall_seconds > 0 ? simulated / result.wall_seconds : 0.0);
    out << "summary: " << format_time(result.cycles) << " simulated, " << result.passes
        << " passes, " << result.interrupts << " interrupts, " << result.passed
        << " expects passed, " << result.failed << " failed, ";
    if (result.rule_checks > 0) {
        out << result.rule_checks << " rule checks, " << result.violations.size()
            << " broken, ";
    }
    out << speed << '\n';
}

}  // namespace scenario
