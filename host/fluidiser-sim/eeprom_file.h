// The EEPROM's contents in a file: 2048 bytes, word 0 first, each word little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scenario {

constexpr std::size_t eeprom_file_words = 512;

// An absent file reads as an erased EEPROM (every bit set). False with a message for a file
// that exists but cannot be read or has the wrong size.
bool load_eeprom_file(const std::string &path, std::vector<uint32_t> &words, std::string &error);
bool save_eeprom_file(const std::string &path, const std::vector<uint32_t> &words,
                      std::string &error);

}  // namespace scenario
