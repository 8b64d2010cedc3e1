// A packet of GDB's remote protocol as a client frames it.
#pragma once

#include <cstdio>
#include <string>

namespace debug_test {

// $payload#checksum, the checksum the bytes' sum modulo 256 in two hex digits.
inline std::string packet(const std::string &payload)
{
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFFu);
    return "$" + payload + tail;
}

}  // namespace debug_test
