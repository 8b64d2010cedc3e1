// Reading a scenario file with a bound, and printing its errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "read_bounded.h"
#include "scenario.h"

namespace scenario {

bool read_scenario_file(const std::string &path, std::string &text, std::string &error)
{
    // Opened without blocking, so that a FIFO with no writer is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? "is a directory, not a scenario file"
                                      : "is not a regular file (a device or a pipe), not a scenario file";
        ::close(fd);
        return false;
    }
    // One byte more than the limit tells a file that grew past it while being read.
    text.assign(max_scenario_bytes + 1, '\0');
    const long n = read_bounded(fd, text.data(), text.size());
    if (n < 0) {
        error = "cannot read: " + std::string(std::strerror(errno));
        ::close(fd);
        return false;
    }
    const auto got = static_cast<std::size_t>(n);
    ::close(fd);
    if (got > max_scenario_bytes) {
        error = "is larger than the " + std::to_string(max_scenario_bytes / 1024) +
                " KiB a scenario may have";
        return false;
    }
    text.resize(got);
    return true;
}

void print_errors(std::ostream &out, const std::vector<ParseError> &errors)
{
    for (std::size_t i = 0; i < errors.size() && i < max_printed_errors; ++i) {
        out << errors[i].file << ':' << errors[i].line << ": " << errors[i].message << '\n';
    }
    if (errors.size() > max_printed_errors) {
        out << "... and " << errors.size() - max_printed_errors << " more errors\n";
    }
}

}  // namespace scenario
