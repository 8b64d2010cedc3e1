// A linked image for the emulated core, read from its ELF file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// A file that is not a 32-bit little-endian ARM executable, or cannot be read.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t address = 0;
    uint32_t memory_size = 0;     // bytes past bytes.size() are zero (.bss)
    std::vector<uint8_t> bytes;   // the file's content
};

struct Symbol {
    uint32_t address = 0;   // functions with the Thumb bit cleared
    uint32_t size = 0;
    bool function = false;
};

struct Image {
    std::vector<Segment> segments;   // PT_LOAD segments, at their physical (load) addresses
    std::map<std::string, Symbol, std::less<>> symbols;
    uint32_t entry = 0;

    std::optional<Symbol> find(std::string_view name) const;
    // The symbol's address; throws ImageError naming it when the image has none.
    uint32_t address_of(std::string_view name) const;
};

Image load_image(const std::string &path);

}  // namespace emu
