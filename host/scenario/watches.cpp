#include "watches.h"

#include <algorithm>
#include <cstring>

namespace scenario {
namespace {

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
    return false;
}

std::string describe_value(const Command &c, uint32_t value)
{
    if (c.is_state) {
        const char *name = machine::state_name(value);
        return name != nullptr ? name : std::to_string(value) + " (no state)";
    }
    return std::to_string(value);
}

}  // namespace

Observation observe_condition(const Command &c, const std::function<bool(char port, unsigned pin)> &pin_level,
                              const unsigned char *record, bool describe)
{
    Observation o;
    switch (c.condition) {
    case CommandKind::expect_output: {
        const bool level = pin_level(c.output->port, c.output->pin);
        const bool on = level == c.output->on_high;
        o.holds = on == c.level;
        if (describe) {
            o.seen = std::string("it was ") + (on ? "on" : "off") + " (P" + c.output->port +
                     std::to_string(c.output->pin) + (level ? " high)" : " low)");
        }
        break;
    }
    case CommandKind::expect_pin: {
        const bool level = pin_level(c.pin.port, c.pin.pin);
        o.holds = level == c.level;
        if (describe) {
            o.seen = std::string("it was ") + (level ? "high" : "low");
        }
        break;
    }
    default: {
        if (record == nullptr) {
            o.known = false;
            o.seen = "app_state was not set up yet: the power had just come on";
            break;
        }
        uint32_t value = 0;
        std::memcpy(&value, record + c.member->offset, c.member->size);
        if (c.member->size == 1) {
            value &= 0xFFu;
        }
        o.holds = compare(c.op, value, c.value);
        if (describe) {
            o.seen = c.member->name + " was " + describe_value(c, value);
        }
        break;
    }
    }
    return o;
}

std::string Watches::where(const Command &c) const
{
    return scenario_.file_of(c) + ":" + std::to_string(c.line) + ": ";
}

// The condition as written, without the verb and the span: "state FSC_BLOWER_MODE".
std::string Watches::condition_text(const Command &c) const
{
    std::string text = c.text.substr(c.text.find(' ') + 1);
    if (c.timing != Timing::at || c.has_timeout) {
        const std::size_t keyword = text.rfind(' ', text.rfind(' ') - 1);
        text = text.substr(0, keyword);
    }
    return text;
}

void Watches::start(const Command &c, uint64_t now, uint64_t limit)
{
    Open w{&c, now, 0};
    if (c.kind == CommandKind::wait) {
        w.deadline = c.has_timeout ? std::min(now + c.span, limit) : limit;
        wait_ = WaitState::waiting;
    } else {
        w.deadline = now + c.span;
    }
    if (!look(w, now)) {
        open_.push_back(w);
    }
}

bool Watches::look(const Open &w, uint64_t now)
{
    const Command &c = *w.command;
    const Observation quick = observe_(c, false);
    if (!quick.known) {
        return false;  // looked at again at the next change
    }
    if (c.kind == CommandKind::wait) {
        if (!quick.holds) {
            return false;
        }
        wait_ = WaitState::met;
        wait_met_at_ = now;
        passed_(c, now, c.text + ": met after " + format_time(now - w.start));
        return true;
    }
    if (c.timing == Timing::within) {
        if (!quick.holds) {
            return false;
        }
        passed_(c, now, c.text + ": met after " + format_time(now - w.start));
        return true;
    }
    if (quick.holds) {
        return false;
    }
    const Observation seen = observe_(c, true);
    failed_(c, now,
            where(c) + "expected " + condition_text(c) + " throughout " + format_time(w.start) +
                " to " + format_time(w.deadline) + ", but at " + format_time(now) + " " + seen.seen);
    return true;
}

void Watches::changed(uint64_t now)
{
    std::erase_if(open_, [&](const Open &w) { return now <= w.deadline && look(w, now); });
}

void Watches::timed_out(const Open &w)
{
    const Command &c = *w.command;
    if (c.kind != CommandKind::wait && c.timing == Timing::throughout) {
        passed_(c, w.deadline, c.text);
        return;
    }
    const Observation seen = observe_(c, true);
    if (c.kind == CommandKind::wait && seen.holds) {
        wait_ = WaitState::met;
        wait_met_at_ = w.deadline;
        passed_(c, w.deadline, c.text + ": met after " + format_time(w.deadline - w.start));
        return;
    }
    if (c.kind == CommandKind::wait) {
        wait_ = WaitState::timed_out;
        failed_(c, w.deadline,
                where(c) + "waited for " + condition_text(c) + " from " + format_time(w.start) +
                    ", but by " + format_time(w.deadline) +
                    (c.has_timeout ? "" : " (the --max-time limit)") + " " + seen.seen +
                    "; the run ends there");
        return;
    }
    if (seen.holds) {  // a change of the record between refreshes, seen only now
        passed_(c, w.deadline, c.text + ": met after " + format_time(c.span));
        return;
    }
    failed_(c, w.deadline,
            where(c) + "expected " + condition_text(c) + " within " + format_time(c.span) +
                " of " + format_time(w.start) + ", but by " + format_time(w.deadline) + " " + seen.seen);
}

void Watches::reach(uint64_t now)
{
    // A change at the deadline itself has been looked at; the span's end is decided once.
    std::vector<Open> due;
    std::erase_if(open_, [&](const Open &w) {
        if (w.deadline > now) {
            return false;
        }
        due.push_back(w);
        return true;
    });
    std::stable_sort(due.begin(), due.end(),
                     [](const Open &a, const Open &b) { return a.deadline < b.deadline; });
    for (const Open &w : due) {
        timed_out(w);
    }
}

uint64_t Watches::next_deadline() const
{
    uint64_t next = UINT64_MAX;
    for (const Open &w : open_) {
        next = std::min(next, w.deadline);
    }
    return next;
}

uint64_t Watches::last_deadline() const
{
    uint64_t last = 0;
    for (const Open &w : open_) {
        last = std::max(last, w.deadline);
    }
    return last;
}

std::vector<const Command *> Watches::abandon()
{
    std::vector<const Command *> dropped;
    for (const Open &w : open_) {
        dropped.push_back(w.command);
    }
    open_.clear();
    return dropped;
}

}  // namespace scenario
