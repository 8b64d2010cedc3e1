// The emulated board's inputs as the dashboard's switches: scenario lines sent to fluidiser-sim's
// control connection (--control PORT), each answered "ok" once the board has it, after the run's
// token from the file fluidiser-sim keeps it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dashboard.h"
#include "errors.h"
#include "probe/image.h"

namespace probe {

class BoardControl : public BoardInputs {
public:
    // The switches are the image's inputs; the simulator takes their controller names. The
    // token is read from `token_file` (empty: where fluidiser-sim keeps it for the port) for
    // every line, so that a board started again is reached with its new token.
    BoardControl(const Image &image, uint16_t port, std::string token_file, std::chrono::milliseconds timeout);
    std::vector<std::string> names() const override;
    // Throws ProbeError: refused, timeout or closed for the connection (refused also for a token
    // that cannot be read or that the board refused), usage for a line the simulator refused
    // (its message).
    void set(const std::string &name, bool high) override;
    // One scenario line, answered "ok"; as set.
    void send(const std::string &line);
    // The line applied when the board's DWT_CYCCNT reaches `cycles` ("at CYCLES LINE"): the
    // cycles the counter had passed them by when the board took it, and applied it at once;
    // 0 when queued in time. As send, also for a board whose counter is not counting.
    std::uint32_t send_at(std::uint32_t cycles, const std::string &line);

private:
    // The board's reply to the line, but for "error: ...", which it throws as usage.
    std::string exchange(const std::string &line);
    std::string where() const;
    ProbeError malformed(const std::string &line, const std::string &reply) const;

    std::vector<std::string> names_;
    uint16_t port_;
    std::string token_file_;
    std::chrono::milliseconds timeout_;
};

}  // namespace probe
