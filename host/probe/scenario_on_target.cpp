#include "scenario_on_target.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core_control.h"
#include "errors.h"
#include "junit_report.h"
#include "output_file.h"
#include "output_paths.h"
#include "record_csv.h"
#include "record_view.h"
#include "sampled_rules.h"
#include "timeline.h"
#include "watches.h"

namespace probe {
namespace {

using scenario::Command;
using scenario::CommandKind;
using scenario::ExpectOutcome;
using scenario::format_time;
using scenario::Observation;
using scenario::Timing;
using scenario::Watches;

constexpr uint64_t cycles_per_ms = 40'000;  // the target's 40 MHz clock
constexpr uint64_t run_limit = 24ull * 3600 * 1000 * cycles_per_ms;
// A board line goes to the board this long before its time; the board holds it until then.
constexpr uint64_t board_lookahead = 1000 * cycles_per_ms;

std::string ms_text(uint64_t cycles)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(cycles) / cycles_per_ms);
    return text;
}

bool is_expect(const Command &c)
{
    return c.kind == CommandKind::expect_output || c.kind == CommandKind::expect_pin ||
           c.kind == CommandKind::expect_probe;
}

bool before_power_on(const Command &c)
{
    return c.cycle == 0 && c.anchor < 0 &&
           (c.kind == CommandKind::input || c.kind == CommandKind::current || c.kind == CommandKind::eeprom ||
            c.kind == CommandKind::eeprom_fail);
}

struct Sample {
    uint64_t time = 0;  // target cycles since the run's reset
    ChipSample chip;
    bool pin(char port, unsigned pin) const
    {
        const auto &value = chip.ports[static_cast<std::size_t>(port - 'A')];
        return value.has_value() && ((static_cast<unsigned>(*value) >> pin) & 1u) != 0;  // unclocked: undriven, low
    }
    uint32_t member(std::size_t offset, uint8_t size) const
    {
        return offset + size <= chip.record.size() ? scenario::member_value(chip.record.data(), offset, size) : 0;
    }
};

class OnTarget {
public:
    OnTarget(const scenario::Scenario &scenario, TclRpc &rpc, Target &target, const ScenarioRunOptions &options)
        : scenario_(scenario), rpc_(rpc), target_(target), core_(rpc), options_(options),
          timeline_(*options.out, options.quiet),
          watches_(
              scenario, [this](const Command &c, bool) { return observe(c); },
              [this](const Command &c, uint64_t at, const std::string &text) { passed(c, at, text); },
              [this](const Command &c, uint64_t at, const std::string &message) { failed(c, at, message); })
    {
        moments_.assign(scenario.commands.size(), 0);
        outcome_of_.assign(scenario.commands.size(), -1);
        for (std::size_t i = 0; i < scenario.commands.size(); ++i) {
            const Command &c = scenario.commands[i];
            // An operator's input is a wait for the firmware to show it, and reported as one.
            const bool asked = options.operator_mode && c.kind == CommandKind::input;
            if (is_expect(c) || c.kind == CommandKind::wait || asked) {
                outcome_of_[i] = static_cast<int>(outcomes_.size());
                outcomes_.push_back(ExpectOutcome{where(c) + c.text + (asked ? " (the operator)" : ""),
                                                  ExpectOutcome::Status::not_reached, "", 0});
            }
        }
    }

    int execute();

private:
    std::string where(const Command &c) const { return scenario_.file_of(c) + ":" + std::to_string(c.line) + ": "; }
    int index_of(const Command &c) const
    {
        const auto *first = scenario_.commands.data();
        return &c >= first && &c < first + scenario_.commands.size() ? static_cast<int>(&c - first) : -1;
    }
    uint64_t moment_of(int anchor, uint64_t cycle) const;
    uint64_t now() const { return current_ ? current_->time : 0; }

    bool refuse_before_run(std::string &message);
    bool open_outputs(std::string &error);
    void start();
    void carry_out(const Command &c, uint64_t at);
    void send_to_board(const Command &c, uint64_t at);
    void ask_operator(const Command &c, uint64_t at);
    void write_probe(const Command &c, uint64_t at);
    void reset_target(const Command &c, uint64_t at);
    void wait_for(const Command &c, uint64_t at);
    void sample_until(uint64_t time);
    void take_sample();
    void judge_pending();
    void note_changes(const Sample &before, const Sample &after);
    Observation observe(const Command &c) const;
    void passed(const Command &c, uint64_t at, const std::string &text);
    void failed(const Command &c, uint64_t at, const std::string &message);
    void fail(const std::string &message);
    void set_outcome(int index, ExpectOutcome::Status status, uint64_t at, const std::string &message);
    // The widest gap between samples over [from, to], from `from` to the first sample and from the
    // last to `to` included.
    uint64_t widest_gap(uint64_t from, uint64_t to) const;
    std::string undecided(uint64_t gap) const;
    bool operator_pressed_enter();
    int finish(int status);
    void print_summary(double wall_seconds);

    const scenario::Scenario &scenario_;
    TclRpc &rpc_;
    Target &target_;
    CoreControl core_;
    const ScenarioRunOptions &options_;
    scenario::Timeline timeline_;
    Watches watches_;

    std::vector<uint64_t> moments_;
    // An operator's input moves the lines after it, within its anchor's group, to the moment the
    // firmware showed it: anchor -> (the line's cycle after the anchor, that moment).
    std::map<int, std::pair<uint64_t, uint64_t>> operator_moments_;
    std::deque<Command> operator_waits_;  // the waits an operator's inputs stand for
    std::map<const Command *, int> operator_input_of_;  // such a wait -> its input line's index
    std::vector<int> outcome_of_;
    std::vector<ExpectOutcome> outcomes_;
    std::vector<const Command *> pending_instants_;
    std::vector<std::pair<const Command *, uint64_t>> pending_spans_;
    // Lines the board holds until their time, shown in the timeline once the run is there.
    std::deque<std::pair<uint64_t, std::string>> board_actions_;

    std::optional<Sample> current_;
    uint32_t last_counter_ = 0;
    std::vector<uint64_t> sample_times_;
    uint64_t widest_interval_ = 0;

    unsigned board_lines_ = 0;
    unsigned board_late_ = 0;
    uint64_t board_latest_ = 0;
    unsigned probe_writes_ = 0;
    uint64_t probe_latest_ = 0;

    int passed_count_ = 0;
    int failed_count_ = 0;
    bool stopped_ = false;
    bool interrupted_ = false;
    std::optional<ProbeError> lost_connection_;

    scenario::OutputFile junit_file_;
    scenario::OutputFile record_file_;
    std::unique_ptr<scenario::RecordCsv> record_csv_;

    // What the timeline shows of the record.
    std::vector<std::pair<const machine::InputInfo *, const machine::MemberInfo *>> input_members_;
    const machine::MemberInfo *state_ = nullptr;
    const machine::MemberInfo *blinks_ = nullptr;
    const machine::MemberInfo *testing_ = nullptr;

    void check_rules(const Sample &s);
    bool rules_ = false;
    FanHoldOffRule fan_rule_;
    unsigned rules_broken_ = 0;
};

uint64_t OnTarget::moment_of(int anchor, uint64_t cycle) const
{
    if (const auto it = operator_moments_.find(anchor); it != operator_moments_.end() && cycle >= it->second.first) {
        return it->second.second + (cycle - it->second.first);
    }
    return (anchor < 0 ? 0 : moments_[static_cast<std::size_t>(anchor)]) + cycle;
}

// Lines the chosen mode cannot carry out are refused before anything is touched.
bool OnTarget::refuse_before_run(std::string &message)
{
    for (const Command &c : scenario_.commands) {
        const std::string at = where(c) + "'" + c.text + "': ";
        if ((c.kind == CommandKind::input || c.kind == CommandKind::current) && options_.board == nullptr &&
            !options_.operator_mode) {
            message = at + "a board's input is set by --board-control PORT (the emulated board) or "
                           "--operator (a person at the machine); neither was given";
            return false;
        }
        if (c.kind == CommandKind::input && options_.board == nullptr && c.value != 0 &&
            c.value != c.input->high()) {
            message = at + "an operator sets a switch high or low; a level in counts or volts needs "
                           "--board-control";
            return false;
        }
        if (c.kind == CommandKind::eeprom_fail && options_.board == nullptr) {
            message = at + "an EEPROM fault is the simulated chip's; a board's EEPROM cannot be made "
                           "to fail through the debug port";
            return false;
        }
    }
    return true;
}

bool OnTarget::open_outputs(std::string &error)
{
    std::vector<scenario::NamedPath> paths{{"the scenario", scenario_.file}};
    if (!options_.junit_path.empty()) {
        paths.push_back({"--junit", options_.junit_path});
    }
    if (!options_.record_path.empty()) {
        paths.push_back({"--record", options_.record_path});
    }
    if (!scenario::check_distinct_paths(paths, error)) {
        return false;
    }
    if (!options_.junit_path.empty() && !junit_file_.open(options_.junit_path, error)) {
        return false;
    }
    if (!options_.record_path.empty()) {
        if (!record_file_.open(options_.record_path, error)) {
            return false;
        }
        record_csv_ = std::make_unique<scenario::RecordCsv>(record_file_.stream());
        record_csv_->header();
    }
    return true;
}

// The board as the scenario starts it (every input low, no current, the time-0 lines), then the
// reset that is time 0, with the cycle counter started at it.
void OnTarget::start()
{
    std::vector<std::pair<uint32_t, uint32_t>> eeprom_words;
    std::array<bool, machine::input_count> high_at_start{};
    std::array<const Command *, machine::input_count> line_at_start{};
    for (const Command &c : scenario_.commands) {
        if (!before_power_on(c)) {
            continue;
        }
        if (c.kind == CommandKind::eeprom) {
            eeprom_words.emplace_back(c.address, c.value);
        } else if (c.kind == CommandKind::input) {
            high_at_start[c.input->din] = c.value != 0;
            line_at_start[c.input->din] = &c;
        }
    }
    if (options_.board != nullptr) {
        for (const machine::InputInfo &input : machine::inputs()) {
            options_.board->send(std::string("input ") + input.name + " low");
        }
        for (const machine::OutputInfo &output : machine::outputs()) {
            options_.board->send(std::string("current ") + output.name + " 0");
        }
        for (const Command &c : scenario_.commands) {
            if (before_power_on(c)) {
                options_.board->send(c.text);
            }
        }
    } else if (options_.operator_mode) {
        // The firmware runs as it was: its record shows the levels before the reset.
        const std::vector<InputRow> rows = input_rows(target_.image());
        for (const machine::InputInfo &input : machine::inputs()) {
            for (const InputRow &row : rows) {
                if (row.name != input.name || row.level == nullptr) {
                    continue;
                }
                const bool want = high_at_start[input.din];
                const auto deadline = std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(options_.operator_timeout_cycles / cycles_per_ms);
                bool asked = false;
                while ((target_.read(*row.level) != 0) != want) {
                    if (!asked) {
                        *options_.operator_out << "operator: set " << input.name << (want ? " high" : " low")
                                               << " (before the start)" << std::endl;
                        asked = true;
                    }
                    if (options_.stop != nullptr && options_.stop->load()) {
                        interrupted_ = stopped_ = true;
                        return;
                    }
                    if (std::chrono::steady_clock::now() > deadline) {
                        const Command *line = line_at_start[input.din];
                        const std::string message =
                            (line != nullptr ? where(*line) : scenario_.file + ": ") + "waited for " + input.name +
                            (want ? " high" : " low") + " before the start" +
                            (line != nullptr ? "" : " (every input starts low)") + ", but by " +
                            format_time(options_.operator_timeout_cycles) + " the record showed it " +
                            (want ? "low" : "high") + "; the run ends there";
                        fail(message);
                        set_outcome(line != nullptr ? index_of(*line) : -1, ExpectOutcome::Status::failed, 0,
                                    message);
                        stopped_ = true;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (line_at_start[input.din] != nullptr) {
                    set_outcome(index_of(*line_at_start[input.din]), ExpectOutcome::Status::passed, 0, "");
                }
            }
        }
    }
    // The emulated board's EEPROM is set through its control connection: its controller does
    // not run while the core is halted.
    if (!eeprom_words.empty() && options_.board == nullptr) {
        core_.write_eeprom(eeprom_words);
    }
    core_.reset(true);
    core_.start_cycle_counter();
    core_.resume();
    timeline_.power_on(0);
    last_counter_ = 0;
    Sample zero;
    zero.chip.record.assign(target_.image().record.size, 0);
    current_ = zero;  // the power-on: every pin undriven, the record cleared
    take_sample();
}

void OnTarget::sample_until(uint64_t time)
{
    while (!stopped_ && now() < time) {
        take_sample();
    }
}

void OnTarget::take_sample()
{
    if (options_.stop != nullptr && options_.stop->load() && !stopped_) {
        interrupted_ = stopped_ = true;
        timeline_.note(now(), "interrupted: the run ends here; the target runs on");
        return;
    }
    Sample s;
    s.chip = core_.sample(target_.image().record.address, target_.image().record.size);
    s.time = now() + static_cast<uint32_t>(s.chip.cycle_counter - last_counter_);
    last_counter_ = s.chip.cycle_counter;
    if (!sample_times_.empty()) {
        widest_interval_ = std::max(widest_interval_, s.time - sample_times_.back());
    }
    sample_times_.push_back(s.time);

    // The spans that ended before this sample are decided on the one before it.
    if (s.time > 0) {
        watches_.reach(s.time - 1);
    }
    const Sample previous = std::move(*current_);
    current_ = std::move(s);
    while (!board_actions_.empty() && board_actions_.front().first <= now()) {
        timeline_.action(board_actions_.front().first, board_actions_.front().second);
        board_actions_.pop_front();
    }
    note_changes(previous, *current_);
    judge_pending();
    watches_.changed(now());
    watches_.reach(now());
}

void OnTarget::judge_pending()
{
    for (auto it = pending_spans_.begin(); it != pending_spans_.end();) {
        if (it->second > now()) {
            ++it;
            continue;
        }
        watches_.start(*it->first, it->second, run_limit);
        it = pending_spans_.erase(it);
    }
    for (auto it = pending_instants_.begin(); it != pending_instants_.end();) {
        const Command &c = **it;
        const uint64_t at = moments_[static_cast<std::size_t>(index_of(c))];
        if (at > now()) {
            ++it;
            continue;
        }
        const std::string condition = c.text.substr(c.text.find(' ') + 1);
        if (now() - at > options_.tolerance_cycles) {
            failed(c, now(), where(c) + "expected " + condition + " at " + format_time(at) +
                                 ", undecided: the first sample after it came " + ms_text(now() - at) +
                                 " later, more than the --tolerance of " + ms_text(options_.tolerance_cycles));
        } else if (const Observation o = observe(c); o.holds) {
            passed(c, now(), c.text);
        } else {
            failed(c, now(), where(c) + "expected " + condition + " at " + format_time(at) + ", but " + o.seen +
                                 " (sampled at " + format_time(now()) + ")");
        }
        it = pending_instants_.erase(it);
    }
}

void OnTarget::note_changes(const Sample &before, const Sample &after)
{
    for (const machine::OutputInfo &output : machine::outputs()) {
        const bool was = before.pin(output.port, output.pin) == output.on_high;
        const bool is = after.pin(output.port, output.pin) == output.on_high;
        if (was != is) {
            timeline_.output_changed(after.time, output, is);
        }
    }
    for (const auto &[input, member] : input_members_) {
        const bool was = before.member(member->offset, member->size) != 0;
        const bool is = after.member(member->offset, member->size) != 0;
        if (was != is) {
            timeline_.input_changed(after.time, *input, is);
        }
    }
    const uint32_t state = after.member(state_->offset, state_->size);
    if (state != before.member(state_->offset, state_->size)) {
        timeline_.state_changed(after.time, state);
    }
    const uint32_t blinks = after.member(blinks_->offset, blinks_->size);
    const uint32_t blinks_before = before.member(blinks_->offset, blinks_->size);
    for (uint32_t b = blinks_before; blinks > blinks_before && b < blinks && b < blinks_before + 16; ++b) {
        timeline_.green_led_on(after.time);
    }
    if (rules_) {
        check_rules(after);
    }
    if (record_csv_ && after.chip.record != before.chip.record) {
        record_csv_->row(after.time, after.chip.record.data());
    }
}

void OnTarget::check_rules(const Sample &s)
{
    const machine::OutputInfo &fan = *machine::find_output("fan");
    const uint32_t power_off = machine::find_state("FSC_POWER_OFF")->value;
    const FanSample seen{s.time,
                         s.chip.ports[static_cast<std::size_t>(fan.port - 'A')].has_value() &&
                             s.pin(fan.port, fan.pin) == fan.on_high,
                         s.member(state_->offset, state_->size) == power_off ||
                             s.member(testing_->offset, testing_->size) != 0};
    if (const auto broken = fan_rule_.sample(seen)) {
        ++rules_broken_;
        fail(scenario_.file + ": rule fan-hold-off broken by " + format_time(s.time) + ": " + *broken);
    }
}

Observation OnTarget::observe(const Command &c) const
{
    const Sample &s = *current_;
    return scenario::observe_condition(
        c, [&s](char port, unsigned pin) { return s.pin(port, pin); }, s.chip.record.data(), true);
}

uint64_t OnTarget::widest_gap(uint64_t from, uint64_t to) const
{
    auto it = std::lower_bound(sample_times_.begin(), sample_times_.end(), from);
    if (it == sample_times_.end()) {
        return now() > from ? now() - from : to - from;
    }
    uint64_t widest = *it - from;
    uint64_t last = *it;
    for (++it; it != sample_times_.end() && last < to; ++it) {
        widest = std::max(widest, std::min(*it, to) - last);
        last = *it;
    }
    return std::max(widest, last < to ? to - last : 0);
}

std::string OnTarget::undecided(uint64_t gap) const
{
    return "undecided: samples " + ms_text(gap) + " apart, more than the --tolerance of " +
           ms_text(options_.tolerance_cycles);
}

void OnTarget::passed(const Command &c, uint64_t at, const std::string &text)
{
    if (const auto asked = operator_input_of_.find(&c); asked != operator_input_of_.end()) {
        timeline_.note(now(), "operator: " + text);
        set_outcome(asked->second, ExpectOutcome::Status::passed, at, "");
        return;
    }
    const int index = index_of(c);
    // A span that held throughout is proven only by samples close enough together.
    if (c.kind != CommandKind::wait && c.timing == Timing::throughout) {
        if (const uint64_t gap = widest_gap(at - c.span, at); gap > options_.tolerance_cycles) {
            failed(c, at, where(c) + "expected " + c.text.substr(c.text.find(' ') + 1) + ", " + undecided(gap));
            return;
        }
    }
    ++passed_count_;
    timeline_.passed(at, text);
    set_outcome(index, ExpectOutcome::Status::passed, at, "");
}

void OnTarget::set_outcome(int index, ExpectOutcome::Status status, uint64_t at, const std::string &message)
{
    if (index < 0) {
        return;
    }
    if (const int o = outcome_of_[static_cast<std::size_t>(index)]; o >= 0) {
        outcomes_[static_cast<std::size_t>(o)].status = status;
        outcomes_[static_cast<std::size_t>(o)].message = message;
        outcomes_[static_cast<std::size_t>(o)].cycle = at;
    }
}

void OnTarget::failed(const Command &c, uint64_t at, const std::string &message)
{
    std::string text = message;
    if (c.kind != CommandKind::wait && c.timing == Timing::within && at >= c.span) {
        if (const uint64_t gap = widest_gap(at - c.span, at); gap > options_.tolerance_cycles) {
            text += " (" + undecided(gap) + ")";
        }
    }
    fail(text);
    const auto asked = operator_input_of_.find(&c);
    set_outcome(asked != operator_input_of_.end() ? asked->second : index_of(c), ExpectOutcome::Status::failed, at,
                text);
}

void OnTarget::fail(const std::string &message)
{
    ++failed_count_;
    timeline_.failure(message);
}

void OnTarget::send_to_board(const Command &c, uint64_t at)
{
    sample_until(at > board_lookahead ? at - board_lookahead : 0);
    if (stopped_) {
        return;
    }
    const uint32_t late = options_.board->send_at(static_cast<uint32_t>(at), c.text);
    ++board_lines_;
    if (late != 0) {
        ++board_late_;
        board_latest_ = std::max<uint64_t>(board_latest_, late);
        board_actions_.emplace_back(at + late, c.text + " (" + ms_text(late) + " late)");
    } else {
        board_actions_.emplace_back(at, c.text);
    }
}

bool OnTarget::operator_pressed_enter()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    return n > 0 && std::find(buffer, buffer + n, '\n') != buffer + n;
}

// The operator's input stands for a wait on the firmware's filtered level in the record; the
// lines after it count from the moment the record shows it.
void OnTarget::ask_operator(const Command &c, uint64_t at)
{
    sample_until(at);
    if (stopped_) {
        return;
    }
    if (c.kind == CommandKind::current) {
        *options_.operator_out << "operator: set the current of " << c.output->name << " to " << c.value
                               << " counts, then press Enter" << std::endl;
        while (!stopped_ && !operator_pressed_enter()) {
            take_sample();
        }
        timeline_.action(now(), c.text + " (the operator confirmed)");
    } else {
        const bool high = c.value != 0;
        *options_.operator_out << "operator: set " << c.input->name << (high ? " high" : " low") << std::endl;
        timeline_.action(now(), c.text + " (asked of the operator)");
        const machine::MemberInfo *level = nullptr;
        for (const auto &[input, member] : input_members_) {
            if (input == c.input) {
                level = member;
            }
        }
        Command &w = operator_waits_.emplace_back();
        w.kind = CommandKind::wait;
        w.condition = CommandKind::expect_probe;
        w.line = c.line;
        w.file = c.file;
        w.member = level;
        w.op = scenario::CompareOp::eq;
        w.value = high ? 1 : 0;
        w.has_timeout = true;
        w.span = options_.operator_timeout_cycles;
        w.text = "wait " + level->name + " == " + std::to_string(w.value) + " timeout " +
                 format_time(w.span);
        operator_input_of_[&w] = index_of(c);
        const uint64_t met = [&] {
            watches_.start(w, now(), run_limit);
            while (!stopped_ && watches_.wait_state() == Watches::WaitState::waiting) {
                take_sample();
            }
            const Watches::WaitState state = watches_.wait_state();
            watches_.clear_wait();
            if (state != Watches::WaitState::met) {
                stopped_ = true;
            }
            return watches_.wait_met_at();
        }();
        if (stopped_) {
            return;
        }
        operator_moments_[c.anchor] = {c.cycle, met};
    }
    moments_[static_cast<std::size_t>(index_of(c))] = now();
    if (c.kind == CommandKind::current) {
        operator_moments_[c.anchor] = {c.cycle, now()};
    }
}

void OnTarget::write_probe(const Command &c, uint64_t at)
{
    sample_until(at);
    if (stopped_) {
        return;
    }
    rpc_.write_memory(target_.image().record.address + static_cast<uint32_t>(c.member->offset), c.member->size * 8u,
                      {c.value});
    // Landed at the latest when the counter is read after it.
    const uint64_t landed = now() + static_cast<uint32_t>(core_.sample(target_.image().record.address, 4).cycle_counter -
                                                          last_counter_);
    ++probe_writes_;
    probe_latest_ = std::max(probe_latest_, landed - at);
    timeline_.action(at, c.text);
}

// Through OpenOCD a reset is the chip's system reset: the core starts again from its reset
// vector with the inputs as the board holds them, and the debug domain (the cycle counter) runs
// on through it.
void OnTarget::reset_target(const Command &c, uint64_t at)
{
    sample_until(at);
    if (stopped_) {
        return;
    }
    timeline_.action(at, c.text);
    core_.reset(false);
    fan_rule_.reset_made();
    if (!core_.cycle_counter_counting()) {
        throw ProbeError(Failure::target_error, "the target's cycle counter stopped at the reset; its time is lost");
    }
    timeline_.power_on(now());
}

void OnTarget::wait_for(const Command &c, uint64_t at)
{
    sample_until(at);
    if (stopped_) {
        return;
    }
    timeline_.action(at, c.text);
    watches_.start(c, at, run_limit);
    while (!stopped_ && watches_.wait_state() == Watches::WaitState::waiting) {
        take_sample();
    }
    const Watches::WaitState state = watches_.wait_state();
    watches_.clear_wait();
    if (state == Watches::WaitState::met) {
        moments_[static_cast<std::size_t>(index_of(c))] = watches_.wait_met_at();
    } else if (state == Watches::WaitState::timed_out) {
        stopped_ = true;
    }
}

void OnTarget::carry_out(const Command &c, uint64_t at)
{
    switch (c.kind) {
    case CommandKind::eeprom_fail:
        send_to_board(c, at);
        return;
    case CommandKind::input:
    case CommandKind::current:
        if (options_.board != nullptr) {
            send_to_board(c, at);
        } else {
            ask_operator(c, at);
        }
        return;
    case CommandKind::probe: write_probe(c, at); return;
    case CommandKind::reset: reset_target(c, at); return;
    case CommandKind::wait: wait_for(c, at); return;
    case CommandKind::expect_output:
    case CommandKind::expect_pin:
    case CommandKind::expect_probe:
        if (c.timing == Timing::at) {
            pending_instants_.push_back(&c);
        } else {
            pending_spans_.emplace_back(&c, at);
        }
        judge_pending();
        return;
    case CommandKind::eeprom:
    case CommandKind::end:
        return;
    }
}

int OnTarget::execute()
{
    std::string message;
    if (!refuse_before_run(message)) {
        *options_.err << message << '\n';
        return 2;
    }
    // The scenario's names are the host build's record; the target's image must lay it out alike.
    for (const machine::MemberInfo &m : machine::members()) {
        const Member *found = target_.image().find_member(m.name);
        if (found == nullptr || found->offset != m.offset || found->size != m.size) {
            throw ProbeError(Failure::image, target_.image().path + ": the record's member " + m.name +
                                                 " is not where this tool's build has it");
        }
    }
    for (const InputRow &row : input_rows(target_.image())) {
        const machine::InputInfo *input = machine::find_input(row.name);
        if (input != nullptr && row.level != nullptr) {
            input_members_.emplace_back(input, machine::find_member(row.level->name));
        }
    }
    state_ = machine::find_member("fsc_state");
    blinks_ = machine::find_member("blink_count");
    testing_ = machine::find_member("output_test_mode");
    if (!open_outputs(message)) {
        *options_.err << message << '\n';
        return 2;
    }
    rules_ = options_.rules;
    if (rules_) {
        timeline_.note(0, std::string("rules judged from the samples: ") + "fan-hold-off" +
                              "; not checked (they need the loop's pass boundaries, which only a "
                              "simulated chip shows): pto-power-off, blower-in-blower-mode, ecu-after-fcv, "
                              "one-valve-open, test-mode-refresh-only, bench-command-acted, record-state");
    }
    const auto wall_start = std::chrono::steady_clock::now();
    int status = 0;
    try {
        start();
        for (const Command &c : scenario_.commands) {
            if (stopped_) {
                break;
            }
            if (before_power_on(c)) {
                continue;
            }
            const uint64_t at = moment_of(c.anchor, c.cycle);
            if (c.kind != CommandKind::input && c.kind != CommandKind::current) {
                moments_[static_cast<std::size_t>(index_of(c))] = at;
            }
            carry_out(c, at);
            if (stopped_) {
                break;
            }
        }
        uint64_t end = moment_of(scenario_.end_anchor, scenario_.end_cycle);
        sample_until(end);
        // Every expect still open is decided before the run ends.
        while (!stopped_ && (watches_.any_open() || !pending_instants_.empty() || !pending_spans_.empty())) {
            end = std::max(end, watches_.last_deadline());
            take_sample();
        }
    } catch (const ProbeError &e) {
        lost_connection_ = e;
        *options_.err << "fluidiser-probe: " << e.what() << "; the run stops\n";
        timeline_.note(now(), std::string("the run stops: ") + e.what());
    }
    watches_.abandon();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    bool written = true;
    std::string error;
    if (record_csv_) {
        written = record_file_.commit(error) && written;
        if (!error.empty()) {
            *options_.err << error << '\n';
        }
    }
    if (junit_file_.is_open()) {
        scenario::write_junit(junit_file_.stream(), scenario_.file, outcomes_, wall);
        error.clear();
        if (!junit_file_.commit(error)) {
            written = false;
            *options_.err << error << '\n';
        }
    }
    print_summary(wall);
    if (lost_connection_) {
        status = lost_connection_->exit_status();
    } else if (!written) {
        status = 2;
    } else if (interrupted_) {
        status = 130;
    } else {
        status = failed_count_ > 0 ? 1 : 0;
    }
    return status;
}

void OnTarget::print_summary(double wall_seconds)
{
    int not_reached = 0;
    for (const ExpectOutcome &o : outcomes_) {
        not_reached += o.status == ExpectOutcome::Status::not_reached ? 1 : 0;
    }
    std::ostream &out = *options_.out;
    const std::size_t samples = sample_times_.size();
    out << "summary: " << format_time(now()) << " on the target" << (interrupted_ ? " (interrupted)" : "") << ", "
        << samples << " samples every "
        << ms_text(samples > 1 ? (sample_times_.back() - sample_times_.front()) / (samples - 1) : 0) << " on average, at most "
        << ms_text(widest_interval_) << ", " << passed_count_ << " expects passed, " << failed_count_ << " failed, ";
    if (rules_) {
        out << fan_rule_.checks() << " rule checks, " << rules_broken_ << " broken, ";
    }
    if (not_reached > 0) {
        out << not_reached << " not reached, ";
    }
    if (board_lines_ > 0) {
        out << board_lines_ << " inputs applied by the board, " << board_late_ << " late";
        if (board_late_ > 0) {
            out << " (at most " << ms_text(board_latest_) << ")";
        }
        out << ", ";
    }
    if (probe_writes_ > 0) {
        out << probe_writes_ << " probe writes, at most " << ms_text(probe_latest_) << " after their time, ";
    }
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.3fs wall", wall_seconds);
    out << wall << '\n';
}

}  // namespace

int run_scenario_on_target(const scenario::Scenario &scenario, TclRpc &rpc, Target &target,
                           const ScenarioRunOptions &options)
{
    OnTarget run(scenario, rpc, target, options);
    return run.execute();
}

}  // namespace probe
