// The control connection's per-run token. fluidiser-sim --control makes one at start and keeps it
// in a file only its user can read; a client's first line is "token TOKEN". Any local program,
// a web page's request among them, can reach the port, but only the user's own programs can
// read the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scenario {

// Hex digits: 128 random bits.
constexpr std::size_t control_token_length = 32;

// Throws std::system_error when the system gives no random bytes.
std::string make_control_token();
bool is_control_token(std::string_view text);

// Where fluidiser-sim --control PORT keeps its token unless told otherwise, and where its clients
// look for it: DIR/control-PORT.token, DIR being $XDG_RUNTIME_DIR/fluidiser-sim, or without
// XDG_RUNTIME_DIR ${TMPDIR:-/tmp}/fluidiser-sim-UID.
std::string control_token_dir();
std::string default_control_token_file(uint16_t port);

// Makes `dir` (mode 0700) unless it exists; false with a reason unless it is then a directory of
// the user's own that no one else can enter.
bool make_private_dir(const std::string &dir, std::string &error);

// Replaces `path` with a file of mode 0600 holding the token: never writes through a link, and
// the token is never readable by another user, not even for a moment.
bool write_control_token(const std::string &path, const std::string &token, std::string &error);
// False with a reason for a file that cannot be read or holds no token.
bool read_control_token(const std::string &path, std::string &token, std::string &error);
// Removes the file if it still holds `token`: another run may have replaced it since.
void remove_control_token(const std::string &path, const std::string &token);

}  // namespace scenario
