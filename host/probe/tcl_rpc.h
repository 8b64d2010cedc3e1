// OpenOCD's Tcl RPC server: a command and its reply each end with the byte 0x1a.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

class TclRpc {
public:
    // Connects within `timeout`, which also bounds every reply.
    TclRpc(const std::string &host, uint16_t port, std::chrono::milliseconds timeout);
    ~TclRpc();
    TclRpc(const TclRpc &) = delete;
    TclRpc &operator=(const TclRpc &) = delete;

    // Runs a Tcl command; OpenOCD's error result is thrown as target_error.
    std::string eval(std::string_view command);
    // Reads while the core runs; width 8, 16 or 32 bits.
    std::vector<uint32_t> read_memory(uint32_t address, unsigned width, std::size_t count);
    void write_memory(uint32_t address, unsigned width, const std::vector<uint32_t> &values);

    const std::string &where() const { return where_; }

private:
    std::string exchange(const std::string &request);
    std::string exchange_once(const std::string &request);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string where_;    // "host:port", for messages
    std::string pending_;  // bytes received after the last reply's terminator
};

}  // namespace probe
