// An emulated Cortex-M4F (Unicorn) that runs a linked image against a SystemBus.
//
// The core owns flash (256 KB at 0) and SRAM (32 KB at 0x2000_0000); everything else it meets
// goes through the bus. Exceptions, the FP enable and time are done here, on the host side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/image.h"
#include "emu/object_coverage.h"
#include "system_bus.h"

namespace emu {

inline constexpr uint32_t flash_base = 0x0000'0000;
inline constexpr uint32_t flash_size = 256 * 1024;
inline constexpr uint32_t sram_base = 0x2000'0000;
inline constexpr uint32_t sram_size = 32 * 1024;
inline constexpr uint32_t sram_word_stored_first = 0x8000'0000;  // see take_sram_footprint

enum class Reg : uint8_t {
    r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r5 = 5, r6 = 6, r7 = 7,
    r8 = 8, r9 = 9, r10 = 10, r11 = 11, r12 = 12, sp = 13, lr = 14, pc = 15,
    xpsr = 16, msp = 17, psp = 18, primask = 19, control = 20, fpscr = 21,
    basepri = 22, faultmask = 23,
};

// Why run() or step() returned.
enum class Stop : uint8_t {
    bus = 1,            // SystemBus::stop_requested(): run target, bus fault, host action
    steps_done = 2,     // step(n) executed its n instructions
    fault_handler = 3,  // execution reached NmiSR, FaultISR or IntDefaultHandler
    lockup = 4,         // a fault the core cannot hand to a handler (e.g. in the fault handler)
    halted = 5,         // WFI, or an emulator error the image caused (message in stop_message())
    breakpoint = 6,     // a set_breakpoints() address was reached (PC there), or BKPT with
                        // set_bkpt_halts(true) (PC at the BKPT)
    vector_catch = 7,   // a fault entered HardFault with set_hard_fault_catch(true): PC at the
                        // handler's first instruction, the frame stacked
};

// A debugger's data watchpoint: accesses by the core's instructions that touch any byte of
// [address, address + size).
struct WatchRange {
    uint32_t address;
    uint32_t size;
    bool reads;
    bool writes;
};

struct Counters {
    uint64_t instructions = 0;
    uint64_t cycles = 0;        // all cycles charged to the bus
    uint64_t exceptions = 0;    // exception entries, tail-chained ones included
    uint64_t tail_chains = 0;
    // Lowest SP the stack reached: pushes and SUB SP of each block, frames; 0xFFFFFFFF before
    // any (the reset SP itself is no use of the stack: the start-up may set another).
    uint32_t lowest_sp = 0xFFFF'FFFF;
    uint64_t unlocated_accesses = 0;  // bus accesses whose PC fell back to their block's start
    uint32_t longest_block_cycles = 0;  // of the blocks run: the bound on interrupt latency
};

// The whole core state: registers, exception nesting, SRAM. Flash is not part of it.
struct Snapshot {
    std::vector<uint32_t> registers;   // opaque to callers
    std::vector<unsigned> active;      // nesting of active exceptions, innermost last
    std::vector<int> active_priority;  // HardFault -1, NMI -2
    std::vector<uint8_t> sram;
    bool mid_block = false;            // stopped inside a translated block
    bool entry_called = false;         // stopped in an on_thread_entry callback at the PC
};

// A word of SRAM an interrupt handler touched (CortexM4::take_handler_sram): its index from
// sram_base / 4, what it held before the handler's first access, and whether that access was a
// store of the whole word (what it held then did not matter).
struct HandlerWord {
    uint32_t word;
    uint32_t before;
    bool stored_first;
};

// The thread-mode registers a handler's run may depend on or change, in this order: R0-R12,
// LR, PC, xPSR, CONTROL, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, FPSCR, S0-S31.
inline constexpr unsigned thread_register_count = 55;

struct Options {
    // A hook on every instruction, from the start: everything runs about a third slower. Without
    // it step(n) adds the hook at its first call and removes it at the next run().
    bool stepping = false;
    // SRAM behind access callbacks (about 45 ns a load or store) rather than emulator memory
    // (loads 4 ns, but every store about 125 ns in Unicorn 2.0.1): faster on this firmware's
    // mix; SRAM then cannot hold code. See docs/emulated-core.md.
    bool sram_callbacks = true;
};

class CortexM4 {
public:
    CortexM4(const Image &image, SystemBus &bus, Options options = {});
    ~CortexM4();
    CortexM4(const CortexM4 &) = delete;
    CortexM4 &operator=(const CortexM4 &) = delete;

    // Flash from the image, SRAM cleared, core at reset: SP = word 0, PC = word 1, thread mode,
    // MSP, PRIMASK 0, FPU off, CONTROL 0, no exception active. Counters zeroed.
    void power_on();
    // The same, but flash keeps what it holds (written by a debugger): a reset, not a reload.
    void reset_keeping_flash();
    // SRAM filled with this byte at power_on() instead of 0 (shows a start-up that clears it).
    void set_sram_paint(uint8_t value);

    // Runs until bus.stop_requested(), a fault-handler stop, a lockup or a halt. Runs again
    // after a bus stop resume where it left off; after the other stops they return at once.
    Stop run();
    // Executes exactly n instructions (fewer if another stop comes first); an IT instruction
    // and the instructions it makes conditional count as one. An exception entry is not an
    // instruction: a pending interrupt is taken before the next one. Without
    // Options::stepping the first step after a run() retranslates the code it meets, and so
    // does the next run().
    Stop step(uint64_t instructions);

    // `callback` runs at every entry of `address` in thread mode, before its instruction.
    // Install before the first run. If the bus asks to stop during the callback, run() returns
    // with PC = address and the next run executes that instruction without calling it again.
    void on_thread_entry(uint32_t address, std::function<void()> callback);

    // A debugger's breakpoints: run() and step() stop before executing an instruction at one
    // of these addresses (any mode), every time, as the FPB does: to go on past one, remove it.
    // Replaces the previous set.
    void set_breakpoints(const std::vector<uint32_t> &addresses);
    // With a debugger attached BKPT halts the core instead of escalating to HardFault.
    void set_bkpt_halts(bool halts);
    // Data watchpoints (replacing the previous set). `hit(index)` runs during a matching
    // access, which completes; to stop the core there, make the bus ask for a stop in it: the
    // run then ends at the next block boundary, as the DWT's halt comes after the access.
    // Exception stacking, done on the host side, does not match.
    void set_watchpoints(const std::vector<WatchRange> &ranges, std::function<void(size_t)> hit);
    // DEMCR VC_HARDERR: every fault ends here (MemManage, BusFault and UsageFault are
    // disabled), so this one catch covers them all.
    void set_hard_fault_catch(bool halt);
    // DHCSR C_MASKINTS: while set no interrupt is taken (the bus raises only interrupts of
    // configurable priority, which the bit masks), whatever PRIMASK, BASEPRI and FAULTMASK
    // hold, and none of them changes; faults and SVCall are taken as ever. Debug state: a
    // power_on() or reset_keeping_flash() keeps it.
    void set_debugger_masks_interrupts(bool masked);
    // A stop inside a translated block (a step, a breakpoint) is no place where a pending
    // interrupt is taken: the core takes it at the block boundary where it would have without
    // the stop, so that the machine's course does not depend on where a debugger stopped it
    // (what a replay of it needs). Off by default: a step then takes a pending interrupt first.
    void set_interrupts_at_block_starts(bool on);
    // Marks in `coverage` what runs from now on: the instructions that complete, the way each
    // conditional branch goes, each IT block instruction's condition. Set before the first run
    // (its IT instructions get a hook then; a later change throws std::logic_error), or nullptr
    // for none; the caller keeps it alive.
    void set_coverage(ObjectCoverage *coverage);
    // Flash as host memory (flash_size bytes), for a flash controller to program; tell the
    // core about every change so that no stale translation of the old code runs.
    uint8_t *flash();
    void flash_changed(uint32_t address, uint32_t size);

    // Registers; write them only outside run()/step() (e.g. not from a callback).
    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t value);
    uint32_t sreg(unsigned n) const;   // S0-S31 as raw bits
    void set_sreg(unsigned n, uint32_t bits);
    // Many registers in one call into Unicorn (a per-pass snapshot reads dozens): `values[i]`
    // is `reg(regs[i])`, then S0-S31 follow when `with_fp` is set.
    void read_registers(const Reg *regs, unsigned count, bool with_fp, uint32_t *values) const;

    // SRAM as host memory (sram_size bytes at sram_base); valid for the core's lifetime.
    uint8_t *sram();
    const uint8_t *sram() const;
    // A word of flash or SRAM (0 elsewhere), for tests and tools.
    uint32_t read_word(uint32_t address) const;

    // The SRAM words the image loads or stores in thread mode are noted while tracking is on
    // (false when SRAM is emulator memory, whose accesses the core does not see). Handlers'
    // accesses and the core's own (exception frames) are not noted.
    bool track_sram_footprint(bool on);
    // The words (index from sram_base / 4) noted since the last call, each once, into `words`
    // (its old contents are dropped); noting starts afresh. A word whose first access was a
    // store of the whole word carries sram_word_stored_first: what it held before did not
    // matter.
    void take_sram_footprint(std::vector<uint32_t> &words);
    // The same, with the accesses in order: `log` lists the word each one touched (an access
    // across two words, both), with sram_word_stored_first where it stored the whole word;
    // `last_access[i]` is the position in `log`, plus one, of the latest access of `words[i]`.
    void take_sram_footprint(std::vector<uint32_t> &words, std::vector<uint32_t> &last_access,
                             std::vector<uint32_t> &log);
    // The entries of that log so far: where in it the instructions run so far have brought it.
    uint32_t sram_accesses() const;

    // `interrupted` runs before an interrupt is taken in thread mode, nothing stacked yet;
    // `resumed` once a return to thread mode has restored the registers and been charged (or
    // the handler's run was replayed instead, on_interrupt_from_thread). Both run between
    // translated blocks, so `resumed` may set registers (set_reg) and SRAM: the core goes on
    // from the PC it leaves.
    void on_thread_interrupted(std::function<void()> callback);
    void on_thread_resumed(std::function<void()> callback);

    // After Stop::fault_handler: the handler's name as the vector table names it, and why it
    // was entered ("hard fault: read of unmapped address 0x... at pc 0x..."; for an interrupt
    // whose vector is the default handler: "interrupt 45 has no handler").
    const std::string &fault_handler() const;
    const std::string &fault_reason() const;
    // A one-line account of the last stop other than Stop::bus and Stop::steps_done, e.g.
    // "stopped in FaultISR: hard fault: undefined instruction at pc 0x00000212".
    std::string stop_message() const;
    // The PC of the bus access during which stop_requested() became true (bus fault stop PC);
    // 0 when the last bus stop was not found after an access.
    uint32_t bus_stop_pc() const;

    unsigned active_exception() const;  // IPSR: 0 in thread mode
    const Counters &counters() const;
    // Loads and stores that carry a code hook so that their bus accesses name them exactly
    // (see BlockDecoder::ambiguous_sites); known from the first run on.
    size_t hooked_access_sites() const;

    // ---- For an exact memo of interrupt handlers (image_core/handler_memo.h) ----
    // `hook` sees each interrupt about to be taken from thread mode, before its stacking,
    // while no step, breakpoint, watchpoint or coverage is in force. When it returns true it
    // has put the core where the handler's return would have (set_thread_registers), and the
    // interrupt is not taken.
    void on_interrupt_from_thread(std::function<bool(unsigned exception)> hook);
    // The registers of thread_register_count, in its order.
    void thread_registers(uint32_t *values) const;
    // Thread mode with these registers, as an exception return leaves the core (the exclusive
    // monitor cleared): those whose bit is set in `which` (bit i for values[i]) are written,
    // the others kept. Only from the hook, or outside run()/step().
    void set_thread_registers(const uint32_t *values, uint64_t which);
    // The SRAM words the image touches in handler mode are noted while this is on (false when
    // SRAM is emulator memory); taken as the thread-mode footprint is, each once.
    bool track_handler_sram(bool on);
    void take_handler_sram(std::vector<HandlerWord> &words);
    // The words noted so far, in the order first touched, without taking them.
    const std::vector<HandlerWord> &handler_sram() const;
    // All of them, as a replay leaves them.
    void set_counters(const Counters &counters);

    Snapshot save() const;
    void restore(const Snapshot &snapshot);

    struct Impl;  // the engine's insides (core_impl.h)

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
