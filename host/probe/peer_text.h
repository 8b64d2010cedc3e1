// Bytes from a peer (OpenOCD, the board's control connection, a browser) in a message: whatever
// they hold, nothing of them may drive the engineer's terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace probe {

// Printable ASCII as it is; every other byte, and the backslash, as \xNN. At most `limit` bytes of
// `text`, then "..." and the whole length.
inline std::string peer_text(std::string_view text, std::size_t limit = 80)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    if (text.size() > limit) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace probe
