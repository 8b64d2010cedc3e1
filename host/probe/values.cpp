#include "values.h"

#include <cctype>

#include "errors.h"
#include "scenario.h"

namespace probe {
namespace {

using machine::lower;

std::vector<std::string> words_of(const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    for (const std::string &arg : args) {
        std::size_t i = 0;
        while (i < arg.size()) {
            while (i < arg.size() && std::isspace(static_cast<unsigned char>(arg[i]))) {
                ++i;
            }
            const std::size_t start = i;
            while (i < arg.size() && !std::isspace(static_cast<unsigned char>(arg[i]))) {
                ++i;
            }
            if (i > start) {
                words.push_back(arg.substr(start, i - start));
            }
        }
    }
    return words;
}

}  // namespace

bool is_state_member(const Member &member) { return member.name == "fsc_state"; }

uint32_t parse_value(const Image &image, const Member &member, std::string_view text)
{
    for (const Enumerator &state : image.states()) {
        if (lower(state.name) == lower(text)) {
            return static_cast<uint32_t>(state.value);
        }
    }
    const uint64_t limit = member.size >= 4 ? 0xFFFF'FFFFu : (uint64_t{1} << (8 * member.size)) - 1;
    uint32_t value = 0;
    std::string error;
    if (!scenario::parse_number(text, limit, value, error)) {
        if (lower(text.substr(0, 4)) == "fsc_") {
            error = "unknown state '" + std::string(text) + "'";
        }
        throw ProbeError(Failure::usage, member.name + ": " + error);
    }
    return value;
}

Assignment parse_assignment(const Image &image, const std::vector<std::string> &args)
{
    std::vector<std::string> words = words_of(args);
    // What a scenario line may carry around the member and value: a time, the verb, a comment.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].starts_with('#')) {
            words.resize(i);
            break;
        }
    }
    if (!words.empty() && (words[0].starts_with('@') || words[0].starts_with('+'))) {
        words.erase(words.begin());
    }
    if (!words.empty() && lower(words[0]) == "probe") {
        words.erase(words.begin());
    }
    if (words.size() != 2) {
        throw ProbeError(Failure::usage, "set takes MEMBER VALUE (or a scenario's probe line)");
    }
    const Member *m = image.find_member(words[0]);
    if (m == nullptr) {
        throw ProbeError(Failure::usage, "unknown member '" + words[0] + "' of the record");
    }
    return Assignment{m, parse_value(image, *m, words[1])};
}

std::vector<const Member *> expand_member(const Image &image, std::string_view name)
{
    if (const Member *m = image.find_member(name)) {
        return {m};
    }
    std::vector<const Member *> list;
    for (const Member &m : image.members) {
        if (lower(m.top) == lower(name)) {
            list.push_back(&m);
        }
    }
    if (list.empty()) {
        throw ProbeError(Failure::usage, "unknown member '" + std::string(name) + "' of the record");
    }
    return list;
}

std::string format_value(const Image &image, const Member &member, uint32_t value)
{
    if (is_state_member(member)) {
        if (auto name = image.state_name(value)) {
            return *name;
        }
    }
    if (member.is_signed) {
        const int64_t v = member.size == 1   ? static_cast<int8_t>(value)
                          : member.size == 2 ? static_cast<int16_t>(value)
                                             : static_cast<int32_t>(value);
        return std::to_string(v);
    }
    return std::to_string(value);
}

}  // namespace probe
