// The record as the engineer reads it: the state by name, inputs with their counts and volts,
// outputs, the heartbeat, the override time left and both delays; the rest by member name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "probe/image.h"
#include "probe/target.h"

namespace probe {

enum class Highlight : uint8_t { none, ansi, mark };

// Which members hold an input's level and raw reading, found by their names in the image.
struct InputRow {
    std::string name;  // controller name, IN_...
    const Member *level = nullptr;
    const Member *reading = nullptr;  // none for the air switch, a pin level
};
std::vector<InputRow> input_rows(const Image &image);

// Converter counts to volts at the converter input (4095 counts = 3.3 V).
double counts_to_volts(uint32_t counts);

// Which members to highlight, by their index in the image's member list; empty for none.
using Changed = std::vector<bool>;

std::string render_record(const Image &image, const Snapshot &now, const Changed &changed,
                          Highlight highlight, std::optional<uint32_t> testing);

}  // namespace probe
