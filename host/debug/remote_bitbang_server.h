// OpenOCD's remote_bitbang protocol on a loopback TCP socket, one connection at a time, in
// front of a JtagTarget. Nothing blocks: the caller's loop calls poll(), and the simulation
// runs between calls.
#pragma once

#include "jtag_target.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace debug {

class RemoteBitbangServer {
public:
    // port 0 picks a free one (see port()). Throws std::system_error when it cannot listen.
    RemoteBitbangServer(JtagTarget &target, std::uint16_t port);
    ~RemoteBitbangServer();
    RemoteBitbangServer(const RemoteBitbangServer &) = delete;
    RemoteBitbangServer &operator=(const RemoteBitbangServer &) = delete;

    std::uint16_t port() const { return port_; }

    // Accepts a waiting connection, then acts on at most max_bytes of what has arrived and
    // sends the answers. Returns the number of bytes acted on.
    std::size_t poll(std::size_t max_bytes);
    // Blocks until a connection or bytes arrive, or timeout_ms passes.
    void wait(int timeout_ms) const;

    bool connected() const { return client_ >= 0; }
    bool led() const { return led_; }
    unsigned connections_dropped() const { return dropped_; }
    // Why the last connection was closed ("quit", "closed by the probe", "malformed byte 0x..").
    const std::string &last_close_reason() const { return last_close_reason_; }

private:
    void accept_client();
    bool receive(std::size_t max_bytes);
    bool act(char byte);
    bool flush();
    void close_client(std::string reason);

    JtagTarget &target_;
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::vector<char> input_;
    std::size_t input_used_ = 0;
    std::string output_;
    bool led_ = false;
    unsigned dropped_ = 0;
    std::string last_close_reason_;
};

}  // namespace debug
