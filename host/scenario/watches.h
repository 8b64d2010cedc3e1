// Expectations over a span of time (`within`, `throughout`, `until`) and waits. Each is looked at
// when it starts, at every change the run reports (a pin, the record, a scenario line) and when
// its span ends, so that a glitch between two scenario lines is seen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scenario.h"

namespace scenario {

// A condition as it stands now: whether it holds, and what was seen ("it was off (PB6 high)").
// `known` false: nothing can be seen now (the record at a power-on, before the start-up ran).
struct Observation {
    bool holds = false;
    bool known = true;
    std::string seen;
};

// A condition as the board shows it: `pin_level` reads a pin, `record` is the record's bytes
// (nullptr: not set up yet, the power just on). `describe`: also say what was seen.
Observation observe_condition(const Command &c, const std::function<bool(char port, unsigned pin)> &pin_level,
                              const unsigned char *record, bool describe);

class Watches {
public:
    // `describe` false: only `holds` and `known` are needed (a look at a change, which must cost
    // little: it comes at every pin change); true: `seen` too, for a message.
    using Observe = std::function<Observation(const Command &, bool describe)>;
    // An expect decided, with the time it was decided at; a failure's message is whole.
    using Passed = std::function<void(const Command &, uint64_t cycle, const std::string &text)>;
    using Failed = std::function<void(const Command &, uint64_t cycle, const std::string &message)>;

    Watches(const Scenario &scenario, Observe observe, Passed passed, Failed failed)
        : scenario_(scenario), observe_(std::move(observe)), passed_(std::move(passed)),
          failed_(std::move(failed))
    {
    }

    // Starts an expect with a span, or a wait; `limit` bounds a wait without a timeout.
    void start(const Command &c, uint64_t now, uint64_t limit);
    void changed(uint64_t now);  // something the conditions read may have changed at `now`
    void reach(uint64_t now);    // the run has got to `now`: decides the spans that ended
    uint64_t next_deadline() const;  // UINT64_MAX when none is open
    uint64_t last_deadline() const;  // 0 when none is open
    bool any_open() const { return !open_.empty(); }

    enum class WaitState : uint8_t { none, waiting, met, timed_out };
    WaitState wait_state() const { return wait_; }
    uint64_t wait_met_at() const { return wait_met_at_; }
    void clear_wait() { wait_ = WaitState::none; }

    // The open ones, undecided at an interrupted end; they are dropped.
    std::vector<const Command *> abandon();

private:
    struct Open {
        const Command *command;
        uint64_t start;
        uint64_t deadline;
    };
    // Decides `w` at `now` if its condition says so; true when it is decided.
    bool look(const Open &w, uint64_t now);
    void timed_out(const Open &w);
    std::string where(const Command &c) const;
    std::string condition_text(const Command &c) const;

    const Scenario &scenario_;
    Observe observe_;
    Passed passed_;
    Failed failed_;
    std::vector<Open> open_;
    WaitState wait_ = WaitState::none;
    uint64_t wait_met_at_ = 0;
};

}  // namespace scenario
