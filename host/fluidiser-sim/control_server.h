// The board's control connection (fluidiser-sim --control PORT): scenario lines from another
// program, one a text line, each applied at the run's current time and answered "ok", or
// "error: " and the parser's message; or, as "at CYCLES LINE", applied when the board's DWT
// cycle counter reaches CYCLES. On loopback only, and only for a client whose first line is the
// run's token (control_token.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace scenario {

// A longer line is answered with an error and its connection closed.
constexpr std::size_t max_control_line = 256;
// Connections served at once; one more is answered with an error and closed.
constexpr std::size_t max_control_clients = 8;
// Clients that have ended their input but still have lines to be answered: they hold no slot of
// the above; one more drops the longest ended of them, with its lines.
constexpr std::size_t max_ended_control_clients = 8;
// What is read from a client ahead of the line the run is taking; more waits in the kernel, and
// the client's sends block, until the run has taken some.
constexpr std::size_t max_control_backlog = 4096;
// Timed lines waiting for their moment; one more is answered with an error.
constexpr std::size_t max_timed_lines = 256;

// A line as the connection takes it: what sets the board while it runs (input, current, probe,
// eeprom-fail, reset), without a scenario time, since it is applied at once; or "at CYCLES" and
// such a line, applied when DWT_CYCCNT reaches CYCLES (decimal or 0x hex, 32 bits).
struct ControlLine {
    std::vector<Command> commands;  // none for a blank or comment line
    bool timed = false;
    uint32_t at = 0;  // of a timed line: the DWT_CYCCNT value
};
// False with a message for a line the connection does not take.
bool parse_control_line(std::string_view line, ControlLine &parsed, std::string &error);

// The board's DWT_CYCCNT now; false while it is not counting (or the board has none).
using CycleCounter = std::function<bool(uint32_t &count)>;

// A line that an HTTP client sends, a request line or a header: a web page's request, which the
// connection ends at once.
bool looks_like_http(std::string_view line);

struct ControlOptions {
    std::string token;  // a client's first line is "token TOKEN"
    std::chrono::milliseconds token_wait{10'000};  // for that line, from its connection
    // The clients refused (HTTP, a wrong or missing token), on the server's thread.
    std::function<void(const std::string &)> log;
};

class ControlServer {
public:
    // Listens on 127.0.0.1:port (0: a free port); throws std::system_error when it cannot.
    ControlServer(uint16_t port, ControlOptions options);
    // Lines still waiting to be taken are answered "error: the run has ended"; timed lines
    // still queued are dropped.
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    uint16_t port() const;
    // On the run's thread, with the counter standing: applies the queued timed lines that are
    // due (in order of their CYCLES, ties in order of arrival), then takes the lines that came
    // since the last call, in order, each answered as it is taken. An untimed line is applied
    // ("ok"); a timed one is queued ("ok") or, its moment past, applied ("ok late N").
    // Returns the counter cycles until the next queued line is due: none while no line is
    // queued or the counter stands. A client's next line is read only once this one is answered.
    std::optional<uint32_t> apply_pending(const std::function<void(const Command &)> &apply,
                                          const CycleCounter &counter = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace scenario
