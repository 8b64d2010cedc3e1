#include "record_view.h"

#include <cstdio>
#include <set>
#include <sstream>

#include "names.h"
#include "values.h"

namespace probe {
namespace {

constexpr double full_scale_volts = 3.3;
constexpr double full_scale_counts = machine::converter_full_scale;

class Renderer {
public:
    Renderer(const Image &image, const Snapshot &now, const Changed &changed, Highlight highlight)
        : image_(image), now_(now), changed_(changed), highlight_(highlight)
    {
    }

    const Member *find(const std::string &name)
    {
        const Member *m = image_.find_member(name);
        if (m != nullptr) {
            shown_.insert(m);
        }
        return m;
    }

    uint32_t value(const Member *m) const { return m != nullptr ? now_.value(*m) : 0; }

    bool changed(const Member *m) const
    {
        if (m == nullptr) {
            return false;
        }
        const auto index = static_cast<std::size_t>(m - image_.members.data());
        return index < changed_.size() && changed_[index];
    }

    std::string mark(const std::string &text, bool changed) const
    {
        if (!changed) {
            return highlight_ == Highlight::mark ? text + " " : text;
        }
        switch (highlight_) {
        case Highlight::ansi:
            return "\x1b[7m" + text + "\x1b[0m";
        case Highlight::mark:
            return text + "*";
        case Highlight::none:
            break;
        }
        return text;
    }

    std::string cell(const Member *m, const std::string &text) const { return mark(text, changed(m)); }

    std::string number(const std::string &name, const std::string &unit = "")
    {
        const Member *m = find(name);
        if (m == nullptr) {
            return "-";
        }
        return cell(m, format_value(image_, *m, value(m)) + unit);
    }

    void mark_shown(const Member *m) { shown_.insert(m); }
    bool is_shown(const Member *m) const { return shown_.count(m) != 0; }

private:
    const Image &image_;
    const Snapshot &now_;
    const Changed &changed_;
    Highlight highlight_;
    std::set<const Member *> shown_;
};

std::string pad(const std::string &text, std::size_t width)
{
    // Escape sequences take no room on the screen.
    std::size_t visible = 0;
    bool escape = false;
    for (const char c : text) {
        if (c == '\x1b') {
            escape = true;
        } else if (escape) {
            escape = c != 'm';
        } else {
            ++visible;
        }
    }
    return text + std::string(visible < width ? width - visible : 0, ' ');
}

// "IN_ESTOP_A6" -> "A6": the pin part that the record's level members are named after.
std::string pin_of(const std::string &name)
{
    const std::size_t underscore = name.rfind('_');
    return underscore == std::string::npos ? name : name.substr(underscore + 1);
}

}  // namespace

double counts_to_volts(uint32_t counts) { return counts * full_scale_volts / full_scale_counts; }

std::vector<InputRow> input_rows(const Image &image)
{
    std::vector<InputRow> rows;
    const auto *inputs = image.enumeration("input_channels");
    if (inputs == nullptr) {
        return rows;
    }
    // The raw readings are declared in input-slot order, which is the channel number.
    std::vector<const Member *> readings;
    for (const Member &m : image.members) {
        if (m.name.starts_with("V_")) {
            readings.push_back(&m);
        }
    }
    for (const Enumerator &e : *inputs) {
        InputRow row;
        row.name = e.name;
        const std::string level = "input_" + pin_of(e.name);
        for (const Member &m : image.members) {
            if (m.name == level || m.name.starts_with(level + "_")) {
                row.level = &m;
                break;
            }
        }
        // The air switch is a pin, not a converter slot.
        if (e.value >= 0 && static_cast<std::size_t>(e.value) < readings.size()) {
            row.reading = readings[static_cast<std::size_t>(e.value)];
        }
        rows.push_back(row);
    }
    return rows;
}

std::string render_record(const Image &image, const Snapshot &now, const Changed &changed,
                          Highlight highlight, std::optional<uint32_t> testing)
{
    Renderer r(image, now, changed, highlight);
    std::ostringstream out;

    const Member *state = r.find("fsc_state");
    const uint32_t state_value = r.value(state);
    const auto name = image.state_name(state_value);
    out << "state      "
        << r.cell(state, (name ? *name : "unknown") + " (" + std::to_string(state_value) + ")")
        << "\n";
    const Member *test_mode = r.find("output_test_mode");
    std::string mode = "normal";
    if (testing.value_or(r.value(test_mode)) != 0) {
        mode = r.value(test_mode) != 0 ? "output test" : "frozen (output test left without a restart)";
    } else if (r.value(test_mode) != 0) {
        mode = "output test requested";
    }
    out << "mode       " << r.cell(test_mode, mode) << "\n";
    out << "heartbeat  " << r.number("blink_count") << "   override left "
        << r.number("estop_override_timer", " ms") << "   delay in force "
        << r.number("eeprom.hyd_delay", " ms") << "   new delay "
        << r.number("eeprom_new.hyd_delay", " ms") << "\n";

    out << "\ninputs                          level  counts   volts\n";
    for (const InputRow &row : input_rows(image)) {
        std::string level = "-";
        if (row.level != nullptr) {
            r.mark_shown(row.level);
            level = r.cell(row.level, r.value(row.level) != 0 ? "high" : "low");
        }
        std::string counts = "-";
        std::string volts = "-";
        if (row.reading != nullptr) {
            r.mark_shown(row.reading);
            const uint32_t c = r.value(row.reading);
            char text[16];
            std::snprintf(text, sizeof text, "%.3f", counts_to_volts(c));
            counts = r.cell(row.reading, std::to_string(c));
            volts = r.cell(row.reading, text);
        }
        out << "  " << pad(row.name, 30) << pad(level, 7) << pad(counts, 9) << volts << "\n";
    }

    out << "\noutputs                         state  command  current\n";
    const auto commanded = expand_member(image, "output");
    for (std::size_t ch = 0; ch < commanded.size(); ++ch) {
        const std::string index = "[" + std::to_string(ch) + "]";
        const Member *command = commanded[ch];
        r.mark_shown(command);
        const Member *led = r.find("output_led" + index);
        const Member *current = r.find("diag_output" + index);
        // Channel 0 has no reported state: its command is all there is.
        const Member *on = ch == 0 ? command : led;
        const std::string level = r.cell(on, r.value(on) != 0 ? "on" : "off");
        const std::string cmd = r.cell(command, std::to_string(r.value(command)));
        const std::string amps = ch > 0 && current != nullptr ? r.cell(current, std::to_string(r.value(current))) : "-";
        out << "  " << pad(image.output_name(static_cast<uint32_t>(ch)), 30) << pad(level, 7)
            << pad(cmd, 9) << amps << "\n";
    }

    out << "\nother";
    int column = 0;
    for (const Member &m : image.members) {
        if (r.is_shown(&m)) {
            continue;
        }
        out << (column % 4 == 0 ? "\n  " : "  ")
            << pad(m.name + " " + r.cell(&m, format_value(image, m, now.value(m))), 26);
        ++column;
    }
    out << "\n";
    return out.str();
}

}  // namespace probe
