// Members and values as the scenario format's probe line writes them, so that a line of a
// scenario can be pasted: "test_blower_mode 1", "output[5] 1", "fsc_state FSC_ESTOP".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "probe/image.h"

namespace probe {

struct Assignment {
    const Member *member = nullptr;
    uint32_t value = 0;
};

// MEMBER VALUE, or a whole probe line ("@6s probe test_estop_mode 1  # comment").
// Throws ProbeError(usage) on an unknown member or a value out of the member's range.
Assignment parse_assignment(const Image &image, const std::vector<std::string> &words);
uint32_t parse_value(const Image &image, const Member &member, std::string_view text);

// A member, or a declared array or record standing for all its scalars ("output", "eeprom").
std::vector<const Member *> expand_member(const Image &image, std::string_view name);

bool is_state_member(const Member &member);
// The value as `set` takes it: a state name for the state member, a number otherwise.
std::string format_value(const Image &image, const Member &member, uint32_t value);

}  // namespace probe
