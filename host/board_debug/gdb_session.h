// GDB's connection to the emulated board: the remote protocol server in front of the board, the
// paced run between its requests, and the machine's history for running backwards.
//
// The history: snapshots of the whole machine (the core with its FP registers and exception
// nesting, SRAM, flash when a debugger changed it, the simulated chip, the board's inputs, the
// clock) at a fixed interval of simulated time and wherever something from outside the core
// changed the machine (a scenario line, a debugger's write). Between two snapshots the machine
// runs on its own, and the core with interrupts taken only at block boundaries
// (emu::CortexM4::set_interrupts_at_block_starts) goes the same way whether or not a debugger
// stops it: a replay from a snapshot reaches every later moment exactly as it was. A replay
// tells the scenario's listeners nothing (sim::mute_listeners): the timeline, the VCD, the
// record and the rules stay those of the forward run.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_target.h"
#include "wall_pace.h"
#include "gdb_server.h"

namespace board_debug {

class GdbSession final : public debug::RunControl {
public:
    // speed as DebugSession's. snapshot_interval and history in cycles of the 40 MHz clock: the
    // oldest snapshots go once the history spans more than `history`.
    GdbSession(std::uint16_t port, double speed, bool fast_forward, std::uint64_t snapshot_interval,
               std::uint64_t history);
    ~GdbSession() override;

    // Serves the board whose processor is `core` on 127.0.0.1; throws std::system_error when
    // the port cannot be had.
    void attach(image_core::ImageCore &core);
    std::uint16_t port() const;

    // As DebugSession::run_until.
    void run_until(std::uint64_t cycle, const volatile std::sig_atomic_t *stop);
    // Halts the core where it is (a rule broke), the run waiting for GDB.
    void stop_here();

    // The history kept: snapshots, their bytes, the first moment (cycle) it reaches back to.
    std::size_t snapshot_count() const { return history_.size(); }
    std::size_t history_bytes() const;
    std::uint64_t history_begin() const;
    bool in_past() const { return frontier_ != nullptr; }

    void resume() override;
    debug::StopEvent step() override;
    void halt() override;
    bool stopped(debug::StopEvent &event) override;
    bool reverse_supported() const override { return true; }
    debug::StopEvent step_back() override;
    debug::StopEvent continue_back() override;
    bool writable() const override { return !in_past(); }
    void reset() override;
    std::string history() const override;

    struct Saved;

private:
    class Recording;
    void serve();
    void note_state();
    std::shared_ptr<Saved> capture();
    void restore(const Saved &saved);
    void take_snapshot();
    void snapshot_if_due();
    void snapshot_if_changed_from_outside();
    void leave_past();
    std::size_t window_of(std::uint64_t cycle, bool strictly_before) const;
    std::uint64_t margin() const;
    bool block_run_to(std::uint64_t cycle);
    bool replay_forward(std::uint64_t limit, debug::StopEvent &event);
    debug::StopEvent stop_event();
    bool at_breakpoint() const;
    void step_past_breakpoint();
    void replay_step();

    std::uint16_t requested_port_;
    WallPace pace_;
    bool fast_forward_;
    std::uint64_t interval_;
    std::uint64_t history_span_;
    image_core::ImageCore *core_ = nullptr;
    std::unique_ptr<BoardTarget> board_;
    std::unique_ptr<Recording> target_;
    std::unique_ptr<debug::GdbServer> server_;
    std::deque<std::shared_ptr<Saved>> history_;
    std::shared_ptr<Saved> frontier_;  // the live moment, while looking at the past
    std::shared_ptr<const std::vector<std::uint8_t>> flash_;  // as the snapshots since hold it
    std::unique_ptr<Saved> outside_;  // the chip and board as the last return to the run left them
    bool dirty_ = false;              // a debugger's write since the last snapshot
    bool replay_running_ = false;     // resumed while in the past
    debug::StopEvent replay_stop_;    // where that replay stopped
    bool was_halted_ = false;
    std::vector<std::uint32_t> breakpoints_;
};

}  // namespace board_debug
