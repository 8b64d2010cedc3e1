// The machine's vocabulary, as every host tool names it: the inputs and where the board reads
// them, the outputs with their pins and on-levels, the operating states and the members of
// app_state with their ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace machine {

// "PB6" and the like.
struct PortPin {
    char port;
    uint8_t pin;
};

// A converter input, AIN0 to AIN11.
struct Ain {
    uint8_t channel;
};

// The converter's full scale: 12 bits, 3.3 V at the converter input.
inline constexpr uint32_t converter_full_scale = 4095;

// The lengths of inputs() and outputs(), for tables indexed by din_t or out_t.
inline constexpr std::size_t input_count = 9;
inline constexpr std::size_t output_count = 12;

struct InputInfo {
    const char *name;  // controller name
    uint8_t din;       // din_t, the index of its filtered level
    // Where the board reads it: a converter channel, or the pin a switch is wired to.
    std::variant<Ain, PortPin> source;

    const Ain *ain() const { return std::get_if<Ain>(&source); }
    const PortPin *pin() const { return std::get_if<PortPin>(&source); }
    // The reading of the input held high: full scale on a converter channel, 1 on a pin.
    uint32_t high() const { return ain() != nullptr ? converter_full_scale : 1u; }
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

    uint32_t max() const { return size == 1 ? 0xFFu : 0xFFFF'FFFFu; }  // it holds 0 to max()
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

// A pin as a scenario writes it, "PB6"; nullopt for one the package does not have.
std::optional<PortPin> parse_port_pin(std::string_view text);

}  // namespace machine
