#include "handler_memo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "processor_bus.h"
#include "sim.h"

namespace image_core {

namespace {

// Where thread_registers() puts them.
constexpr unsigned control_at = 16;
constexpr unsigned msp_at = 17;
constexpr unsigned psp_at = 18;
constexpr uint32_t control_spsel = 1u << 1;
constexpr uint32_t control_fpca = 1u << 2;
constexpr uint32_t basic_frame = 0x20;
constexpr uint32_t extended_frame = 0x68;

// Enough for the keys a long run meets (the 15-minute E-stop override meets about 6 700), at
// some 6 KB each; past it the memo starts afresh.
constexpr std::size_t max_entries = 8192;

constexpr uint64_t mix(uint64_t h, uint64_t value)
{
    h ^= value + 0x9E37'79B9'7F4A'7C15ULL + (h << 6) + (h >> 2);
    return h * 0xFF51'AFD7'ED55'8CCDULL;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

HandlerMemo::HandlerMemo(emu::SystemBus &chip, emu::CortexM4 &core) : chip_(chip), core_(&core)
{
    core.on_interrupt_from_thread([this](unsigned exception) { return entering(exception); });
}

void HandlerMemo::set_enabled(bool on)
{
    if (!on) {
        abandon();
        forget();
    }
    enabled_ = on;
}

void HandlerMemo::forget()
{
    entries_.clear();
    shapes_.clear();
    shapes_by_registers_.clear();
    by_hash_.clear();
    kept_ = 0;
}

void HandlerMemo::abandon()
{
    if (keeping_) {
        stop_keeping();
    }
}

void HandlerMemo::stop_keeping()
{
    keeping_ = false;
    core_->take_handler_sram(touched_);
    core_->track_handler_sram(false);
}

uint64_t HandlerMemo::registers_hash(unsigned exception, const Registers &registers) const
{
    uint64_t h = mix(0, exception);
    if (omitted_ != Omit::registers) {
        for (const uint32_t r : registers) {
            h = mix(h, r);
        }
    }
    return h;
}

uint64_t HandlerMemo::values_hash(uint64_t seed, const std::vector<uint32_t> &words,
                                  const std::vector<unsigned char> &view) const
{
    uint64_t h = seed;
    if (omitted_ != Omit::sram) {
        const uint8_t *sram = core_->sram();
        for (const uint32_t w : words) {
            uint32_t value = 0;
            std::memcpy(&value, sram + 4u * w, 4);
            h = mix(h, value);
        }
    }
    if (omitted_ != Omit::chip) {
        std::size_t i = 0;
        for (; i + 8u <= view.size(); i += 8u) {
            uint64_t chunk = 0;
            std::memcpy(&chunk, view.data() + i, 8);
            h = mix(h, chunk);
        }
        for (; i < view.size(); ++i) {
            h = mix(h, view[i]);
        }
    }
    return h;
}

bool HandlerMemo::matches(const Entry &e, const Registers &registers,
                          const std::vector<unsigned char> &view) const
{
    if (omitted_ != Omit::registers && e.registers != registers) {
        return false;
    }
    if (omitted_ != Omit::sram) {
        const uint8_t *sram = core_->sram();
        for (const Word &w : e.inputs) {
            if (std::memcmp(sram + 4u * w.word, &w.value, 4) != 0) {
                return false;
            }
        }
    }
    if (omitted_ != Omit::chip && e.view != view) {
        return false;
    }
    const emu::Counters &c = core_->counters();
    if ((!e.lowest_known && c.lowest_sp > e.added.lowest_sp) ||
        (!e.longest_known && c.longest_block_cycles < e.added.longest_block_cycles)) {
        return false;
    }
    return omitted_ == Omit::quiet || sim::now() + e.length < sim::bus::quiet_until();
}

// Before the stacking of an interrupt from thread mode: a replay if a kept run has this key,
// else this run is kept.
bool HandlerMemo::entering(unsigned exception)
{
    if (!enabled_) {
        return false;
    }
    abandon();  // one that never returned (the run stopped for good in it)
    ++lookups_;
    Registers registers{};
    core_->thread_registers(registers.data());
    const uint64_t rh = registers_hash(exception, registers);
    static const std::vector<std::size_t> no_shapes;
    const auto same_registers = shapes_by_registers_.find(rh);
    const std::vector<std::size_t> &candidates =
        same_registers != shapes_by_registers_.end() ? same_registers->second : no_shapes;
    for (const std::size_t s : candidates) {
        const Shape &shape = shapes_[s];
        if (shape.exception != exception || shape.registers_hash != rh) {
            continue;
        }
        view_.clear();
        sim::bus::handler_view(shape.parts | sim::bus::view_common, view_);
        const auto found = by_hash_.find(values_hash(mix(rh, s), shape.words, view_));
        if (found == by_hash_.end()) {
            continue;
        }
        for (const std::size_t index : found->second) {
            const Entry &e = entries_[index];
            if (e.parts == shape.parts && matches(e, registers, view_)) {
                replay(e);
                ++replays_;
                return true;
            }
        }
    }

    // Kept from here to the return, if the run turns out to be one a key describes.
    run_ = Entry{};
    run_.exception = exception;
    run_.registers = registers;
    start_ = sim::now();
    quiet_until_ = sim::bus::quiet_until();
    keeping_ = true;
    entered_ = false;
    returned_ = false;
    counters_before_ = core_->counters();
    // The frame the entry is about to stack, where the core puts it.
    const uint32_t control = registers[control_at];
    const uint32_t sp = (control & control_spsel) != 0 ? registers[psp_at] : registers[msp_at];
    const uint32_t size = (control & control_fpca) != 0 ? extended_frame : basic_frame;
    const uint32_t frame = (sp - size) & ~7u;
    refused_ = frame < emu::sram_base || frame - emu::sram_base + size > emu::sram_size;
    frame_first_ = (frame - emu::sram_base) / 4u;
    frame_end_ = frame_first_ + size / 4u;
    shown_.clear();
    shown_known_.clear();
    for (unsigned b = 0; b < entry_parts_.size(); ++b) {
        entry_parts_[b].clear();
        sim::bus::handler_view(1u << b, entry_parts_[b]);
    }
    core_->track_handler_sram(true);
    return false;
}

void HandlerMemo::note(Kind kind, uint64_t cycles, uint32_t address, uint32_t value, uint32_t pc,
                       unsigned size)
{
    // Inside the handler one charge may stand for several: nothing falls due on the way, and
    // only the charges of the entry and the return mark a handler's bounds.
    if (kind == Kind::elapse && entered_ && !returned_ && !run_.calls.empty() &&
        run_.calls.back().kind == Kind::elapse && run_.calls.back().sram_end == run_.sram.size()) {
        run_.calls.back().cycles += cycles;
        return;
    }
    run_.calls.push_back({cycles, address, value, pc, static_cast<uint32_t>(run_.sram.size()), kind,
                          static_cast<uint8_t>(size)});
}

// The SRAM words the handler has changed since the last point at which something outside
// could look at SRAM (a chip write reaches the pins' listeners, the return the interrupt's),
// to be written there by a replay.
void HandlerMemo::checkpoint()
{
    const std::vector<emu::HandlerWord> &words = core_->handler_sram();
    const uint8_t *sram = core_->sram();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const emu::HandlerWord &w = words[i];
        uint32_t now = 0;
        std::memcpy(&now, sram + 4u * w.word, 4);
        if (i == shown_.size()) {
            // A word stored whole first held what it held before: no replay can rely on that.
            const bool in_frame = w.word >= frame_first_ && w.word < frame_end_;
            shown_.push_back(w.before);
            shown_known_.push_back(!w.stored_first || in_frame);
        }
        if (!shown_known_[i] || shown_[i] != now) {
            run_.sram.push_back({w.word, now});
            shown_[i] = now;
            shown_known_[i] = true;
        }
    }
}

void HandlerMemo::noted_read(uint32_t address, unsigned size, uint32_t value, uint32_t pc)
{
    const uint32_t part = sim::bus::view_parts(address);
    refused_ = refused_ || part == 0;
    run_.parts |= part;
    note(Kind::read, 0, address, value, pc, size);
}

void HandlerMemo::noted_write(uint32_t address, unsigned size, uint32_t value, uint32_t pc)
{
    const uint32_t part = sim::bus::view_parts(address);
    refused_ = refused_ || part == 0;
    run_.parts |= part;
    checkpoint();
    note(Kind::write, 0, address, value, pc, size);
}

void HandlerMemo::noted_elapse(uint64_t cycles)
{
    if (run_.calls.empty()) {
        // The entry's charge: the frame is stacked.
        const uint8_t *sram = core_->sram();
        for (uint32_t w = frame_first_; w < frame_end_ && !refused_; ++w) {
            uint32_t value = 0;
            std::memcpy(&value, sram + 4u * w, 4);
            run_.sram.push_back({w, value});
        }
    }
    note(Kind::elapse, cycles, 0, 0, 0, 0);
}

void HandlerMemo::noted_charge_done()
{
    if (returned_) {
        finish();
    }
}

void HandlerMemo::noted_entered(unsigned exception)
{
    if (entered_) {
        stop_keeping();  // nested: a run of two handlers
        return;
    }
    entered_ = true;
    note(Kind::entered, 0, exception, 0, 0, 0);
}

void HandlerMemo::noted_returned(unsigned exception)
{
    checkpoint();
    note(Kind::returned, 0, exception, 0, 0, 0);
    returned_ = true;
}

// The return's charge has been made: the run is whole, and kept if a key describes it.
void HandlerMemo::finish()
{
    const emu::Counters after = core_->counters();
    const bool whole = !refused_ && entered_ &&
                       after.exceptions == counters_before_.exceptions + 1u &&
                       after.tail_chains == counters_before_.tail_chains &&
                       core_->active_exception() == 0 && !sim::faulted() &&
                       sim::now() < quiet_until_;
    stop_keeping();
    if (!whole) {
        return;
    }
    run_.length = sim::now() - start_;
    run_.added.instructions = after.instructions - counters_before_.instructions;
    run_.added.cycles = after.cycles - counters_before_.cycles;
    run_.added.exceptions = 1;
    run_.added.unlocated_accesses = after.unlocated_accesses - counters_before_.unlocated_accesses;
    // The handler's own extremes show only where they passed the ones before; where they did
    // not, a replay leaves them as they are, exact while they are at least as far out.
    run_.added.lowest_sp = after.lowest_sp;
    run_.added.longest_block_cycles = after.longest_block_cycles;
    run_.lowest_known = after.lowest_sp < counters_before_.lowest_sp;
    run_.longest_known = after.longest_block_cycles > counters_before_.longest_block_cycles;
    core_->thread_registers(run_.after.data());
    for (unsigned i = 0; i < run_.after.size(); ++i) {
        run_.changed |= run_.after[i] != run_.registers[i] ? 1ULL << i : 0u;
    }
    // What the return found pending (nothing can change it since: nothing fell due on the way).
    uint8_t priority = 0;
    run_.pending_at_return = chip_.pending_interrupt(priority);
    std::vector<uint32_t> words;
    for (const emu::HandlerWord &w : touched_) {
        if (!w.stored_first && (w.word < frame_first_ || w.word >= frame_end_)) {
            run_.inputs.push_back({w.word, w.before});
            words.push_back(w.word);
        }
    }
    // The view of the parts it touched, as they stood at the entry.
    const uint32_t parts = run_.parts & ~sim::bus::view_common;
    run_.parts = parts;
    for (unsigned b = 0; b < entry_parts_.size(); ++b) {
        if (((parts | sim::bus::view_common) & (1u << b)) != 0u) {
            run_.view.insert(run_.view.end(), entry_parts_[b].begin(), entry_parts_[b].end());
        }
    }

    if (entries_.size() >= max_entries) {
        forget();
    }
    const uint64_t rh = registers_hash(run_.exception, run_.registers);
    std::vector<std::size_t> &same_registers = shapes_by_registers_[rh];
    std::size_t s = shapes_.size();
    for (const std::size_t known : same_registers) {
        const Shape &shape = shapes_[known];
        if (shape.exception == run_.exception && shape.parts == parts && shape.words == words) {
            s = known;
        }
    }
    if (s == shapes_.size()) {
        shapes_.push_back({run_.exception, rh, parts, words});
        same_registers.push_back(s);
    }
    // Hashed from the values at the entry, as a lookup finds them.
    uint64_t h = mix(rh, s);
    if (omitted_ != Omit::sram) {
        for (const Word &w : run_.inputs) {
            h = mix(h, w.value);
        }
    }
    if (omitted_ != Omit::chip) {
        h = values_hash(h, {}, run_.view);
    }
    by_hash_[h].push_back(entries_.size());
    entries_.push_back(std::move(run_));
    ++kept_;
}

void HandlerMemo::replay(const Entry &e)
{
    uint8_t *sram = core_->sram();
    std::size_t next = 0;
    for (const Call &call : e.calls) {
        for (; next < call.sram_end; ++next) {
            std::memcpy(sram + 4u * e.sram[next].word, &e.sram[next].value, 4);
        }
        switch (call.kind) {
        case Kind::elapse:
            chip_.elapse(call.cycles);
            break;
        case Kind::read: {
            const uint32_t value = chip_.read(call.address, call.size, call.pc);
            if (value != call.value) {
                diverged(e, "the read of " + hex(call.address) + " at pc " + hex(call.pc) +
                                " answered " + hex(value) + " where the kept run read " +
                                hex(call.value));
            }
            break;
        }
        case Kind::write:
            chip_.write(call.address, call.size, call.value, call.pc);
            break;
        case Kind::entered:
            chip_.interrupt_entered(call.address);
            break;
        case Kind::returned: {
            chip_.interrupt_returned(call.address);
            uint8_t priority = 0;
            const unsigned next_interrupt = chip_.pending_interrupt(priority);
            if (next_interrupt != e.pending_at_return) {
                diverged(e, "interrupt " + std::to_string(next_interrupt) +
                                " is pending at the return where the kept run found " +
                                std::to_string(e.pending_at_return));
            }
            emu::Counters c = core_->counters();
            c.instructions += e.added.instructions;
            c.cycles += e.added.cycles;
            c.exceptions += e.added.exceptions;
            c.unlocated_accesses += e.added.unlocated_accesses;
            c.lowest_sp = std::min(c.lowest_sp, e.added.lowest_sp);
            c.longest_block_cycles = std::max(c.longest_block_cycles, e.added.longest_block_cycles);
            core_->set_counters(c);
            core_->set_thread_registers(e.after.data(), e.changed);
            break;
        }
        }
    }
}

void HandlerMemo::diverged(const Entry &e, const std::string &what) const
{
    throw std::logic_error("handler memo: the replay of exception " + std::to_string(e.exception) +
                           " met a chip unlike the kept run's: " + what +
                           " (the key misses an input)");
}

}  // namespace image_core
