#include "names.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "fluidiser.h"
#include "fluidiser_states.h"

namespace machine {

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

namespace {

// Matches "IN_FCV_START_A2" against "in_fcv_start_a2" and "fcv_start_a2".
bool same_name_with_prefix(std::string_view full, std::string_view prefix, std::string_view name)
{
    return same_name(full, name) ||
           (full.size() > prefix.size() && same_name(full.substr(0, prefix.size()), prefix) &&
            same_name(full.substr(prefix.size()), name));
}

void add_scalar(std::vector<MemberInfo> &list, std::string name, std::size_t offset, uint8_t size)
{
    list.push_back(MemberInfo{std::move(name), offset, size});
}

void add_array(std::vector<MemberInfo> &list, const std::string &name, std::size_t offset,
               uint8_t size, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        add_scalar(list, name + "[" + std::to_string(i) + "]", offset + i * size, size);
    }
}

std::vector<MemberInfo> build_members()
{
    std::vector<MemberInfo> list;
#define SCALAR(m) add_scalar(list, #m, offsetof(tAppState, m), sizeof(tAppState::m))
#define ARRAY(m, n)                                                                         \
    add_array(list, #m, offsetof(tAppState, m), sizeof(tAppState::m[0]), n);                \
    static_assert(sizeof(tAppState::m) == (n) * sizeof(tAppState::m[0]))
    SCALAR(restart);
    SCALAR(output_test_mode);
    SCALAR(test_estop_override);
    SCALAR(test_blower_mode);
    SCALAR(test_hydraulic_mode);
    SCALAR(test_auger_mode);
    SCALAR(test_estop_mode);
    SCALAR(write_eeprom);
    ARRAY(output, 12);
    ARRAY(output_led, 12);
    SCALAR(input_A1);
    SCALAR(input_A2);
    SCALAR(input_A3);
    SCALAR(input_A4);
    SCALAR(input_A5);
    SCALAR(input_A6_EStop);
    SCALAR(input_A9);
    SCALAR(input_B6);
    SCALAR(input_B8);
    SCALAR(blink_count);
    SCALAR(estop_override_timer);
    ARRAY(diag_output, 9);
    SCALAR(diag_mux_channel);
    SCALAR(diag_chart_channel);
    SCALAR(fan_I);
    SCALAR(fan_V);
    SCALAR(i_diag_B7);
    SCALAR(V_A2);
    SCALAR(V_A3);
    SCALAR(V_A4);
    SCALAR(V_A5);
    SCALAR(V_estop);
    SCALAR(V_A9);
    SCALAR(V_B8);
    SCALAR(V_in_pto);
    SCALAR(fsc_state);
    add_scalar(list, "eeprom.hyd_delay", offsetof(tAppState, eeprom.hyd_delay), 4);
    add_scalar(list, "eeprom_new.hyd_delay", offsetof(tAppState, eeprom_new.hyd_delay), 4);
#undef SCALAR
#undef ARRAY
    return list;
}

}  // namespace

namespace {

// Each table is indexed by its enumeration: an entry out of place fails to compile.
static_assert(input_count == DIN_A1 + 1 && output_count == OUT_20Amp + 1);

constexpr std::array<InputInfo, input_count> input_table{{
    {"IN_FCV_START_A2", IN_FCV_START_A2, Ain{7}},
    {"IN_THERMOSTAT_A3", IN_THERMOSTAT_A3, Ain{8}},
    {"IN_NOT_BLOWER_MODE_SWITCH_A4", IN_NOT_BLOWER_MODE_SWITCH_A4, Ain{9}},
    {"IN_DIGITAL_PRESSURE_A5", IN_DIGITAL_PRESSURE_A5, Ain{10}},
    {"IN_ESTOP_A6", IN_ESTOP_A6, Ain{11}},
    {"IN_BLOWER_STOP_BUTTON_A9", IN_BLOWER_STOP_BUTTON_A9, Ain{0}},
    {"IN_PTO_NO_DELAY_B8", IN_PTO_NO_DELAY_B8, Ain{1}},
    {"IN_PTO_FAULT_B6", IN_PTO_FAULT_B6, Ain{3}},
    {"IN_AIR_SWITCH_A1", IN_AIR_SWITCH_A1, PortPin{'F', 4}},
}};

constexpr std::array<OutputInfo, output_count> output_table{{
    {"OUT_OCD", OUT_OCD, 'B', 7, true},
    {"OUT_FLUIDISER_TRUCK", OUT_FLUIDISER_TRUCK, 'B', 3, true},
    {"OUT_FCV_B9", OUT_FCV_B9, 'C', 4, true},
    {"OUT_FLUIDISER_TRAILER", OUT_FLUIDISER_TRAILER, 'C', 5, true},
    {"OUT_ESTOP_LAMP", OUT_ESTOP_LAMP, 'C', 6, true},
    {"OUT_HYD_PTO", OUT_HYD_PTO, 'C', 7, true},
    {"OUT_BLOWER_B2", OUT_BLOWER_B2, 'D', 6, true},
    {"OUT_ESTOP_CIRCUIT", OUT_ESTOP_CIRCUIT, 'D', 7, true},
    {"OUT_ECU_PNP", OUT_ECU_PNP, 'B', 2, true},
    {"OUT_ECU_NPN", OUT_ECU_NPN, 'A', 6, true},
    {"OUT_HOURMETER_NPN_NOT_USED", OUT_HOURMETER_NPN_NOT_USED, 'A', 7, true},
    {"OUT_FAN", OUT_FAN, 'B', 6, false},
}};

constexpr std::array<StateInfo, FSC_ESTOP + 1> state_table{{
    {"FSC_POWER_OFF", FSC_POWER_OFF},
    {"FSC_POWER_ON", FSC_POWER_ON},
    {"FSC_ESTOP_OVERRIDE", FSC_ESTOP_OVERRIDE},
    {"FSC_POWER_UP_MODE_SELECT", FSC_POWER_UP_MODE_SELECT},
    {"FSC_BLOWER_MODE", FSC_BLOWER_MODE},
    {"FSC_HYDRAULIC_MODE", FSC_HYDRAULIC_MODE},
    {"FSC_AUGER_MODE", FSC_AUGER_MODE},
    {"FSC_AUGER_MODE2", FSC_AUGER_MODE2},
    {"FSC_ESTOP", FSC_ESTOP},
}};

template <typename Table, typename Index>
constexpr bool in_order(const Table &table, Index Table::value_type::*index)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].*index != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_order(input_table, &InputInfo::din), "inputs in din_t order");
static_assert(in_order(output_table, &OutputInfo::channel), "outputs in out_t order");
static_assert(in_order(state_table, &StateInfo::value), "states in value order");

}  // namespace

const std::vector<InputInfo> &inputs()
{
    static const std::vector<InputInfo> table(input_table.begin(), input_table.end());
    return table;
}

const std::vector<OutputInfo> &outputs()
{
    static const std::vector<OutputInfo> table(output_table.begin(), output_table.end());
    return table;
}

const std::vector<StateInfo> &states()
{
    static const std::vector<StateInfo> table(state_table.begin(), state_table.end());
    return table;
}

const std::vector<MemberInfo> &members()
{
    static const std::vector<MemberInfo> table = build_members();
    return table;
}

const InputInfo *find_input(std::string_view name)
{
    for (const InputInfo &input : inputs()) {
        if (same_name_with_prefix(input.name, "IN_", name)) {
            return &input;
        }
    }
    return nullptr;
}

const OutputInfo *find_output(std::string_view name)
{
    for (const OutputInfo &output : outputs()) {
        if (same_name_with_prefix(output.name, "OUT_", name)) {
            return &output;
        }
    }
    return nullptr;
}

const StateInfo *find_state(std::string_view name)
{
    for (const StateInfo &state : states()) {
        if (same_name(state.name, name)) {
            return &state;
        }
    }
    return nullptr;
}

const MemberInfo *find_member(std::string_view name)
{
    for (const MemberInfo &member : members()) {
        if (same_name(member.name, name)) {
            return &member;
        }
    }
    return nullptr;
}

const char *state_name(uint32_t value)
{
    return value < states().size() ? states()[value].name : nullptr;
}

namespace {

std::size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

const std::vector<std::string> &input_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const InputInfo &input : inputs()) {
            out.push_back(lower(std::string_view(input.name).substr(3)));
        }
        return out;
    }();
    return names;
}

const std::vector<std::string> &output_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const OutputInfo &output : outputs()) {
            out.push_back(lower(std::string_view(output.name).substr(4)));
        }
        return out;
    }();
    return names;
}

const std::vector<std::string> &member_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const MemberInfo &member : members()) {
            out.push_back(member.name);
        }
        return out;
    }();
    return names;
}

const std::vector<std::string> &state_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const StateInfo &state : states()) {
            out.emplace_back(state.name);
        }
        return out;
    }();
    return names;
}

std::string did_you_mean(std::string_view name, const std::vector<std::string> &known)
{
    std::string typed = lower(name);
    for (const char *prefix : {"in_", "out_"}) {
        if (typed.starts_with(prefix) && typed.size() > std::string_view(prefix).size()) {
            typed = typed.substr(std::string_view(prefix).size());
        }
    }
    if (typed.empty() || typed.size() > 64) {
        return "";
    }
    // Near: a few edits for the name's length, or the typed name as a part of a known one.
    const std::size_t allowed = std::max<std::size_t>(2, typed.size() / 3);
    std::vector<std::pair<std::size_t, const std::string *>> near;
    for (const std::string &candidate : known) {
        std::string lowered = lower(candidate);
        for (const char *prefix : {"in_", "out_"}) {
            if (lowered.starts_with(prefix)) {
                lowered = lowered.substr(std::string_view(prefix).size());
            }
        }
        std::size_t d = edit_distance(typed, lowered);
        if (typed.size() >= 3 && lowered.find(typed) != std::string::npos) {
            d = std::min<std::size_t>(d, 1);
        }
        if (d <= allowed) {
            near.emplace_back(d, &candidate);
        }
    }
    if (near.empty()) {
        return "";
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string out = " (did you mean " + *near[0].second;
    if (near.size() > 1 && near[1].first == near[0].first) {
        out += " or " + *near[1].second;
    }
    return out + "?)";
}

std::optional<PortPin> parse_port_pin(std::string_view text)
{
    if (text.size() != 3 || std::toupper(static_cast<unsigned char>(text[0])) != 'P') {
        return std::nullopt;
    }
    const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    // Port E has pins 0 to 5 and port F 0 to 4 on this package.
    const char last_pin = port == 'E' ? '5' : port == 'F' ? '4' : '7';
    if (port < 'A' || port > 'F' || text[2] < '0' || text[2] > last_pin) {
        return std::nullopt;
    }
    return PortPin{port, static_cast<uint8_t>(text[2] - '0')};
}

}  // namespace machine
