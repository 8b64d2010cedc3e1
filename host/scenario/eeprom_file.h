// The EEPROM's contents in a file: 2048 bytes, word 0 first, each word little-endian.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace scenario {

constexpr std::size_t eeprom_file_words = 512;

// An absent file reads as an erased EEPROM (every bit set). False with a message for a
// directory, a device, a file that cannot be read or one of the wrong size; at most one byte more
// than a whole image is read.
bool load_eeprom_file(const std::string &path, std::vector<uint32_t> &words, std::string &error);
void write_eeprom_image(std::ostream &out, const std::vector<uint32_t> &words);

}  // namespace scenario
