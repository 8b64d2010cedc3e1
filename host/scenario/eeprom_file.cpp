#include "eeprom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "read_bounded.h"

namespace scenario {

bool load_eeprom_file(const std::string &path, std::vector<uint32_t> &words, std::string &error)
{
    words.assign(eeprom_file_words, 0xFFFF'FFFFu);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return true;
    }
    if (fd < 0) {
        error = path + ": cannot read the EEPROM file: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = path + (S_ISDIR(info.st_mode) ? ": is a directory, not an EEPROM file"
                                              : ": is not a regular file (a device or a pipe), "
                                                "not an EEPROM file");
        ::close(fd);
        return false;
    }
    constexpr std::size_t image_bytes = eeprom_file_words * 4;
    std::array<unsigned char, image_bytes + 1> bytes{};
    const long n = read_bounded(fd, bytes.data(), bytes.size());
    if (n < 0) {
        error = path + ": cannot read the EEPROM file: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const auto got = static_cast<std::size_t>(n);
    ::close(fd);
    if (got != image_bytes) {
        error = path + ": an EEPROM file holds exactly " + std::to_string(image_bytes) +
                " bytes, this one " + (got > image_bytes ? "more" : std::to_string(got));
        return false;
    }
    for (std::size_t w = 0; w < eeprom_file_words; ++w) {
        words[w] = static_cast<uint32_t>(bytes[4 * w]) | static_cast<uint32_t>(bytes[4 * w + 1]) << 8 |
                   static_cast<uint32_t>(bytes[4 * w + 2]) << 16 |
                   static_cast<uint32_t>(bytes[4 * w + 3]) << 24;
    }
    return true;
}

void write_eeprom_image(std::ostream &out, const std::vector<uint32_t> &words)
{
    for (const uint32_t word : words) {
        const char bytes[4] = {static_cast<char>(word & 0xFF), static_cast<char>((word >> 8) & 0xFF),
                               static_cast<char>((word >> 16) & 0xFF),
                               static_cast<char>((word >> 24) & 0xFF)};
        out.write(bytes, 4);
    }
}

}  // namespace scenario
