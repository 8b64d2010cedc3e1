#include "core_debug.h"

#include <vector>

namespace debug {
namespace {

constexpr std::uint32_t itm_base = 0xE000'0000;
constexpr std::uint32_t dwt_base = 0xE000'1000;
constexpr std::uint32_t fpb_base = 0xE000'2000;
constexpr std::uint32_t scs_base = 0xE000'E000;
constexpr std::uint32_t rom_table_base = 0xE00F'F000;
constexpr std::uint32_t component_size = 0x1000;

constexpr std::uint32_t cpuid_address = 0xE000'ED00;
constexpr std::uint32_t aircr_address = 0xE000'ED0C;
constexpr std::uint32_t dfsr_address = 0xE000'ED30;
constexpr std::uint32_t dhcsr_address = 0xE000'EDF0;
constexpr std::uint32_t dcrsr_address = 0xE000'EDF4;
constexpr std::uint32_t dcrdr_address = 0xE000'EDF8;
constexpr std::uint32_t demcr_address = 0xE000'EDFC;
constexpr std::uint32_t mvfr0_address = 0xE000'EF40;
constexpr std::uint32_t mvfr1_address = 0xE000'EF44;

// Cortex-M4F r0p1, single-precision FPv4.
constexpr std::uint32_t cpuid = 0x410F'C241;
constexpr std::uint32_t mvfr0 = 0x1011'0021;
constexpr std::uint32_t mvfr1 = 0x1100'0011;

constexpr std::uint32_t dhcsr_key = 0xA05F;
constexpr std::uint32_t c_debugen = 1u << 0;
constexpr std::uint32_t c_halt = 1u << 1;
constexpr std::uint32_t c_step = 1u << 2;
constexpr std::uint32_t c_maskints = 1u << 3;
constexpr std::uint32_t s_regrdy = 1u << 16;
constexpr std::uint32_t s_halt = 1u << 17;
constexpr std::uint32_t s_sleep = 1u << 18;
constexpr std::uint32_t s_lockup = 1u << 19;
constexpr std::uint32_t s_retire_st = 1u << 24;
constexpr std::uint32_t s_reset_st = 1u << 25;

constexpr std::uint32_t dcrsr_regwnr = 1u << 16;
constexpr std::uint32_t dcrsr_regsel_mask = 0x7F;

constexpr std::uint32_t demcr_vc_corereset = 1u << 0;
constexpr std::uint32_t demcr_fault_catches = 0x7F0;  // VC_MMERR .. VC_HARDERR
constexpr std::uint32_t demcr_writable = 0x010F'07F1;
constexpr std::uint32_t dfsr_bits = 0x1F;

constexpr std::uint32_t aircr_vectkey = 0x05FA;
constexpr std::uint32_t aircr_vectreset = 1u << 0;
constexpr std::uint32_t aircr_sysresetreq = 1u << 2;

// FPB version 1: six instruction comparators, two literal comparators, no remapping.
constexpr std::uint32_t fp_ctrl_enable = 1u << 0;
constexpr std::uint32_t fp_ctrl_key = 1u << 1;
constexpr std::uint32_t fp_comp_enable = 1u << 0;
constexpr std::uint32_t fp_comp_writable = 0xDFFF'FFFD;
constexpr std::uint32_t fp_comp_address = 0x1FFF'FFFC;

// Four comparators and the cycle counter; no trace packets, external triggers or profiling
// counters. CYCCNTENA is the one writable bit: the rest drive trace and profiling.
constexpr std::uint32_t dwt_ctrl = 0x4D00'0000;
constexpr std::uint32_t dwt_ctrl_cyccntena = 1u << 0;
constexpr std::uint32_t dwt_cyccnt_offset = 0x004;
constexpr std::uint32_t demcr_trcena = 1u << 24;
constexpr std::uint32_t dwt_function_writable = 0x000F'FD2F;
constexpr std::uint32_t dwt_function_datavmatch = 1u << 8;
constexpr std::uint32_t dwt_function_matched = 1u << 24;
constexpr std::uint32_t dwt_mask_bits = 0x1F;

// Peripheral and component identification, offsets 0xFD0..0xFFC: PID4-PID7, PID0-PID3, CID0-CID3.
using IdRegisters = std::array<std::uint8_t, 12>;
constexpr IdRegisters rom_table_id{0x04, 0, 0, 0, 0xC4, 0xB4, 0x0B, 0x00, 0x0D, 0x10, 0x05, 0xB1};
constexpr IdRegisters scs_id{0x04, 0, 0, 0, 0x0C, 0xB0, 0x0B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr IdRegisters itm_id{0x04, 0, 0, 0, 0x01, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr IdRegisters dwt_id{0x04, 0, 0, 0, 0x02, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr IdRegisters fpb_id{0x04, 0, 0, 0, 0x03, 0xB0, 0x2B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr std::uint32_t id_first = 0xFD0;

// ROM table entries: offsets from the table to SCS, DWT, FPB, ITM, each present, 32-bit format.
constexpr std::array<std::uint32_t, 5> rom_table_entries{
    0xFFF0'F003, 0xFFF0'2003, 0xFFF0'3003, 0xFFF0'1003, 0};
constexpr std::uint32_t rom_table_memtype_offset = 0xFCC;
constexpr std::uint32_t rom_table_memtype = 1;  // the system bus is present

bool id_register(const IdRegisters &id, std::uint32_t offset, std::uint32_t &value) {
    if (offset < id_first) return false;
    value = id[(offset - id_first) / 4];
    return true;
}

bool valid_regsel(unsigned regsel) {
    return regsel <= 18 || regsel == 20 || regsel == 33 || (regsel >= 64 && regsel <= 95);
}

bool in_component(std::uint32_t address, std::uint32_t base) {
    return address - base < component_size;
}

}  // namespace

CoreDebug::CoreDebug(Target &target) : target_(target), seen_running_(!target.halted()) {}

bool CoreDebug::owns(std::uint32_t address) const {
    if (in_component(address, itm_base) || in_component(address, dwt_base) ||
        in_component(address, fpb_base) || in_component(address, rom_table_base))
        return true;
    switch (address) {
    case cpuid_address:
    case dfsr_address:
    case dhcsr_address:
    case dcrsr_address:
    case dcrdr_address:
    case demcr_address:
    case mvfr0_address:
    case mvfr1_address: return true;
    default: return address - scs_base - id_first < component_size - id_first;
    }
}

bool CoreDebug::read(std::uint32_t address, unsigned size, std::uint32_t &value) {
    bool ok;
    if (owns(address & ~3u)) {
        std::uint32_t word = 0;
        ok = read_word(address & ~3u, word);
        const unsigned shift = (address & 3u) * 8;
        value = size == 4 ? word : (word >> shift) & ((1u << (size * 8)) - 1);
    } else {
        ok = target_.read(address, size, value);
    }
    if (trace_) trace_(false, address, size, value, ok);
    return ok;
}

bool CoreDebug::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    bool ok = true;
    if (owns(address & ~3u)) {
        // The debug registers take word writes; narrower ones are ignored.
        if (size == 4) ok = write_word(address, value);
    } else if (address == aircr_address && size == 4 && (value >> 16) == aircr_vectkey &&
               (value & (aircr_sysresetreq | aircr_vectreset)) != 0) {
        system_reset();
    } else {
        ok = target_.write(address, size, value);
    }
    if (trace_) trace_(true, address, size, value, ok);
    return ok;
}

bool CoreDebug::read_word(std::uint32_t address, std::uint32_t &value) {
    value = 0;
    switch (address) {
    case cpuid_address: value = cpuid; return true;
    case mvfr0_address: value = mvfr0; return true;
    case mvfr1_address: value = mvfr1; return true;
    case dfsr_address: observe_core(); value = dfsr_; return true;
    case dhcsr_address: value = read_dhcsr(); return true;
    case dcrsr_address: return true;  // write-only
    case dcrdr_address: value = dcrdr_; return true;
    case demcr_address: value = demcr_; return true;
    default: break;
    }
    if (in_component(address, rom_table_base)) {
        const std::uint32_t offset = address - rom_table_base;
        if (id_register(rom_table_id, offset, value)) return true;
        if (offset == rom_table_memtype_offset) value = rom_table_memtype;
        else if (offset / 4 < rom_table_entries.size()) value = rom_table_entries[offset / 4];
        return true;
    }
    if (in_component(address, dwt_base)) {
        value = dwt_read(address - dwt_base);
        return true;
    }
    if (in_component(address, fpb_base)) {
        value = fpb_read(address - fpb_base);
        return true;
    }
    if (in_component(address, itm_base)) {
        id_register(itm_id, address - itm_base, value);  // the rest of the ITM reads as zero
        return true;
    }
    id_register(scs_id, address - scs_base, value);
    return true;
}

bool CoreDebug::write_word(std::uint32_t address, std::uint32_t value) {
    switch (address) {
    case dfsr_address: dfsr_ &= ~(value & dfsr_bits); return true;
    case dhcsr_address: write_dhcsr(value); return true;
    case dcrsr_address: write_dcrsr(value); return true;
    case dcrdr_address: dcrdr_ = value; return true;
    case demcr_address: write_demcr(value); return true;
    default: break;
    }
    if (in_component(address, dwt_base)) dwt_write(address - dwt_base, value);
    else if (in_component(address, fpb_base)) fpb_write(address - fpb_base, value);
    return true;  // identification and the unmodelled ITM registers ignore writes
}

// A halt, step or reset may complete later than the request (an emulated core stops at an
// instruction boundary), so the DFSR learns of a halt the first time it is seen.
void CoreDebug::observe_core() {
    if (target_.halted()) {
        if (seen_running_) {
            seen_running_ = false;
            note_halt();
        }
    } else {
        seen_running_ = true;
        retired_since_read_ = true;
    }
}

void CoreDebug::note_halt() {
    const HaltReason reason = target_.halt_reason();
    dfsr_ |= 1u << static_cast<unsigned>(reason);
    if (reason == HaltReason::watchpoint) {
        const unsigned comparator = target_.matched_watchpoint();
        if (comparator < dwt_.size()) dwt_[comparator].matched = true;
    }
}

std::uint32_t CoreDebug::read_dhcsr() {
    observe_core();
    const bool halted = target_.halted();
    std::uint32_t value = 0;
    if (debug_enabled_) value |= c_debugen;
    if (halted) value |= c_halt | s_halt;
    if (step_) value |= c_step;
    if (mask_interrupts_) value |= c_maskints;
    if (register_ready_) value |= s_regrdy;
    if (target_.sleeping()) value |= s_sleep;
    if (target_.locked_up()) value |= s_lockup;
    if (retired_since_read_) value |= s_retire_st;
    if (reset_since_read_) value |= s_reset_st;
    retired_since_read_ = false;
    reset_since_read_ = false;
    return value;
}

void CoreDebug::write_dhcsr(std::uint32_t value) {
    if ((value >> 16) != dhcsr_key) return;
    observe_core();
    const bool enable = (value & c_debugen) != 0;
    // Without C_DEBUGEN the halt, step and mask requests have no effect.
    const bool halt = enable && (value & c_halt) != 0;
    const bool step = enable && (value & c_step) != 0;
    const bool mask = enable && (value & c_maskints) != 0;
    if (enable != debug_enabled_) {
        debug_enabled_ = enable;
        update_breakpoints();
        update_watchpoints();
        target_.set_vector_catch(enable ? demcr_ & demcr_fault_catches : 0);
    }
    step_ = step;
    const bool halted = target_.halted();
    // C_MASKINTS may only change while halted; a change while running is ignored.
    if (halted && mask != mask_interrupts_) {
        mask_interrupts_ = mask;
        target_.mask_interrupts(mask);
    }
    if (halt) {
        if (!halted) {
            target_.halt();
            observe_core();
        }
    } else if (halted) {
        retired_since_read_ = true;
        if (step) target_.step();
        else target_.resume();
        seen_running_ = true;
        observe_core();
    }
}

void CoreDebug::write_dcrsr(std::uint32_t value) {
    // A transfer needs the core in debug state; while it runs the request is dropped and
    // S_REGRDY stays clear.
    if (!target_.halted()) {
        register_ready_ = false;
        return;
    }
    const unsigned regsel = value & dcrsr_regsel_mask;
    if (valid_regsel(regsel)) {
        if ((value & dcrsr_regwnr) != 0) target_.set_core_register(regsel, dcrdr_);
        else dcrdr_ = target_.core_register(regsel);
    }
    register_ready_ = true;
}

void CoreDebug::write_demcr(std::uint32_t value) {
    const std::uint32_t before = demcr_;
    settle_cyccnt();
    demcr_ = value & demcr_writable;
    if (debug_enabled_ && ((before ^ demcr_) & demcr_fault_catches) != 0)
        target_.set_vector_catch(demcr_ & demcr_fault_catches);
}

void CoreDebug::system_reset() {
    target_.reset(debug_enabled_ && (demcr_ & demcr_vc_corereset) != 0);
    reset_since_read_ = true;
    seen_running_ = true;
    observe_core();
}

bool CoreDebug::note_system_reset() {
    reset_since_read_ = true;
    seen_running_ = true;
    return debug_enabled_ && (demcr_ & demcr_vc_corereset) != 0;
}

void CoreDebug::reset_line(bool asserted) {
    if (asserted) system_reset();
}

std::uint32_t CoreDebug::fpb_read(std::uint32_t offset) const {
    std::uint32_t value = 0;
    if (id_register(fpb_id, offset, value)) return value;
    if (offset == 0) {
        return (fpb_enabled_ ? fp_ctrl_enable : 0) | (code_comparators << 4) |
               (literal_comparators << 8);
    }
    const std::uint32_t index = (offset - 8) / 4;
    if (offset >= 8 && index < fp_comp_.size()) return fp_comp_[index];
    return 0;
}

void CoreDebug::fpb_write(std::uint32_t offset, std::uint32_t value) {
    if (offset == 0) {
        if ((value & fp_ctrl_key) != 0) fpb_enabled_ = (value & fp_ctrl_enable) != 0;
    } else if (offset >= 8 && (offset - 8) / 4 < fp_comp_.size()) {
        fp_comp_[(offset - 8) / 4] = value & fp_comp_writable;
    } else {
        return;
    }
    update_breakpoints();
}

void CoreDebug::update_breakpoints() {
    std::vector<std::uint32_t> addresses;
    if (debug_enabled_ && fpb_enabled_) {
        for (unsigned n = 0; n < code_comparators; ++n) {
            const std::uint32_t comp = fp_comp_[n];
            if ((comp & fp_comp_enable) == 0) continue;
            const std::uint32_t address = comp & fp_comp_address;
            const std::uint32_t replace = comp >> 30;
            // REPLACE selects the halfword that breaks; 0 would remap, which is not modelled.
            if (replace == 1 || replace == 3) addresses.push_back(address);
            if (replace == 2 || replace == 3) addresses.push_back(address + 2);
        }
    }
    target_.set_breakpoints(addresses.data(), static_cast<unsigned>(addresses.size()));
}

std::uint32_t CoreDebug::dwt_read(std::uint32_t offset) {
    std::uint32_t value = 0;
    if (id_register(dwt_id, offset, value)) return value;
    if (offset == 0) return dwt_ctrl | (cyccnt_enabled_ ? dwt_ctrl_cyccntena : 0);
    if (offset == dwt_cyccnt_offset) return cyccnt();
    const std::uint32_t index = (offset - 0x20) / 16;
    if (offset < 0x20 || index >= dwt_.size()) return 0;
    DwtComparator &c = dwt_[index];
    switch (offset & 0xF) {
    case 0x0: return c.comp;
    case 0x4: return c.mask;
    case 0x8:
        observe_core();
        value = c.function | (c.matched ? dwt_function_matched : 0);
        c.matched = false;  // MATCHED clears on read
        return value;
    default: return 0;
    }
}

void CoreDebug::dwt_write(std::uint32_t offset, std::uint32_t value) {
    if (offset == 0) {
        settle_cyccnt();
        cyccnt_enabled_ = (value & dwt_ctrl_cyccntena) != 0;
        return;
    }
    if (offset == dwt_cyccnt_offset) {
        cyccnt_at_origin_ = value;
        cyccnt_origin_ = target_.cycles();
        return;
    }
    const std::uint32_t index = (offset - 0x20) / 16;
    if (offset < 0x20 || index >= dwt_.size()) return;
    DwtComparator &c = dwt_[index];
    switch (offset & 0xF) {
    case 0x0: c.comp = value; break;
    case 0x4: c.mask = value & dwt_mask_bits; break;
    case 0x8: c.function = value & dwt_function_writable; break;
    default: return;
    }
    update_watchpoints();
}

bool CoreDebug::cyccnt_counting() const {
    return cyccnt_enabled_ && (demcr_ & demcr_trcena) != 0;
}

std::uint32_t CoreDebug::cyccnt() {
    if (!cyccnt_counting()) return cyccnt_at_origin_;
    // The 32-bit counter wraps: the low word of the sum is its value.
    return static_cast<std::uint32_t>(cyccnt_at_origin_ + (target_.cycles() - cyccnt_origin_));
}

bool CoreDebug::cycle_count(std::uint32_t &count) {
    count = cyccnt();
    return cyccnt_counting();
}

// Before counting starts or stops: the count so far, from now on.
void CoreDebug::settle_cyccnt() {
    cyccnt_at_origin_ = cyccnt();
    cyccnt_origin_ = target_.cycles();
}

void CoreDebug::update_watchpoints() {
    std::vector<Watchpoint> watchpoints;
    if (debug_enabled_) {
        for (unsigned n = 0; n < dwt_.size(); ++n) {
            const DwtComparator &c = dwt_[n];
            const std::uint32_t function = c.function & 0xF;
            // Address watchpoints only; data-value matching is not modelled.
            if (function < 5 || function > 7 || (c.function & dwt_function_datavmatch) != 0)
                continue;
            watchpoints.push_back({n, c.comp & ~((1u << c.mask) - 1), c.mask,
                                   static_cast<WatchAccess>(function)});
        }
    }
    target_.set_watchpoints(watchpoints.data(), static_cast<unsigned>(watchpoints.size()));
}

}  // namespace debug
