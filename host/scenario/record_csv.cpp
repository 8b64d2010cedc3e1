#include "record_csv.h"

#include <cstdio>
#include <cstring>

#include "names.h"
#include "scenario.h"

namespace scenario {

uint32_t member_value(const void *record, std::size_t offset, uint8_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(record) + offset;
    if (size == 1) {
        return *bytes;
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

namespace {

// The controller's name of what a member shows, or "": the out_t arrays by their index, the
// input levels by the pin label in their name (input_A6_EStop: IN_ESTOP_A6).
std::string controller_name(const std::string &member)
{
    for (const char *array : {"output[", "output_led[", "diag_output["}) {
        if (member.starts_with(array)) {
            const std::size_t index = std::stoul(member.substr(std::strlen(array)));
            return index < machine::outputs().size() ? machine::outputs()[index].name : "";
        }
    }
    if (member.starts_with("input_") && member.size() >= 8) {
        const std::string label = "_" + member.substr(6, 2);
        for (const machine::InputInfo &input : machine::inputs()) {
            if (std::string_view(input.name).ends_with(label)) {
                return input.name;
            }
        }
    }
    return "";
}

bool is_state(const machine::MemberInfo &member) { return member.name == "fsc_state"; }

}  // namespace

void RecordCsv::header()
{
    out_ << "time";
    for (const machine::MemberInfo &member : machine::members()) {
        const std::string name = controller_name(member.name);
        out_ << ',' << member.name << (name.empty() ? "" : ":" + name);
        if (is_state(member)) {
            out_ << ",fsc_state_name";
        }
    }
    out_ << '\n';
}

void RecordCsv::row(uint64_t cycle, const void *record)
{
    // The time column keeps the cycle's full precision: 25 ns steps, in seconds.
    const uint64_t ns = cycle * 25;
    char time[32];
    std::snprintf(time, sizeof time, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000u),
                  static_cast<unsigned long long>(ns % 1'000'000'000u));
    out_ << time;
    for (const machine::MemberInfo &member : machine::members()) {
        const uint32_t value = member_value(record, member.offset, member.size);
        out_ << ',' << value;
        if (is_state(member)) {
            const char *name = machine::state_name(value);
            out_ << ',' << (name != nullptr ? name : "");
        }
    }
    out_ << '\n';
}

}  // namespace scenario
