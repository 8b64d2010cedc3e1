// Callgrind's collection switched on and off around the part of the run being profiled.
#include "profile_split.h"

#if defined(FLUIDISER_PROFILE_SPLIT)

#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace sim::profile {

namespace {

// Turns callgrind collection on only while the part named in the environment runs. The hooks at
// the end of the file are called as the run moves between handlers, loop passes and the
// fast-forward. Each works out whether the chosen part is now active and passes that to one
// switch, using flags that remember what the foreground was doing.
enum class Part : uint8_t { none = 0, handlers = 1, passes = 2, tick_pass = 3, fast_forward = 4 };

Part part_from_environment()
{
    const char *name = std::getenv("FLUIDISER_PROFILE_PART");
    if (name == nullptr) {
        return Part::none;
    }
    for (const auto &[text, value] : {std::pair{"handlers", Part::handlers},
                                      std::pair{"passes", Part::passes},
                                      std::pair{"tick-pass", Part::tick_pass},
                                      std::pair{"fast-forward", Part::fast_forward}}) {
        if (std::strcmp(name, text) == 0) {
            return value;
        }
    }
    std::fprintf(stderr, "FLUIDISER_PROFILE_PART: handlers, passes, tick-pass or fast-forward\n");
    std::exit(2);
}

Part part()
{
    // The environment is read once, at the first hook that asks, so an unknown or misspelt name
    // ends the program there with status 2.
    static const Part chosen = part_from_environment();
    return chosen;
}

bool collecting = false;
bool in_pass = false;  // foreground code runs (outside the handlers and the pass ends)
bool in_tick_pass = false;

void collect(bool on)
{
    // The macro flips callgrind's state and cannot set it, so it may run only on a real change.
    // The flag starts false to match a start with collection off.
    if (on != collecting) {
        CALLGRIND_TOGGLE_COLLECT;
        collecting = on;
    }
}

// What the foreground part wants while foreground code runs.
bool foreground_wanted()
{
    return in_pass && (part() == Part::passes || (part() == Part::tick_pass && in_tick_pass));
}

}  // namespace

void handler_entry() { collect(part() == Part::handlers); }

// A handler can interrupt a pass, so collection returns to what that pass wanted.
void handler_exit() { collect(foreground_wanted()); }

void pass_end()
{
    in_pass = false;
    collect(false);
}

void fast_forward_entry() { collect(part() == Part::fast_forward); }

void fast_forward_exit() { collect(false); }

void next_pass_start(bool took)
{
    in_pass = true;
    in_tick_pass = took;
    collect(foreground_wanted());
}

}  // namespace sim::profile

#endif
