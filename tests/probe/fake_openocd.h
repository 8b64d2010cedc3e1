// A stand-in for OpenOCD's Tcl RPC server on loopback, serving the chip's flash (the image's
// .bin) and RAM, with a small scripted firmware that refreshes the record as the real one does
// in outline: commands taken and cleared, the state moved on, the heartbeat counted, charts
// filled.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe/image.h"

class FakeOpenOcd {
public:
    // flood: reply bytes without end, as fast as they are taken (16 MB at most, then closes);
    // trickle: a reply byte every 20 ms, never its end; raw: the bytes of set_raw_reply instead
    // of every reply.
    enum class Fault : uint8_t { none, close_mid_reply, silent, malformed, error_reply, flood, trickle, raw };

    // `bin`: the flash contents from address 0; `image`: where the firmware's variables are;
    // `port` 0: any free one.
    FakeOpenOcd(const std::string &bin, const probe::Image &image, uint16_t port = 0);
    ~FakeOpenOcd();

    uint16_t port() const { return port_; }
    void set_fault(Fault fault) { fault_ = fault; }
    void set_raw_reply(const std::string &bytes)
    {
        std::lock_guard lock(mutex_);
        raw_reply_ = bytes;
        fault_ = Fault::raw;
    }
    // The scripted firmware stops (as a halted core would, for the record).
    void set_running(bool running) { running_ = running; }

    // Memory, as the firmware and the debug port see it.
    uint32_t read(uint32_t address, unsigned bytes);
    void write(uint32_t address, unsigned bytes, uint32_t value);
    uint32_t record(const std::string &member);  // a record member by its offset in fluidiser.h
    void set_record(const std::string &member, uint32_t value);
    std::size_t writes() const { return writes_; }
    std::vector<std::string> commands();

private:
    void serve();
    void connection(int fd);
    void endless(int fd, Fault fault);
    std::string answer(const std::string &command);
    std::string memory_command(const std::string &command, bool &failed);
    void firmware();
    void refresh();
    uint32_t var(const std::string &name) const;
    uint8_t *at(uint32_t address, unsigned bytes);

    const probe::Image &image_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::recursive_mutex mutex_;
    std::vector<std::string> log_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Fault> fault_{Fault::none};
    std::atomic<bool> running_{true};
    std::atomic<std::size_t> writes_{0};
    std::string raw_reply_;
    std::vector<std::thread> connections_;
    std::thread server_;
    std::thread firmware_;
    // The scripted firmware's own state.
    uint32_t state_ = 0;
    uint32_t next_state_ = 0;
    uint32_t ticks_ = 0;
};
