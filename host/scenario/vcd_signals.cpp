#include "vcd_signals.h"

#include <cctype>

#include "names.h"
#include "scenario.h"

namespace scenario {

using machine::lower;

namespace {

bool names_signal(const std::string &item, const SignalName &signal)
{
    const std::string name = lower(signal.name);
    return item == lower(signal.scope) || item == name || "in_" + item == name ||
           "out_" + item == name;
}

}  // namespace

bool select_signals(std::string_view list, const std::vector<SignalName> &signals,
                    std::vector<bool> &selected, std::string &error)
{
    selected.assign(signals.size(), false);
    std::vector<std::string> known;
    for (const SignalName &s : signals) {
        if (known.empty() || known.back() != s.scope) {
            known.push_back(s.scope);
        }
    }
    for (const SignalName &s : signals) {
        known.push_back(s.name);
    }
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) {
            comma = list.size();
        }
        std::string_view raw = list.substr(pos, comma - pos);
        while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) {
            raw.remove_prefix(1);
        }
        while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) {
            raw.remove_suffix(1);
        }
        pos = comma + 1;
        // ",," or a trailing comma: a name left out, not a list that chooses nothing.
        if (raw.empty()) {
            error = "--vcd-signals: an empty name in '" + excerpt(list) + "'";
            return false;
        }
        const std::string item = lower(raw);
        bool any = false;
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (names_signal(item, signals[i])) {
                selected[i] = true;
                any = true;
            }
        }
        if (!any) {
            error = "--vcd-signals: no signal or scope '" + excerpt(raw) + "'" + machine::did_you_mean(raw, known);
            return false;
        }
    }
    return true;
}

}  // namespace scenario
