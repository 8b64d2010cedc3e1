#include "eeprom_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace scenario {

bool load_eeprom_file(const std::string &path, std::vector<uint32_t> &words, std::string &error)
{
    words.assign(eeprom_file_words, 0xFFFF'FFFFu);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        error = path + ": cannot read the EEPROM file";
        return false;
    }
    if (bytes.size() != eeprom_file_words * 4) {
        error = path + ": an EEPROM file holds exactly " + std::to_string(eeprom_file_words * 4) +
                " bytes, this one " + std::to_string(bytes.size());
        return false;
    }
    for (std::size_t w = 0; w < eeprom_file_words; ++w) {
        words[w] = static_cast<uint32_t>(bytes[4 * w]) | static_cast<uint32_t>(bytes[4 * w + 1]) << 8 |
                   static_cast<uint32_t>(bytes[4 * w + 2]) << 16 |
                   static_cast<uint32_t>(bytes[4 * w + 3]) << 24;
    }
    return true;
}

bool save_eeprom_file(const std::string &path, const std::vector<uint32_t> &words,
                      std::string &error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const uint32_t word : words) {
        const char bytes[4] = {static_cast<char>(word & 0xFF), static_cast<char>((word >> 8) & 0xFF),
                               static_cast<char>((word >> 16) & 0xFF),
                               static_cast<char>((word >> 24) & 0xFF)};
        out.write(bytes, 4);
    }
    out.close();
    if (!out) {
        error = path + ": cannot write the EEPROM file";
        return false;
    }
    return true;
}

}  // namespace scenario
