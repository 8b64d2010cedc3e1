#include "watches.h"

#include <algorithm>

namespace scenario {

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
