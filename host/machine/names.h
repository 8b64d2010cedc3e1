// The board's and the firmware's names as a scenario writes them: inputs, outputs, pins,
// operating states and the members of app_state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scenario {

struct InputInfo {
    const char *name;  // controller name
    uint8_t din;       // din_t, the index of its filtered level
    bool digital;      // the air switch: a pin level, not a converter count
    uint8_t ain;       // converter channel of an analogue input
};

struct OutputInfo {
    const char *name;  // controller name (OUT_OCD for channel 0)
    uint8_t channel;   // out_t
    char port;
    uint8_t pin;
    bool on_high;  // level of the pin while the output is on
};

struct StateInfo {
    const char *name;
    uint32_t value;
};

// One scalar of app_state: arrays and records are unrolled into one entry per element.
struct MemberInfo {
    std::string name;  // as declared: "output[5]", "eeprom_new.hyd_delay"
    std::size_t offset;
    uint8_t size;  // 1 or 4 bytes
};

const std::vector<InputInfo> &inputs();   // in din_t order
const std::vector<OutputInfo> &outputs(); // in out_t order
const std::vector<StateInfo> &states();   // in value order
const std::vector<MemberInfo> &members(); // in declaration order

// Look-ups are case-insensitive; the prefix IN_ / OUT_ may be left out.
// Names compare without regard to case (ASCII letters).
bool same_name(std::string_view a, std::string_view b);
std::string lower(std::string_view text);

const InputInfo *find_input(std::string_view name);
const OutputInfo *find_output(std::string_view name);
const StateInfo *find_state(std::string_view name);
const MemberInfo *find_member(std::string_view name);
const char *state_name(uint32_t value);  // nullptr for a value that names no state

// The names a scenario may write, for suggestions: inputs and outputs without their prefix.
const std::vector<std::string> &input_names();
const std::vector<std::string> &output_names();
const std::vector<std::string> &member_names();
const std::vector<std::string> &state_names();

// " (did you mean X?)" with the one or two known names nearest to a mistyped one, or "" when
// none is near.
std::string did_you_mean(std::string_view name, const std::vector<std::string> &known);

// "PB6" and the like.
struct PortPin {
    char port;
    uint8_t pin;
};
std::optional<PortPin> parse_port_pin(std::string_view text);

}  // namespace scenario
