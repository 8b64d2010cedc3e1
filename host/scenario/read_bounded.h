// Reads from an open file until `size` bytes or its end, whatever it is (a pipe, a device):
// never more than the caller's buffer, so no input can make a reader take without end.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace scenario {

// The bytes read, or -1 with errno set.
inline long read_bounded(int fd, void *buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char *>(buffer) + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

}  // namespace scenario
