// Choosing the VCD's signals (--vcd-signals): scope and signal names, comma-separated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scenario {

struct SignalName {
    std::string scope;
    std::string name;
};

// Marks in `selected` the signals that `list` names: a scope ("outputs") takes all of its
// signals, a name one ("OUT_FAN", or "fan" without its prefix; "fsc_state"). Case-insensitive.
// False with a message for a name that matches nothing, or an empty one.
bool select_signals(std::string_view list, const std::vector<SignalName> &signals,
                    std::vector<bool> &selected, std::string &error);

}  // namespace scenario
