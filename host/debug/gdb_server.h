// GDB's remote serial protocol on a loopback TCP socket, one client at a time, in front of a
// debug::Target (registers, memory, breakpoints, watchpoints) and a RunControl (running,
// stepping, and, where the machine keeps a history, running backwards). Nothing blocks: the
// caller's loop calls poll() and the simulation runs between calls.
//
// The protocol has no authentication: the server listens on 127.0.0.1 only and takes one client;
// every read is bounded, and a malformed packet is answered with '-' or an error reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "debug/target.h"

namespace debug {

// Why the machine stopped, as a stop reply names it.
struct StopEvent {
    enum class Kind : std::uint8_t {
        request,        // a halt asked for (^C), a step done, a reset
        breakpoint,
        watchpoint,
        history_begin,  // going backwards reached the first moment kept
        locked_up,      // stopped for good (a fault handler's loop): only a reset helps
    };
    Kind kind = Kind::request;
    unsigned watch_comparator = 0;  // Watchpoint::comparator of the one that matched
};

// Run control as GDB asks for it. Forwards: resume(), step(), halt(); stopped() reports the stop
// of a resume. Backwards: step_back() and continue_back() complete before returning (the
// machine replays its history), and say where they stopped.
class RunControl {
public:
    virtual ~RunControl() = default;
    virtual void resume() = 0;
    virtual StopEvent step() = 0;
    virtual void halt() = 0;
    // True once the machine is halted after resume(); `event` says why.
    virtual bool stopped(StopEvent &event) = 0;
    virtual bool reverse_supported() const = 0;
    virtual StopEvent step_back() = 0;
    virtual StopEvent continue_back() = 0;
    // Registers and memory may be written now (not while looking at the past).
    virtual bool writable() const = 0;
    // A reset of the chip, the core halted at the reset vector.
    virtual void reset() = 0;
    // A line on what the history holds, for `monitor history` (empty: none kept).
    virtual std::string history() const { return ""; }
};

class GdbServer {
public:
    static constexpr std::size_t packet_size = 4096;  // the largest packet taken, as qSupported says
    static constexpr unsigned max_breakpoints = 64;
    static constexpr unsigned max_watchpoints = 4;  // the DWT's comparators

    // port 0 picks a free one (see port()). Throws std::system_error when it cannot listen.
    GdbServer(Target &target, RunControl &control, std::uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    std::uint16_t port() const { return port_; }

    // Accepts a waiting client, acts on what has arrived (at most max_bytes), reports a stop of
    // a resume, and sends the answers.
    void poll(std::size_t max_bytes);
    // Blocks until a client or bytes arrive, or timeout_ms passes.
    void wait(int timeout_ms) const;

    bool connected() const { return client_ >= 0; }
    // The machine should run: a client asked to continue and it has not stopped since.
    bool running() const { return running_; }
    unsigned clients_dropped() const { return dropped_; }
    const std::string &last_close_reason() const { return last_close_reason_; }
    // Packets refused for a bad checksum or a bad frame since the start.
    unsigned bad_packets() const { return bad_packets_; }

private:
    void accept_client();
    void receive(std::size_t max_bytes);
    void take(char byte);
    void handle(const std::string &packet);
    std::string answer(const std::string &packet);
    void send_packet(const std::string &payload);
    void flush();
    void close_client(std::string reason);
    void update_target_breakpoints();
    void update_target_watchpoints();
    std::string stop_reply(const StopEvent &event) const;

    std::string read_registers();
    bool write_registers(const std::string &hex);
    bool read_register(unsigned number, std::string &hex);
    bool write_register(unsigned number, const std::string &hex);
    std::string read_memory(std::uint32_t address, std::uint32_t length);
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    std::string breakpoint_packet(const std::string &packet);
    std::string monitor(const std::string &command);
    std::string features(const std::string &annex, const std::string &range);

    Target &target_;
    RunControl &control_;
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::string output_;
    std::string last_reply_;  // for a '-' from the client

    enum class Frame : std::uint8_t { idle, body, checksum_high, checksum_low };
    Frame frame_ = Frame::idle;
    std::string body_;
    bool body_too_long_ = false;
    unsigned char sum_ = 0;
    unsigned received_sum_ = 0;

    bool running_ = false;
    StopEvent last_stop_;
    std::vector<std::uint32_t> breakpoints_;
    struct Watch {
        std::uint32_t address;
        std::uint32_t length;
        WatchAccess access;
    };
    std::vector<Watch> watches_;
    unsigned dropped_ = 0;
    unsigned bad_packets_ = 0;
    std::string last_close_reason_;
};

}  // namespace debug
