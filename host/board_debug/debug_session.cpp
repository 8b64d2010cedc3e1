#include "debug_session.h"

#include <cstdio>
#include <stdexcept>

#include "sim.h"

namespace board_debug {

namespace {

constexpr std::uint64_t slice_cycles = sim::cycles_per_ms;
constexpr std::size_t bytes_per_poll = 64 * 1024;
constexpr double cycles_per_second = 1000.0 * static_cast<double>(sim::cycles_per_ms);

}  // namespace

DebugSession::DebugSession(std::uint16_t port, double speed, bool fast_forward)
    : requested_port_(port), pace_(speed), fast_forward_(fast_forward)
{
    if (!(speed >= min_speed && speed <= max_speed)) {
        throw std::invalid_argument("debug session speed out of range");
    }
}

DebugSession::~DebugSession() = default;

void DebugSession::attach(image_core::ImageCore &core)
{
    target_ = std::make_unique<BoardTarget>(core, fast_forward_);
    jtag_ = std::make_unique<debug::JtagTarget>(*target_);
    server_ = std::make_unique<debug::RemoteBitbangServer>(*jtag_, requested_port_);
}

std::uint16_t DebugSession::port() const
{
    return server_ ? server_->port() : 0;
}

bool DebugSession::cycle_count(std::uint32_t &count)
{
    count = 0;
    return jtag_ && jtag_->core_debug().cycle_count(count);
}

static const char *reason_text(debug::HaltReason reason)
{
    switch (reason) {
    case debug::HaltReason::request: return "debug request";
    case debug::HaltReason::breakpoint: return "breakpoint";
    case debug::HaltReason::watchpoint: return "watchpoint";
    case debug::HaltReason::vector_catch: return "vector catch";
    case debug::HaltReason::external: return "external";
    }
    return "";
}

// Each change between running and halted, with the simulated time, on a line of its own:
// where the clock stood still and for what, as a test or a person reads it.
void DebugSession::note_state()
{
    const bool halted = target_->halted();
    if (halted == was_halted_) {
        return;
    }
    was_halted_ = halted;
    const double seconds = static_cast<double>(sim::now()) / cycles_per_second;
    if (halted) {
        const debug::HaltReason reason = target_->halt_reason();
        const bool reset = reason == debug::HaltReason::vector_catch && target_->halted_at_reset_vector();
        std::printf("jtag: halted at %.6fs (%s)\n", seconds, reset ? "reset" : reason_text(reason));
    } else {
        std::printf("jtag: running at %.6fs\n", seconds);
    }
    std::fflush(stdout);
}

void DebugSession::serve()
{
    const unsigned dropped = server_->connections_dropped();
    server_->poll(bytes_per_poll);
    note_state();
    if (server_->connections_dropped() != dropped && server_->last_close_reason() == "quit") {
        quit_ = true;
    }
}

void DebugSession::run_until(std::uint64_t cycle, const volatile std::sig_atomic_t *stop)
{
    while (sim::now() < cycle && (stop == nullptr || *stop == 0)) {
        serve();
        if (sim::faulted() || sim::firmware_halted()) {
            // Locked up or stopped in a fault handler: while a debugger is connected the board
            // waits for it (a reset, typically), the clock standing; otherwise the run ends.
            if (!server_->connected()) {
                return;
            }
            server_->wait(5);
            continue;
        }
        if (target_->halted()) {
            pace_.restart();  // the clock stands: pacing starts afresh on resume
            server_->wait(5);
            continue;
        }
        const WallPace::Slice slice = pace_.run_slice(cycle, slice_cycles, [this] { return target_->halted(); });
        if (slice == WallPace::Slice::ahead) {
            server_->wait(1);
            continue;
        }
        note_state();
        if (slice == WallPace::Slice::ended_early) {
            return;  // a wait met: its caller goes on
        }
    }
}

}  // namespace board_debug
