// The board's control connection (fluidiser-sim --control PORT): scenario lines from another
// program, one a text line, each applied at the run's current time and answered "ok", or
// "error: " and the parser's message. On loopback only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace scenario {

// A longer line is answered with an error and its connection closed.
constexpr std::size_t max_control_line = 256;
// Connections served at once; one more is answered with an error and closed.
constexpr std::size_t max_control_clients = 8;

// A line as the connection takes it: what sets the board while it runs (input, current, probe,
// eeprom-fail, reset), without a time, since it is applied at once. False with a message
// otherwise. A blank or comment line gives no command.
bool parse_control_line(std::string_view line, std::vector<Command> &commands, std::string &error);

class ControlServer {
public:
    // Listens on 127.0.0.1:port (0: a free port); throws std::system_error when it cannot.
    explicit ControlServer(uint16_t port);
    // Lines still waiting are answered "error: the run has ended".
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    uint16_t port() const;
    // On the run's thread: applies the lines taken since the last call, in order, and has each
    // answered "ok". A client sends its next line's reply only after this one's.
    void apply_pending(const std::function<void(const Command &)> &apply);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace scenario
