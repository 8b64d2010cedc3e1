// An exact memo of interrupt handlers on the emulated core: a handler entered from thread mode
// whose inputs are as they were at an earlier run of it is replayed instead of run.
//
// A run of a handler from thread mode to thread mode, with nothing nested and no tail-chain, is
// a function of: the thread-mode registers (the frame and the handler's pushes store them), the
// SRAM words it reads before it writes them, and what its chip reads answer. Those answers
// follow from the parts of the chip it touches as they stand at its entry (sim::bus::
// handler_view), as long as nothing but its own accesses acts on the chip during its length
// (sim::bus::quiet_until). That is the key.
//
// A run is kept as its calls on the bus in order (the time spent between them, each access with
// its size, value and program counter, the NVIC's entry and return), the SRAM words it leaves
// changed at each point where something outside could look (before each chip write and before
// the return), the registers and the core's counters after it. The replay makes the same calls
// on the chip at the same cycles, so pins, listeners, the VCD and the FIFO pops happen as in a
// run, and checks each read against the kept value: a read that differs means the key missed
// an input, and the replay stops the program with a message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cortex_m4.h"
#include "processor_bus.h"
#include "system_bus.h"

namespace image_core {

class HandlerMemo {
public:
    // `chip`: the core's bus, which tells the memo of each call while keeping() (noted_...),
    // and which a replay calls as the run did.
    HandlerMemo(emu::SystemBus &chip, emu::CortexM4 &core);

    // Off forgets every run kept.
    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    // A run under way is not kept (a power-on, a debugger's restore came in between).
    void abandon();

    // For tests: the key without one of its elements, to show that each one is needed.
    enum class Omit : uint8_t { none, registers, sram, chip, quiet };
    void set_omitted(Omit omitted) { omitted_ = omitted; }

    uint64_t lookups() const { return lookups_; }  // handlers entered from thread mode
    uint64_t replays() const { return replays_; }
    uint64_t kept() const { return kept_; }        // distinct keys met (since the last forget)

    // The bus's calls while a run is being kept: a read with what it answered, before a write
    // is made, after a charge is made (the return's completes the run), before the NVIC's
    // entry, before its return.
    bool keeping() const { return keeping_; }
    void noted_read(uint32_t address, unsigned size, uint32_t value, uint32_t pc);
    void noted_write(uint32_t address, unsigned size, uint32_t value, uint32_t pc);
    void noted_elapse(uint64_t cycles);
    void noted_charge_done();
    void noted_entered(unsigned exception);
    void noted_returned(unsigned exception);

private:
    using Registers = std::array<uint32_t, emu::thread_register_count>;
    enum class Kind : uint8_t { elapse, read, write, entered, returned };
    struct Call {
        uint64_t cycles;    // elapse
        uint32_t address;   // read, write; the exception for entered and returned
        uint32_t value;     // read, write
        uint32_t pc;        // read, write
        uint32_t sram_end;  // the SRAM words to write before the call: up to here in `sram`
        Kind kind;
        uint8_t size;
    };
    struct Word {
        uint32_t word;  // index from sram_base / 4
        uint32_t value;
    };
    struct Entry {
        unsigned exception = 0;
        Registers registers{};
        uint32_t parts = 0;
        std::vector<unsigned char> view;
        std::vector<Word> inputs;  // SRAM read before written, as they were at the entry
        uint64_t length = 0;
        std::vector<Call> calls;
        std::vector<Word> sram;
        unsigned pending_at_return = 0;
        Registers after{};
        uint64_t changed = 0;  // the registers `after` holds apart from `registers`, as bits
        emu::Counters added;  // instructions, cycles, exceptions, unlocated accesses; the
                              // lowest SP and longest block after it
        bool lowest_known = false;   // the handler's own
        bool longest_known = false;
    };
    // The runs with the same registers and the same SRAM words read, told apart by the values.
    struct Shape {
        unsigned exception;
        uint64_t registers_hash;
        uint32_t parts;
        std::vector<uint32_t> words;
    };

    bool entering(unsigned exception);
    bool matches(const Entry &e, const Registers &registers, const std::vector<unsigned char> &view) const;
    void replay(const Entry &e);
    void note(Kind kind, uint64_t cycles, uint32_t address, uint32_t value, uint32_t pc, unsigned size);
    void checkpoint();
    void finish();
    void stop_keeping();
    void forget();
    uint64_t registers_hash(unsigned exception, const Registers &registers) const;
    uint64_t values_hash(uint64_t seed, const std::vector<uint32_t> &words,
                         const std::vector<unsigned char> &view) const;
    [[noreturn]] void diverged(const Entry &e, const std::string &what) const;

    emu::SystemBus &chip_;
    emu::CortexM4 *core_;
    bool enabled_ = true;
    Omit omitted_ = Omit::none;
    std::vector<Entry> entries_;
    std::vector<Shape> shapes_;
    std::unordered_map<uint64_t, std::vector<std::size_t>> shapes_by_registers_;
    std::unordered_map<uint64_t, std::vector<std::size_t>> by_hash_;
    uint64_t lookups_ = 0;
    uint64_t replays_ = 0;
    uint64_t kept_ = 0;

    // The run being kept.
    bool keeping_ = false;
    bool entered_ = false;
    bool returned_ = false;
    bool refused_ = false;     // it touched what no view holds
    Entry run_;
    uint64_t start_ = 0;
    uint64_t quiet_until_ = 0;
    emu::Counters counters_before_;
    uint32_t frame_first_ = 0;  // SRAM word indices of the frame the entry stacks
    uint32_t frame_end_ = 0;
    std::vector<uint32_t> shown_;  // per handler word: the value the kept SRAM writes leave
    std::vector<bool> shown_known_;
    std::vector<emu::HandlerWord> touched_;
    std::array<std::vector<unsigned char>, sim::bus::view_part_count> entry_parts_;  // the chip's parts at the entry
    std::vector<unsigned char> view_;
};

}  // namespace image_core
