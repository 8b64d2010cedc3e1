#include "bench.h"

#include <cctype>
#include <functional>
#include <thread>

#include "errors.h"
#include "names.h"
#include "scenario.h"
#include "values.h"

namespace probe {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The firmware carries out a restart only once its blink counter exceeds this.
constexpr uint32_t restart_blink_threshold = 5;
// Used only to word the report of store_delay: a longer delay is still written, not refused.
constexpr uint32_t stored_delay_limit_ms = 2000;
// Steps once a record refresh, 150 ms after it.
constexpr const char *heartbeat_counter = "led_blink_count";

using machine::lower;

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time does not
// disturb the reports.
long since(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Serves one command: the times in the reports count from construction and the stall flag is not
// reset. It keeps references to the target, its image and the timing, so these must outlive it.
class Bench {
public:
    Bench(Target &target, const Timing &timing)
        : target_(target), image_(target.image()), timing_(timing), start_(Clock::now())
    {
    }

    const Member &m(const std::string &name) { return member(image_, name); }

    // The value comes from the image's own enumeration, matched by exact name. Callers pass fixed
    // names, so a miss is reported as a fault of the image and not of the usage.
    uint32_t state(const std::string &name) const
    {
        for (const Enumerator &e : image_.states()) {
            if (e.name == name) {
                return static_cast<uint32_t>(e.value);
            }
        }
        throw ProbeError(Failure::image, image_.path + ": no state " + name);
    }

    // A value without a name in the image is shown as its number.
    std::string state_text(uint32_t value) const { return image_.state_name(value).value_or(std::to_string(value)); }

    // Waits until `done` holds, for at most `refreshes` of the firmware's record refreshes. They
    // are counted on the target's own heartbeat counter, which steps once a refresh, 150 ms after
    // it: k + 1 steps cover k refreshes from any moment, so the wait follows the target's time,
    // whatever its pace against the wall clock (the emulated board's is not one). A counter that
    // stands still for timing.stall ends it. An image without the counter is waited for by the
    // wall clock: 300 ms and the margin a refresh.
    bool wait(uint32_t refreshes, Snapshot &last, const std::function<bool(const Snapshot &)> &done)
    {
        // The margin is added once for the whole wait, not once for each refresh.
        if (!target_.has_variable(heartbeat_counter)) {
            return wait_for(target_, timing_.refresh * refreshes + timing_.margin, timing_.poll, last, done);
        }
        // The count is taken before the first record, so a step during that read is counted too.
        uint32_t count = target_.read_scalar(heartbeat_counter);
        uint32_t steps = 0;
        auto moved_at = Clock::now();
        for (;;) {
            last = target_.read_record();
            if (done(last)) {
                return true;
            }
            // Tested after `done`, so the record read after the last step still gets its chance.
            // With refreshes = 1 the wait gives up once two steps have been seen and one more
            // record has failed the test.
            if (steps > refreshes) {
                return false;
            }
            std::this_thread::sleep_for(timing_.poll);
            // Any change is one step, also a counter that starts again from a lower value after a
            // restart. Several steps between two polls count as one, which can only make the wait
            // longer.
            if (const uint32_t now = target_.read_scalar(heartbeat_counter); now != count) {
                count = now;
                ++steps;
                moved_at = Clock::now();
            } else if (Clock::now() - moved_at >= timing_.stall) {
                stalled_ = true;
                return false;
            }
        }
    }

    // What a failed wait's report adds when the target's time stood still.
    std::string stalled() const
    {
        return stalled_ ? " (the firmware's heartbeat counter stood still for " +
                              std::to_string(timing_.stall.count()) + " ms: is the core running?)"
                        : "";
    }

    // Writes a one-shot command and waits for the firmware to clear it.
    bool command(const Member &cmd, uint32_t refreshes, Snapshot &last, BenchOutcome &out)
    {
        target_.write(cmd, 1);
        // On success `last` is the record that showed the command cleared, and callers go on from
        // it. On failure the report is already filled in, so they return `out` as it stands.
        if (wait(refreshes, last, [&](const Snapshot &s) { return s.value(cmd) == 0; })) {
            return true;
        }
        out.report = cmd.name + " still set after " + std::to_string(since(start_)) +
                     " ms: the firmware has not taken the command" + stalled();
        return false;
    }

    // Sends a one-shot command and waits for the state it should lead to. `expected` gets the
    // record read after the command was taken, so the wanted state can depend on the one the
    // command found.
    BenchOutcome to_state(const std::string &cmd_name, const std::function<uint32_t(const Snapshot &)> &expected)
    {
        BenchOutcome out;
        const Member &cmd = m(cmd_name);
        const Member &fsc = m("fsc_state");
        Snapshot last;
        if (!command(cmd, 1, last, out)) {
            return out;
        }
        // The refresh that took the command records the state it found; the new one shows from
        // the next refresh on. Read again: the read that saw the command cleared may have
        // overtaken the refresh before it wrote the state.
        std::this_thread::sleep_for(timing_.poll);
        last = target_.read_record();
        // Worked out once, before the next wait overwrites `last`: evaluated on later records, an
        // expectation that depends on the state would move along with it.
        const uint32_t want = expected(last);
        const long taken = since(start_);
        if (wait(1, last, [&](const Snapshot &s) { return s.value(fsc) == want; })) {
            out.confirmed = true;
            out.report = cmd_name + " taken after " + std::to_string(taken) + " ms; state " +
                         state_text(want) + " after " + std::to_string(since(start_)) + " ms";
        } else {
            out.report = cmd_name + " taken after " + std::to_string(taken) + " ms, but the state is " +
                         state_text(last.value(fsc)) + ", not " + state_text(want) + ", after " +
                         std::to_string(since(start_)) + " ms" + stalled();
        }
        return out;
    }

    // The proof here is the override timer and not a state: any value other than zero in the
    // record means the override time is running.
    BenchOutcome override_estop()
    {
        BenchOutcome out;
        const Member &timer = m("estop_override_timer");
        Snapshot last;
        if (!command(m("test_estop_override"), 1, last, out)) {
            return out;
        }
        if (wait(1, last, [&](const Snapshot &s) { return s.value(timer) != 0; })) {
            out.confirmed = true;
            out.report = "E-stop override running: " + std::to_string(last.value(timer)) +
                         " ms left, after " + std::to_string(since(start_)) + " ms; state " +
                         state_text(last.value(m("fsc_state")));
        } else {
            out.report = "test_estop_override taken, but no override time runs after " +
                         std::to_string(since(start_)) + " ms" + stalled();
        }
        return out;
    }

    // The request in the record is not enough where the image has a `testing` variable: the
    // firmware must also have entered the mode. Without that variable the request is all there is
    // to go by.
    bool in_test_mode()
    {
        const bool requested = target_.read(m("output_test_mode")) != 0;
        if (target_.has_variable("testing")) {
            return requested && target_.read_scalar("testing") == 1;
        }
        return requested;
    }

    // Shared by the restart command and by leaving output-test mode; `what` opens the report of a
    // success. It counts as done only when output-test mode is off afterwards.
    BenchOutcome restart(const std::string &what)
    {
        BenchOutcome out;
        // Acted on only at a refresh that finds the blink counter above the threshold.
        uint32_t refreshes = restart_blink_threshold + 2;
        if (target_.has_variable(heartbeat_counter)) {
            const uint32_t count = target_.read_scalar(heartbeat_counter);
            // A count of 3 needs three steps to reach 6, the first value above the threshold, and
            // one refresh more to act: 5 + 2 - 3 = 4. A count of 6 needs 1. The subtraction cannot
            // wrap, as this branch has counts up to 5 only. Without the counter the wait is as
            // long as from a count of 0, which is 7.
            refreshes = count > restart_blink_threshold ? 1 : restart_blink_threshold + 2 - count;
        }
        const Member &test_mode = m("output_test_mode");
        Snapshot last;
        if (!command(m("restart"), refreshes, last, out)) {
            return out;
        }
        const long taken = since(start_);
        // True when the firmware is out of the mode, or when the image has no variable to tell.
        const bool testing_left = !target_.has_variable("testing") || target_.read_scalar("testing") == 0;
        if (last.value(test_mode) != 0 || !testing_left) {
            out.report = "restart taken after " + std::to_string(taken) + " ms, but output-test mode is still on";
            return out;
        }
        // The condition never holds on purpose: the wait just lets a refresh go by, so that `last`
        // shows the state after the restart and not the one the command found.
        wait(1, last, [&](const Snapshot &) { return false; });
        out.confirmed = true;
        out.report = what + " after " + std::to_string(taken) + " ms; the machine restarted from " +
                     "FSC_POWER_OFF and is now in " + state_text(last.value(m("fsc_state")));
        return out;
    }

    // Sets the request and then waits for the firmware's own `testing` variable. An image without
    // it gets a report but no confirmation.
    BenchOutcome test_mode_on()
    {
        BenchOutcome out;
        target_.write(m("output_test_mode"), 1);
        if (!target_.has_variable("testing")) {
            out.report = "output_test_mode set; the image has no 'testing' variable to confirm it";
            return out;
        }
        Snapshot last;
        // `testing` is read as a variable of its own at each poll; the snapshot is not used.
        if (wait(1, last, [&](const Snapshot &) { return target_.read_scalar("testing") == 1; })) {
            out.confirmed = true;
            out.report = "output-test mode on after " + std::to_string(since(start_)) +
                         " ms: outputs 1 to 11 follow output[1..11]";
            return out;
        }
        out.report = "output_test_mode set, but the firmware has not entered output-test mode after " +
                     std::to_string(since(start_)) + " ms" + stalled();
        return out;
    }

    BenchOutcome test_mode_off()
    {
        const bool testing = target_.has_variable("testing") && target_.read_scalar("testing") != 0;
        // Both must be clear to do nothing. A request the firmware has not acted on yet still
        // leads to a restart.
        if (!testing && target_.read(m("output_test_mode")) == 0) {
            return BenchOutcome{true, "not in output-test mode; nothing done"};
        }
        // Clearing output_test_mode alone would freeze the outputs: only a restart hands them
        // back to the controller.
        return restart("output-test mode left by a restart");
    }

    // Turns a number or a name into an index of `output`. Numbers are tried first; the error text
    // of a failed parse is dropped, since the word may still be a name.
    uint32_t channel(const std::string &name) const
    {
        uint32_t number = 0;
        std::string error;
        const auto outputs = expand_member(image_, "output");
        if (scenario::parse_number(name, outputs.size() - 1, number, error)) {
            return number;
        }
        for (const char *which : {"output_channels", "out_t"}) {
            if (const auto *list = image_.enumeration(which)) {
                for (const Enumerator &e : *list) {
                    const std::string full = lower(e.name);
                    const std::string want = lower(name);
                    // Case does not matter and the prefix may be left out: for an enumerator
                    // OUT_X, both `x` and `out_x` match. The first match wins, with
                    // output_channels searched before out_t.
                    if (full == want || full == "out_" + want) {
                        return static_cast<uint32_t>(e.value);
                    }
                }
            }
        }
        throw ProbeError(Failure::usage, "unknown output '" + name + "'");
    }

    // Switches one output and confirms it by its read-back in the record. Channel 0 is the
    // exception: it needs no output-test mode and has no read-back.
    BenchOutcome output(const std::string &name, bool on)
    {
        const uint32_t ch = channel(name);
        const std::string index = "[" + std::to_string(ch) + "]";
        const std::string label = image_.output_name(ch);
        // Checked before the write, so a refused command leaves the output as it was.
        if (ch != 0 && !in_test_mode()) {
            throw ProbeError(Failure::usage, "output-test mode is off, so the firmware would overwrite output" +
                                                 index + ": run 'test-mode on' first");
        }
        target_.write(m("output" + index), on ? 1 : 0);
        BenchOutcome out;
        Snapshot last;
        if (ch == 0) {
            // The record has no read-back of this channel: confirm that a refresh went by (two
            // heartbeat steps: the refresh after the write lies between them).
            wait(1, last, [](const Snapshot &) { return false; });
            // With no read-back, the test is whether the written value is still there after the
            // refresh.
            out.confirmed = target_.read(m("output" + index)) == (on ? 1u : 0u);
            out.report = label + (on ? " on" : " off") + " written; the record has no read-back of this output";
            return out;
        }
        const Member &led = m("output_led" + index);
        if (wait(1, last, [&](const Snapshot &s) { return s.value(led) == (on ? 1u : 0u); })) {
            out.confirmed = true;
            out.report = label + (on ? " on" : " off") + " after " + std::to_string(since(start_)) + " ms";
        } else {
            out.report = label + " still " + (on ? "off" : "on") + " after " + std::to_string(since(start_)) +
                         " ms" + stalled();
        }
        return out;
    }

    // Puts the new delay into eeprom_new, has the firmware take it over with write_eeprom, and
    // confirms it on the copy in force, eeprom.hyd_delay.
    BenchOutcome store_delay(const std::string &text)
    {
        const Member &fresh = m("eeprom_new.hyd_delay");
        const Member &in_force = m("eeprom.hyd_delay");
        const uint32_t ms = parse_value(image_, fresh, text);
        // Must come before write_eeprom is set, or the firmware could take the command with the
        // old value still in eeprom_new.
        target_.write(fresh, ms);
        BenchOutcome out;
        Snapshot last;
        if (!command(m("write_eeprom"), 1, last, out)) {
            return out;
        }
        if (!wait(1, last, [&](const Snapshot &s) { return s.value(in_force) == ms; })) {
            out.report = "write_eeprom taken, but the delay in force is " + std::to_string(last.value(in_force)) +
                         " ms" + stalled();
            return out;
        }
        out.confirmed = true;
        out.report = "hydraulic delay " + std::to_string(ms) + " ms in force and stored, after " +
                     std::to_string(since(start_)) + " ms";
        // A delay of 2500 ms is confirmed as in force, with the note that the next start-up cuts
        // it to 2000 ms. Exactly 2000 ms gets no note.
        if (ms > stored_delay_limit_ms) {
            out.report += "; the next start-up clamps it to " + std::to_string(stored_delay_limit_ms) + " ms";
        }
        return out;
    }

private:
    Target &target_;
    const Image &image_;
    const Timing &timing_;
    Clock::time_point start_;
    // Set by a wait that ended on a standing counter; later failure reports then say so.
    bool stalled_ = false;
};

// `n` counts the verb too: `output NAME on|off` is 3 words.
void expect_words(const std::vector<std::string> &words, std::size_t n, const std::string &usage)
{
    if (words.size() != n) {
        throw ProbeError(Failure::usage, "usage: " + usage);
    }
}

// Takes on, off, 1 and 0 in any case; anything else throws the usage of the calling command.
bool on_off(const std::string &word, const std::string &usage)
{
    const std::string w = lower(word);
    if (w == "on" || w == "1") {
        return true;
    }
    if (w == "off" || w == "0") {
        return false;
    }
    throw ProbeError(Failure::usage, "usage: " + usage);
}

}  // namespace

// Each entry is the usage text, and its first word is the verb that is_bench_command accepts. A
// new command needs an entry here as well as a branch in run_bench. The list is static, so the
// reference stays valid.
const std::vector<std::string> &bench_commands()
{
    static const std::vector<std::string> list = {
        "blower", "hydraulic", "auger", "estop", "override", "restart",
        "test-mode on|off", "output NAME on|off", "store-delay MS"};
    return list;
}

bool is_bench_command(const std::string &word)
{
    // Compares up to the first space: `test-mode on|off` matches `test-mode`. An entry without a
    // space is compared whole. Case counts here, so run_bench lowers the word first.
    for (const std::string &c : bench_commands()) {
        if (c.substr(0, c.find(' ')) == word) {
            return true;
        }
    }
    return false;
}

// The number of words is checked before the command writes anything, and so are on and off, which
// are parsed before the method that writes is called.
BenchOutcome run_bench(Target &target, const std::vector<std::string> &words, const Timing &timing)
{
    if (words.empty() || !is_bench_command(lower(words[0]))) {
        throw ProbeError(Failure::usage, "unknown bench command '" + (words.empty() ? "" : words[0]) + "'");
    }
    Bench bench(target, timing);
    const std::string verb = lower(words[0]);
    // Looks the state up while the arguments of to_state are built, so an image without that state
    // throws before the command is written. The value is captured by copy because it is local to
    // this lambda.
    const auto fixed = [&](const char *state) {
        const uint32_t value = bench.state(state);
        return [value](const Snapshot &) { return value; };
    };
    if (verb == "blower" || verb == "hydraulic" || verb == "estop") {
        expect_words(words, 1, verb);
        if (verb == "blower") {
            return bench.to_state("test_blower_mode", fixed("FSC_BLOWER_MODE"));
        }
        if (verb == "hydraulic") {
            return bench.to_state("test_hydraulic_mode", fixed("FSC_HYDRAULIC_MODE"));
        }
        return bench.to_state("test_estop_mode", fixed("FSC_ESTOP"));
    }
    if (verb == "auger") {
        expect_words(words, 1, "auger");
        const uint32_t first = bench.state("FSC_AUGER_MODE");
        const uint32_t second = bench.state("FSC_AUGER_MODE2");
        const Member &fsc = bench.m("fsc_state");
        // From the first auger mode the command moves on to the second.
        return bench.to_state("test_auger_mode", [&](const Snapshot &taken) {
            // Found in FSC_AUGER_MODE, the command should lead to FSC_AUGER_MODE2; found in any
            // other state, the second auger mode included, to FSC_AUGER_MODE.
            return taken.value(fsc) == first ? second : first;
        });
    }
    if (verb == "override") {
        expect_words(words, 1, "override");
        return bench.override_estop();
    }
    if (verb == "restart") {
        expect_words(words, 1, "restart");
        return bench.restart("restart taken");
    }
    if (verb == "test-mode") {
        expect_words(words, 2, "test-mode on|off");
        return on_off(words[1], "test-mode on|off") ? bench.test_mode_on() : bench.test_mode_off();
    }
    if (verb == "output") {
        expect_words(words, 3, "output NAME on|off");
        return bench.output(words[1], on_off(words[2], "output NAME on|off"));
    }
    // Only store-delay is left here: is_bench_command has turned away unknown verbs and the
    // branches above return. A verb added to the list without its own branch would end up here.
    expect_words(words, 2, "store-delay MS");
    return bench.store_delay(words[1]);
}

}  // namespace probe
