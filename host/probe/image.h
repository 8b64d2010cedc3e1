// What the tool knows of the firmware, all of it read from the image's ELF and DWARF: the
// record's layout, the enumerations behind its values, the variables it watches, and the bytes
// that belong in flash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace probe {

// One scalar of the record: arrays and nested records unrolled, named as a scenario writes
// them ("output[5]", "eeprom_new.hyd_delay").
struct Member {
    std::string name;
    std::string top;  // the declared member it belongs to: "output", "eeprom_new"
    uint32_t offset = 0;
    uint8_t size = 0;  // bytes
    bool is_signed = false;
};

struct Enumerator {
    std::string name;
    int64_t value = 0;
};

// A variable with a static address; arrays of scalars have count > 1.
struct Variable {
    uint32_t address = 0;
    uint32_t size = 0;          // bytes in all
    uint32_t element_size = 0;  // bytes of one element (the whole size for a scalar)
    uint32_t count = 1;
};

struct FlashBlock {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct Section {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;
};

struct Image {
    std::string path;
    Variable record;              // app_state
    std::vector<Member> members;  // in declaration order
    std::map<std::string, Variable> variables;
    std::map<std::string, std::vector<Enumerator>> enumerations;
    std::vector<FlashBlock> flash;  // what the loader programs, by load address
    std::vector<Section> sections;

    const Member *find_member(std::string_view name) const;  // case-insensitive
    const Variable *find_variable(const std::string &name) const;
    const std::vector<Enumerator> *enumeration(const std::string &name) const;
    // The state names: the enumeration behind fsc_state.
    const std::vector<Enumerator> &states() const;
    std::optional<std::string> state_name(uint32_t value) const;
    // Output channel names: the controller's, OUT_OCD (the HAL's) for the channel it leaves out.
    std::string output_name(uint32_t channel) const;
    std::string section_of(uint32_t address) const;
};

// Throws ProbeError(image) when the file cannot be read or lacks the record or its states.
Image load_image(const std::string &path);

}  // namespace probe
