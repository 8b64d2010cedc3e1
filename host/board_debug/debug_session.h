// A debugger's connection to the emulated board: the remote_bitbang server in front of the
// board, and the run of the simulated chip paced to the wall clock between its requests.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>

#include "board_target.h"
#include "wall_pace.h"
#include "jtag_target.h"
#include "remote_bitbang_server.h"

namespace board_debug {

class DebugSession {
public:
    // The speeds a session takes. Below them a millisecond of simulated time (a control line's
    // step) takes more than a wall second; above them the emulated core cannot keep up anyway.
    static constexpr double min_speed = 0.001;
    static constexpr double max_speed = 1000;

    // speed: simulated time per wall-clock time (1: real time), min_speed to max_speed (else
    // std::invalid_argument). fast_forward: the run's choice of the exact fast-forward, kept
    // while the debugger works. Listening starts at attach().
    DebugSession(std::uint16_t port, double speed, bool fast_forward);
    ~DebugSession();

    // Serves the board whose processor is `core` on 127.0.0.1; throws std::system_error when
    // the port cannot be had. The port is then port().
    void attach(image_core::ImageCore &core);
    std::uint16_t port() const;

    // Runs the simulated chip to `cycle`, serving the debugger between slices of at most a
    // millisecond. While the core is halted the whole chip's clock stands. Returns early when
    // *stop is set, when a slice was ended early by sim::end_run() (the run's own reason: a
    // wait met), or the chip faulted or the core stopped for good with no debugger connected
    // (while one is, the board waits for it to reset the chip).
    void run_until(std::uint64_t cycle, const volatile std::sig_atomic_t *stop);
    // The board's DWT_CYCCNT now; false while it is not counting or before attach().
    bool cycle_count(std::uint32_t &count);
    // OpenOCD ended its connection with quit (rather than dropping it).
    bool debugger_quit() const { return quit_; }

private:
    void serve();
    void note_state();

    std::uint16_t requested_port_;
    WallPace pace_;
    bool fast_forward_;
    std::unique_ptr<BoardTarget> target_;
    std::unique_ptr<debug::JtagTarget> jtag_;
    std::unique_ptr<debug::RemoteBitbangServer> server_;
    bool quit_ = false;
    bool was_halted_ = false;
};

}  // namespace board_debug
