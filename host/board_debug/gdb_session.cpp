#include "gdb_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "chip.h"
#include "sim.h"

namespace board_debug {

namespace {

constexpr std::uint64_t slice_cycles = sim::cycles_per_ms;
constexpr std::size_t bytes_per_poll = 64 * 1024;
constexpr double cycles_per_second = 1000.0 * static_cast<double>(sim::cycles_per_ms);

// The chip, the board and the clock as bytes, to see whether anything but the core changed them.
std::vector<unsigned char> outside_bytes()
{
    std::vector<unsigned char> bytes(sizeof sim::detail::chip + sizeof sim::detail::board + 8);
    std::memcpy(bytes.data(), &sim::detail::chip, sizeof sim::detail::chip);
    std::memcpy(bytes.data() + sizeof sim::detail::chip, &sim::detail::board, sizeof sim::detail::board);
    const std::uint64_t now = sim::now();
    std::memcpy(bytes.data() + sizeof sim::detail::chip + sizeof sim::detail::board, &now, 8);
    return bytes;
}

emu::WatchRange watch_range(const debug::Watchpoint &w)
{
    const std::uint32_t size = w.ignored_low_bits >= 32 ? 0xFFFF'FFFFu : 1u << w.ignored_low_bits;
    return {w.address, size, w.access != debug::WatchAccess::write, w.access != debug::WatchAccess::read};
}

// A replay says nothing to the scenario's listeners, whatever way it ends.
class Muted {
public:
    Muted() { sim::mute_listeners(true); }
    ~Muted() { sim::mute_listeners(false); }
    Muted(const Muted &) = delete;
    Muted &operator=(const Muted &) = delete;
};

}  // namespace

struct GdbSession::Saved {
    std::uint64_t cycle = 0;
    emu::Snapshot core;
    sim::detail::Chip chip{};
    sim::detail::Board board{};
    sim::detail::Run run{};
    std::shared_ptr<const std::vector<std::uint8_t>> flash;
    std::vector<unsigned char> outside;  // only in outside_: outside_bytes()
};

// The board as the server reaches it, noting the debugger's writes (after which the machine no
// longer follows from the last snapshot) and the breakpoints and watchpoints it sets.
class GdbSession::Recording final : public debug::Target {
public:
    Recording(BoardTarget &board, GdbSession &session) : board_(board), session_(session) {}
    bool read(std::uint32_t address, unsigned size, std::uint32_t &value) override
    {
        return board_.read(address, size, value);
    }
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override
    {
        session_.dirty_ = true;
        return board_.write(address, size, value);
    }
    void halt() override { board_.halt(); }
    void resume() override { board_.resume(); }
    void step() override { board_.step(); }
    bool halted() override { return board_.halted(); }
    debug::HaltReason halt_reason() override { return board_.halt_reason(); }
    unsigned matched_watchpoint() override { return board_.matched_watchpoint(); }
    bool sleeping() override { return false; }
    bool locked_up() override { return board_.locked_up(); }
    std::uint32_t core_register(unsigned regsel) override { return board_.core_register(regsel); }
    void set_core_register(unsigned regsel, std::uint32_t value) override
    {
        session_.dirty_ = true;
        board_.set_core_register(regsel, value);
    }
    void reset(bool halt_at_reset_vector) override { board_.reset(halt_at_reset_vector); }
    void mask_interrupts(bool masked) override { board_.mask_interrupts(masked); }
    void set_vector_catch(std::uint32_t bits) override { board_.set_vector_catch(bits); }
    void set_breakpoints(const std::uint32_t *addresses, unsigned count) override
    {
        session_.breakpoints_.assign(addresses, addresses + count);
        board_.set_breakpoints(addresses, count);
    }
    void set_watchpoints(const debug::Watchpoint *watchpoints, unsigned count) override
    {
        watches.clear();
        for (unsigned i = 0; i < count; ++i) {
            watches.push_back(watch_range(watchpoints[i]));
        }
        board_.set_watchpoints(watchpoints, count);
    }
    std::uint64_t cycles() override { return board_.cycles(); }

    std::vector<emu::WatchRange> watches;  // in the comparators' order

private:
    BoardTarget &board_;
    GdbSession &session_;
};

GdbSession::GdbSession(std::uint16_t port, double speed, bool fast_forward, std::uint64_t snapshot_interval,
                       std::uint64_t history)
    : requested_port_(port), pace_(speed), fast_forward_(fast_forward), interval_(snapshot_interval),
      history_span_(history)
{
    if (!(speed >= 0.001 && speed <= 1000)) {
        throw std::invalid_argument("gdb session speed out of range");
    }
    if (snapshot_interval == 0) {
        throw std::invalid_argument("gdb session snapshot interval zero");
    }
}

GdbSession::~GdbSession() = default;

void GdbSession::attach(image_core::ImageCore &core)
{
    core_ = &core;
    board_ = std::make_unique<BoardTarget>(core, fast_forward_);
    target_ = std::make_unique<Recording>(*board_, *this);
    core.core().set_interrupts_at_block_starts(true);
    server_ = std::make_unique<debug::GdbServer>(*target_, *this, requested_port_);
}

std::uint16_t GdbSession::port() const
{
    return server_ ? server_->port() : 0;
}

std::size_t GdbSession::history_bytes() const
{
    std::size_t bytes = 0;
    for (const auto &saved : history_) {
        bytes += sizeof(Saved) + saved->core.sram.size() + saved->core.registers.size() * 4 +
                 saved->core.active.size() * 8;
    }
    if (flash_) {
        bytes += flash_->size();
    }
    return bytes;
}

std::uint64_t GdbSession::history_begin() const
{
    return history_.empty() ? sim::now() : history_.front()->cycle;
}

// ---- the whole machine, saved and put back ----

std::shared_ptr<GdbSession::Saved> GdbSession::capture()
{
    auto saved = std::make_shared<Saved>();
    saved->cycle = sim::now();
    saved->core = core_->core().save();
    saved->chip = sim::detail::chip;
    saved->board = sim::detail::board;
    saved->run = sim::detail::run;
    saved->flash = flash_;
    return saved;
}

void GdbSession::restore(const Saved &saved)
{
    core_->core().restore(saved.core);
    if (saved.flash != flash_ && saved.flash) {
        std::memcpy(core_->core().flash(), saved.flash->data(), emu::flash_size);
        core_->core().flash_changed(emu::flash_base, emu::flash_size);
        flash_ = saved.flash;
    }
    sim::detail::chip = saved.chip;
    sim::detail::board = saved.board;
    sim::detail::run = saved.run;
    core_->restored();
    sim::set_fast_forward(fast_forward_);  // no pass remembered from another moment
    core_->take_debug_stop();
}

void GdbSession::take_snapshot()
{
    const std::uint8_t *flash = core_->core().flash();
    if (!flash_ || std::memcmp(flash_->data(), flash, emu::flash_size) != 0) {
        flash_ = std::make_shared<const std::vector<std::uint8_t>>(flash, flash + emu::flash_size);
    }
    dirty_ = false;
    history_.push_back(capture());
    while (history_.size() > 1 && history_.back()->cycle - history_[1]->cycle >= history_span_) {
        history_.pop_front();
    }
}

void GdbSession::snapshot_if_due()
{
    if (dirty_ || history_.empty() || sim::now() - history_.back()->cycle >= interval_) {
        take_snapshot();
    }
}

// The run's own steps apply the scenario's lines between calls of run_until: whatever they
// changed, the history cannot replay, so a snapshot keeps it.
void GdbSession::snapshot_if_changed_from_outside()
{
    if (!outside_ || outside_->outside != outside_bytes() || history_.empty()) {
        take_snapshot();
    }
}

// The last snapshot at or before `cycle` (strictly before, if asked); size() when none.
std::size_t GdbSession::window_of(std::uint64_t cycle, bool strictly_before) const
{
    for (std::size_t i = history_.size(); i-- > 0;) {
        const std::uint64_t at = history_[i]->cycle;
        if (strictly_before ? at < cycle : at <= cycle) {
            return i;
        }
    }
    return history_.size();
}

// A run to a cycle ends at the first block boundary at or past it: this far before a moment,
// a run never passes it.
std::uint64_t GdbSession::margin() const
{
    const std::uint64_t block = core_->core().counters().longest_block_cycles;
    return 3 * (2 * block + 64) + 4096;
}

bool GdbSession::at_breakpoint() const
{
    const std::uint32_t pc = core_->core().reg(emu::Reg::pc) & ~1u;
    return std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
}

// One instruction of a replay, as the debugger's step makes it: the fast-forward forgets its
// pass first, so that no skip spans the step.
void GdbSession::replay_step()
{
    sim::set_fast_forward(fast_forward_);
    core_->step_one();
}

void GdbSession::step_past_breakpoint()
{
    core_->core().set_breakpoints({});
    replay_step();
    core_->core().set_breakpoints(breakpoints_);
}

// Runs the replay to `cycle` (or a fault), stepping past the breakpoints on the way.
bool GdbSession::block_run_to(std::uint64_t cycle)
{
    while (sim::now() < cycle) {
        if (sim::faulted() || sim::firmware_halted()) {
            return false;
        }
        sim::run_until(cycle);
        const auto stop = core_->take_debug_stop();
        if (stop == image_core::ImageCore::DebugStop::breakpoint && sim::now() < cycle) {
            step_past_breakpoint();
            core_->take_debug_stop();
        }
    }
    return true;
}

void GdbSession::leave_past()
{
    if (frontier_) {
        restore(*frontier_);
        frontier_.reset();
    }
    replay_running_ = false;
}

// ---- running backwards ----

debug::StopEvent GdbSession::step_back()
{
    const std::uint64_t present = sim::now();
    const std::size_t window = window_of(present, true);
    if (window == history_.size()) {
        return {debug::StopEvent::Kind::history_begin};
    }
    if (!frontier_) {
        frontier_ = capture();
    }
    const Muted muted;
    restore(*history_[window]);
    core_->core().set_breakpoints({});
    core_->set_watchpoints({});
    if (sim::now() + margin() < present) {
        block_run_to(present - margin());
        if (sim::now() >= present) {
            restore(*history_[window]);  // the margin was short: step all the way
        }
    }
    std::shared_ptr<Saved> before = capture();
    while (!sim::faulted() && !sim::firmware_halted()) {
        replay_step();
        if (sim::now() >= present) {
            break;
        }
        before = capture();
    }
    restore(*before);
    core_->core().set_breakpoints(breakpoints_);
    core_->set_watchpoints(target_->watches);
    return {};
}

debug::StopEvent GdbSession::continue_back()
{
    const std::uint64_t present = sim::now();
    std::size_t window = window_of(present, true);
    if (window == history_.size()) {
        return {debug::StopEvent::Kind::history_begin};
    }
    if (!frontier_) {
        frontier_ = capture();
    }
    const Muted muted;
    using Stop = image_core::ImageCore::DebugStop;
    std::uint64_t end = present;
    for (;;) {
        struct Hit {
            std::uint64_t cycle;
            bool watch;
            std::size_t index;
        };
        std::vector<Hit> hits;
        restore(*history_[window]);
        while (sim::now() < end && !sim::faulted() && !sim::firmware_halted()) {
            sim::run_until(end);
            const Stop stop = core_->take_debug_stop();
            if (stop == Stop::breakpoint && sim::now() < end) {
                hits.push_back({sim::now(), false, 0});
                step_past_breakpoint();
                if (core_->take_debug_stop() == Stop::watchpoint) {
                    hits.push_back({sim::now(), true, core_->matched_watchpoint()});
                }
            } else if (stop == Stop::watchpoint) {
                hits.push_back({sim::now(), true, core_->matched_watchpoint()});
            }
        }
        // The latest hit before the present: a breakpoint's stop is where it was; a watched
        // access is found by stepping the stretch before its stop, and the machine stops right
        // after the instruction that made it (GDB then steps back over that instruction).
        for (std::size_t h = hits.size(); h-- > 0;) {
            const Hit hit = hits[h];
            restore(*history_[window]);
            if (!hit.watch) {
                core_->set_watchpoints({});
                while (sim::now() < hit.cycle) {
                    sim::run_until(hit.cycle + 1);
                    if (core_->take_debug_stop() == Stop::breakpoint && sim::now() < hit.cycle) {
                        step_past_breakpoint();
                    }
                }
                core_->set_watchpoints(target_->watches);
                return {debug::StopEvent::Kind::breakpoint};
            }
            const std::uint64_t from = h > 0 ? hits[h - 1].cycle : history_[window]->cycle;
            core_->core().set_breakpoints({});
            core_->set_watchpoints({});
            const std::uint64_t approach = std::max(from, hit.cycle > margin() ? hit.cycle - margin() : 0);
            block_run_to(approach);
            core_->set_watchpoints(target_->watches);
            std::shared_ptr<Saved> found;
            std::size_t index = 0;
            while (sim::now() < hit.cycle && !sim::faulted() && !sim::firmware_halted()) {
                replay_step();
                if (core_->take_debug_stop() == Stop::watchpoint && sim::now() < present) {
                    found = capture();
                    index = core_->matched_watchpoint();
                }
            }
            core_->core().set_breakpoints(breakpoints_);
            if (found) {
                restore(*found);
                debug::StopEvent event{debug::StopEvent::Kind::watchpoint};
                event.watch_comparator = static_cast<unsigned>(index);
                return event;
            }
        }
        if (window == 0) {
            restore(*history_[0]);
            return {debug::StopEvent::Kind::history_begin};
        }
        end = history_[window]->cycle;
        --window;
    }
}

// ---- running forwards ----

// In the past: the replay runs on to `limit` (at most the live moment, where the run goes on
// as it was). True when it stopped at a breakpoint or watchpoint, with `event` set.
bool GdbSession::replay_forward(std::uint64_t limit, debug::StopEvent &event)
{
    using Stop = image_core::ImageCore::DebugStop;
    const Muted muted;
    const std::uint64_t live = frontier_->cycle;
    const std::uint64_t approach = live > margin() ? live - margin() : 0;
    if (sim::now() < approach) {
        sim::run_until(std::min(limit, approach));
        const Stop stop = core_->take_debug_stop();
        if (stop == Stop::breakpoint) {
            event = {debug::StopEvent::Kind::breakpoint};
            return true;
        }
        if (stop == Stop::watchpoint) {
            event = {debug::StopEvent::Kind::watchpoint};
            event.watch_comparator = static_cast<unsigned>(core_->matched_watchpoint());
            return true;
        }
        if (sim::faulted() || sim::firmware_halted()) {
            leave_past();  // the forward run stopped here too: nothing further to replay
            return false;
        }
        if (sim::now() < approach) {
            return false;
        }
    }
    // The last stretch by steps, so that the replay meets the live moment exactly.
    while (sim::now() < live && !sim::faulted() && !sim::firmware_halted()) {
        core_->core().set_breakpoints({});
        replay_step();
        core_->core().set_breakpoints(breakpoints_);
        if (core_->take_debug_stop() == Stop::watchpoint) {
            event = {debug::StopEvent::Kind::watchpoint};
            event.watch_comparator = static_cast<unsigned>(core_->matched_watchpoint());
            return true;
        }
        if (sim::now() < live && at_breakpoint()) {
            event = {debug::StopEvent::Kind::breakpoint};
            return true;
        }
    }
    leave_past();
    return false;
}

void GdbSession::resume()
{
    if (in_past()) {
        replay_running_ = true;
        replay_stop_ = {};
        return;
    }
    if (dirty_) {
        take_snapshot();
    }
    board_->resume();
}

debug::StopEvent GdbSession::step()
{
    if (in_past()) {
        const Muted muted;
        core_->core().set_breakpoints({});
        replay_step();
        core_->core().set_breakpoints(breakpoints_);
        debug::StopEvent event;
        if (core_->take_debug_stop() == image_core::ImageCore::DebugStop::watchpoint) {
            event = {debug::StopEvent::Kind::watchpoint};
            event.watch_comparator = static_cast<unsigned>(core_->matched_watchpoint());
        }
        if (sim::now() >= frontier_->cycle) {
            leave_past();
        }
        return event;
    }
    if (dirty_) {
        take_snapshot();
    }
    board_->step();
    snapshot_if_due();
    return stop_event();
}

void GdbSession::halt()
{
    if (replay_running_) {
        replay_running_ = false;
        return;
    }
    board_->halt();
}

debug::StopEvent GdbSession::stop_event()
{
    debug::StopEvent event;
    switch (board_->halt_reason()) {
    case debug::HaltReason::breakpoint: event.kind = debug::StopEvent::Kind::breakpoint; break;
    case debug::HaltReason::watchpoint:
        event.kind = debug::StopEvent::Kind::watchpoint;
        event.watch_comparator = board_->matched_watchpoint();
        break;
    default: break;
    }
    return event;
}

bool GdbSession::stopped(debug::StopEvent &event)
{
    if (in_past()) {
        if (replay_running_) {
            return false;
        }
        event = replay_stop_;
        return true;
    }
    if (sim::faulted() || sim::firmware_halted()) {
        board_->halt();
        event = {debug::StopEvent::Kind::locked_up};
        return true;
    }
    if (!board_->halted()) {
        return false;
    }
    event = stop_event();
    return true;
}

void GdbSession::reset()
{
    board_->reset(true);
    take_snapshot();
}

std::string GdbSession::history() const
{
    char text[200];
    const double begin = static_cast<double>(history_begin()) / cycles_per_second;
    const double live = static_cast<double>(frontier_ ? frontier_->cycle : sim::now()) / cycles_per_second;
    std::snprintf(text, sizeof text, "history: %zu snapshots, %zu bytes, from %.6fs to %.6fs, now %.6fs%s",
                  history_.size(), history_bytes(), begin, live, static_cast<double>(sim::now()) / cycles_per_second,
                  in_past() ? " (in the past)" : "");
    return text;
}

void GdbSession::stop_here()
{
    if (board_) {
        board_->halt();
        sim::end_run();
    }
}

// ---- the run ----

void GdbSession::note_state()
{
    const bool halted = board_->halted() || in_past();
    if (halted == was_halted_) {
        return;
    }
    was_halted_ = halted;
    const double seconds = static_cast<double>(sim::now()) / cycles_per_second;
    std::printf(halted ? "gdb: halted at %.6fs\n" : "gdb: running at %.6fs\n", seconds);
    std::fflush(stdout);
}

void GdbSession::serve()
{
    server_->poll(bytes_per_poll);
    note_state();
}
void GdbSession::run_until(std::uint64_t cycle, const volatile std::sig_atomic_t *stop)
{
    snapshot_if_changed_from_outside();
    for (;;) {
        if (stop != nullptr && *stop != 0) {
            leave_past();
            break;
        }
        if (!in_past() && sim::now() >= cycle) {
            break;
        }
        serve();
        if (in_past()) {
            if (!replay_running_) {
                server_->wait(5);
                continue;
            }
            debug::StopEvent event;
            if (replay_forward(sim::now() + slice_cycles, event)) {
                replay_running_ = false;
                replay_stop_ = event;
            } else if (!in_past()) {
                board_->resume();  // met the live moment: the run goes on from there
            }
            continue;
        }
        if (sim::faulted() || sim::firmware_halted()) {
            if (!server_->connected()) {
                break;
            }
            server_->wait(5);
            continue;
        }
        if (board_->halted()) {
            pace_.restart();
            server_->wait(5);
            continue;
        }
        const WallPace::Slice slice = pace_.run_slice(cycle, slice_cycles, [this] { return board_->halted(); });
        if (slice == WallPace::Slice::ahead) {
            server_->wait(1);
            continue;
        }
        note_state();
        snapshot_if_due();
        if (slice == WallPace::Slice::ended_early) {
            break;  // a wait met: its caller goes on
        }
    }
    outside_ = std::make_unique<Saved>();
    outside_->outside = outside_bytes();
}

}  // namespace board_debug
