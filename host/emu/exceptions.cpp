// Exception entry, return and tail-chaining as ARMv7-M defines them, done on the host side.
//
// The frame goes to the stack in use, 8-byte aligned (xPSR bit 9 marks the padding word): 8
// words, or 26 with S0-S15 and FPSCR when CONTROL.FPCA is set. No lazy stacking: the FP area
// is filled at entry. Entry and return clear the exclusive monitor, as CLREX does.
#include <cstring>

#include "core_impl.h"
#include "cycle_table.h"

namespace emu {

namespace {

constexpr uint32_t basic_frame = 0x20;
constexpr uint32_t extended_frame = 0x68;
constexpr uint32_t control_spsel = 1U << 1;
constexpr uint32_t control_fpca = 1U << 2;
constexpr uint32_t xpsr_padding = 1U << 9;
// The IT bits are left out of the mask on purpose: an exception taken inside an IT block must not
// make the handler's first instructions conditional. The stacked xPSR still has them for the
// return.
constexpr uint32_t xpsr_flags = 0xF80F'0000U;  // N Z C V Q and GE: kept across entry
// Listed in stacking order: index i is word i of the frame, for entry and return alike. Words 6
// and 7, the return address and xPSR, are handled separately.
constexpr int frame_registers[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                   UC_ARM_REG_R12, UC_ARM_REG_LR};

std::string exception_name(unsigned number)
{
    switch (number) {
    case 2: return "NMI";
    case 3: return "hard fault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default:
        if (number >= 16) {
            return "interrupt " + std::to_string(number) + " (IRQ " + std::to_string(number - 16) +
                   ")";
        }
        return "exception " + std::to_string(number);
    }
}

// Setting bit 4 folds the FP-frame variants onto the basic ones, so three comparisons cover six
// values: 0xFFFFFFE9 becomes 0xFFFFFFF9, for instance.
bool valid_exc_return(uint32_t value)
{
    const uint32_t low = value | 0x10U;
    return low == 0xFFFF'FFF1U || low == 0xFFFF'FFF9U || low == 0xFFFF'FFFDU;
}

}  // namespace

// Only records the stop. Callers have to return at once, without touching the core state further.
void CortexM4::Impl::lockup(const std::string &why)
{
    terminal = true;
    last_stop = Stop::lockup;
    reason = why;
    message = "lockup: " + why;
}

// Unicorn's STREX succeeds when the address is the LDREX's and the word still holds what it
// loaded; only CLREX (or a STREX) clears its monitor. So the core runs a CLREX of its own page,
// stopped by the WFI after it (an `until` would cost about 2 us a run). PC is kept. Skipped
// where no LDREX has run since a clear, a STREX or a CLREX: the image's exchanges, LDREX to
// STREX in one block, leave nothing to clear at a block boundary.
void CortexM4::Impl::clear_exclusive_monitor()
{
    if (!hooks_installed) {
        monitor_clear_due = true;  // the engine runs first with every hook in place
        return;
    }
    if (!monitor_may_be_open) {
        return;
    }
    const uint32_t pc = read(UC_ARM_REG_PC);
    clearing_monitor = true;
    const uc_err err = uc_emu_start(uc, monitor_clear_page | 1U, 0xFFFF'FFFEU, 0, 0);
    clearing_monitor = false;
    check(err, "exclusive monitor clear");
    write(UC_ARM_REG_PC, pc | 1U);
    monitor_may_be_open = false;
}

// `pc` becomes the stacked return address. A lower number is more urgent, so a fault inside
// HardFault (-1) or NMI (-2) meets the condition below and locks up instead of nesting.
void CortexM4::Impl::raise_fault(const std::string &what, uint32_t pc)
{
    // MemManage, BusFault and UsageFault are disabled (SHCSR 0): every fault escalates to
    // HardFault, which cannot preempt itself or NMI.
    if (execution_priority() <= hard_fault_priority) {
        lockup(what + " while in " + exception_name(active.empty() ? 0 : active.back()));
        return;
    }
    take_exception(3, hard_fault_priority, pc, "hard fault: " + what);
}

void CortexM4::Impl::take_exception(unsigned number, int priority, uint32_t return_address,
                                    const std::string &why)
{
    const bool handler_mode = !active.empty();
    const uint32_t control = read(UC_ARM_REG_CONTROL);
    const bool on_psp = !handler_mode && (control & control_spsel) != 0;
    const bool fp_context = (control & control_fpca) != 0;
    const uint32_t size = fp_context ? extended_frame : basic_frame;
    const uint32_t sp = read(UC_ARM_REG_SP);
    const uint32_t frame = (sp - size) & ~7U;
    if (!sram_range(frame, size)) {
        lockup("the frame of " + exception_name(number) + " at " + hex(frame) +
               " lies outside SRAM (stack overflow)" + (why.empty() ? "" : ", entering for " + why));
        return;
    }
    uint32_t words[26] = {};
    for (size_t i = 0; i < 6; ++i) {
        words[i] = read(frame_registers[i]);
    }
    words[6] = return_address & ~1U;
    words[7] = shown_xpsr(read(UC_ARM_REG_XPSR)) | ((sp & 4U) != 0 ? xpsr_padding : 0U);
    if (fp_context) {
        for (int s = 0; s < 16; ++s) {
            words[8 + s] = read(UC_ARM_REG_S0 + s);
        }
        words[24] = read(UC_ARM_REG_FPSCR);
    }
    std::memcpy(ram.data() + (frame - sram_base), words, size);
    note_sp(frame);
    charge(cycles::exception_entry + (fp_context ? cycles::fp_frame_extra : 0));

    write(UC_ARM_REG_SP, frame);
    if (on_psp) {
        // Still in thread mode: clearing SPSEL makes Unicorn switch SP to MSP.
        write(UC_ARM_REG_CONTROL, control & ~(control_spsel | control_fpca));
    }
    const uint32_t exc_return = 0xFFFF'FFE1U | (fp_context ? 0U : 0x10U) |
                                (handler_mode ? 0U : 0x8U) | (on_psp ? 0x4U : 0U);
    enter_handler(number, priority, exc_return, why);
}

bool CortexM4::Impl::enter_handler(unsigned number, int priority, uint32_t exc_return,
                                   const std::string &why)
{
    const uint32_t vector = word_at(bus.vtor() + 4 * number);
    write(UC_ARM_REG_XPSR, (read(UC_ARM_REG_XPSR) & xpsr_flags) | xpsr_thumb | number);
    write(UC_ARM_REG_CONTROL, read(UC_ARM_REG_CONTROL) & ~(control_spsel | control_fpca));
    rebuild_mode_flags();
    clear_exclusive_monitor();  // IT bits clear: the CLREX is unconditional
    write(UC_ARM_REG_LR, exc_return);
    write(UC_ARM_REG_PC, vector | 1U);
    active.push_back(number);
    active_priority.push_back(priority);
    if (number >= 16) {
        bus.interrupt_entered(number);
    }
    ++counters.exceptions;

    if ((vector & 1U) == 0) {
        // The chip would fault on the handler's first fetch (invalid state).
        raise_fault("the vector of " + exception_name(number) + " is " + hex(vector) +
                        " (no Thumb handler)",
                    vector);
        return false;
    }
    if (number == 3 && catch_hard_fault) {
        // Vector catch: the debugger sees the handler's first instruction, the frame stacked;
        // a trap there (the image's FaultISR) ends the run only once the core goes on.
        hard_fault_caught = true;
        reason = why.empty() ? exception_name(number) + " taken" : why;
        return true;
    }
    const auto trap = traps.find(vector & ~1U);
    if (trap != traps.end()) {
        terminal = true;
        last_stop = Stop::fault_handler;
        handler_name = trap->second;
        reason = why.empty() ? exception_name(number) + " taken" : why;
        message = "stopped in " + handler_name + ": " + reason;
        return false;
    }
    return true;
}

void CortexM4::Impl::exception_return(uint32_t exc_return)
{
    const unsigned number = active.empty() ? 0 : active.back();
    const bool to_thread = (exc_return & 0x8U) != 0;
    const bool from_psp = (exc_return & 0x4U) != 0;
    const bool fp_frame = (exc_return & 0x10U) == 0;
    // Only a refused return needs the words: none built on the way of every return.
    const auto from = [&] { return " from " + exception_name(number); };
    if (!valid_exc_return(exc_return)) {
        raise_fault("invalid exception return " + hex(exc_return) + from(), exc_return);
        return;
    }
    if (to_thread != (active.size() == 1)) {
        raise_fault("exception return " + hex(exc_return) + from() +
                        (to_thread ? " to thread mode with another exception active"
                                   : " to handler mode with no other exception active"),
                    exc_return);
        return;
    }
    const uint32_t frame = from_psp ? read(UC_ARM_REG_PSP) : read(UC_ARM_REG_MSP);
    const uint32_t size = fp_frame ? extended_frame : basic_frame;
    if (!sram_range(frame, size)) {
        lockup("the frame of the return" + from() + " at " + hex(frame) + " lies outside SRAM");
        return;
    }
    uint32_t words[26] = {};
    std::memcpy(words, ram.data() + (frame - sram_base), size);
    const uint32_t stacked_ipsr = words[7] & 0x1FFU;
    if (to_thread != (stacked_ipsr == 0)) {
        raise_fault("exception return" + from() + " with stacked IPSR " +
                        std::to_string(stacked_ipsr),
                    exc_return);
        return;
    }

    if (number >= 16) {
        bus.interrupt_returned(number);
    }
    active.pop_back();
    active_priority.pop_back();

    uint8_t priority = 0;
    const unsigned next = bus.pending_interrupt(priority);
    if (next != 0 && interrupt_preempts(priority)) {
        // Tail-chain: the frame stays as it is and serves the next handler.
        ++counters.tail_chains;
        charge(cycles::tail_chain);
        enter_handler(next, priority, exc_return, "");
        return;
    }

    for (size_t i = 0; i < 6; ++i) {
        write(frame_registers[i], words[i]);
    }
    if (fp_frame) {
        for (int s = 0; s < 16; ++s) {
            write(UC_ARM_REG_S0 + s, words[8 + s]);
        }
        write(UC_ARM_REG_FPSCR, words[24]);
    }
    clear_exclusive_monitor();  // before the stacked IT bits return
    const uint32_t new_sp = frame + size + ((words[7] & xpsr_padding) != 0 ? 4U : 0U);
    const uint32_t control = read(UC_ARM_REG_CONTROL) & ~(control_spsel | control_fpca);
    write(UC_ARM_REG_XPSR, words[7] & ~xpsr_padding);
    if (from_psp) {
        write(UC_ARM_REG_PSP, new_sp);
        write(UC_ARM_REG_CONTROL, control | control_spsel | (fp_frame ? control_fpca : 0U));
    } else {
        write(UC_ARM_REG_MSP, new_sp);
        write(UC_ARM_REG_CONTROL, control | (fp_frame ? control_fpca : 0U));
    }
    rebuild_mode_flags();
    write(UC_ARM_REG_PC, words[6] | 1U);
    charge(cycles::exception_return + (fp_frame ? cycles::fp_frame_extra : 0));
    if (to_thread && thread_resumed) {
        thread_resumed();
    }
}

// ---- the whole core state ----

namespace {

// The order is the layout of Snapshot::registers, so save() and restore() must agree on it. SP is
// absent because it is only a view of MSP or PSP, which are saved separately.
constexpr int saved_registers[] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR,
};
constexpr size_t plain_count = sizeof saved_registers / sizeof saved_registers[0];
// After them: XPSR, CONTROL, MSP, PSP, S0-S31.

}  // namespace

Snapshot CortexM4::save() const
{
    const Impl &c = *impl_;
    Snapshot snapshot;
    for (const int r : saved_registers) {
        snapshot.registers.push_back(c.read(r));
    }
    for (const int r : {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP}) {
        snapshot.registers.push_back(r == UC_ARM_REG_XPSR ? c.shown_xpsr(c.read(r)) : c.read(r));
    }
    for (int s = 0; s < 32; ++s) {
        snapshot.registers.push_back(c.read(UC_ARM_REG_S0 + s));
    }
    snapshot.active = c.active;
    snapshot.active_priority = c.active_priority;
    snapshot.sram = c.ram;
    snapshot.mid_block = c.resumed_mid_block;
    snapshot.entry_called = c.skip_entry_callback && c.skipped_entry == (c.read(UC_ARM_REG_PC) & ~1U);
    return snapshot;
}

void CortexM4::restore(const Snapshot &snapshot)
{
    Impl &c = *impl_;
    const uint32_t *r = snapshot.registers.data();
    const uint32_t xpsr = r[plain_count] | xpsr_thumb;
    c.thumb_clear = (r[plain_count] & xpsr_thumb) == 0;
    // Thread mode while CONTROL is written, so that SPSEL takes; then both stack pointers.
    c.write(UC_ARM_REG_XPSR, xpsr & ~0x1FFU);
    c.write(UC_ARM_REG_CONTROL, r[plain_count + 1]);
    c.write(UC_ARM_REG_MSP, r[plain_count + 2]);
    c.write(UC_ARM_REG_PSP, r[plain_count + 3]);
    c.write(UC_ARM_REG_XPSR, xpsr);
    for (size_t i = 0; i < plain_count; ++i) {
        c.write(saved_registers[i], saved_registers[i] == UC_ARM_REG_PC ? r[i] | 1U : r[i]);
    }
    for (int s = 0; s < 32; ++s) {
        c.write(UC_ARM_REG_S0 + s, r[plain_count + 4 + static_cast<size_t>(s)]);
    }
    c.rebuild_mode_flags();
    // The snapshot does not hold the monitor: it restores open.
    c.monitor_may_be_open = true;
    c.clear_exclusive_monitor();
    c.active = snapshot.active;
    c.active_priority = snapshot.active_priority;
    std::copy(snapshot.sram.begin(), snapshot.sram.end(), c.ram.begin());
    c.terminal = false;
    // A stop in a thread-entry callback resumes without calling it again, as the run would.
    c.skip_entry_callback = snapshot.entry_called;
    c.skipped_entry = r[14] & ~1U;  // the PC
    c.current = nullptr;
    c.resumed_mid_block = snapshot.mid_block;
}

}  // namespace emu
