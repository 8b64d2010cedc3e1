// The Cortex-M4 debug components as the AHB-AP sees them: the ROM table, the identification
// and debug registers of the SCS (CPUID, MVFR, DFSR, DHCSR, DCRSR, DCRDR, DEMCR, the reset
// request in AIRCR), the FPB, the DWT comparators and cycle counter, and the ITM's
// identification. Every other address goes to the Target.
#pragma once

#include "bus.h"
#include "debug/target.h"

#include <array>
#include <cstdint>
#include <functional>

namespace debug {

class CoreDebug : public Bus {
public:
    explicit CoreDebug(Target &target);

    bool read(std::uint32_t address, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;

    // The chip reset itself (its own AIRCR request, a watchdog) or the reset line was pulsed:
    // the debug state survives, S_RESET_ST records it. Returns whether the core must stop at the
    // reset vector (DEMCR VC_CORERESET with halting debug enabled).
    bool note_system_reset();
    // The probe's SRST line: asserting it resets the system, as an AIRCR request does.
    void reset_line(bool asserted);
    // DWT_CYCCNT as a read of it would give it now; false while it stands (DEMCR.TRCENA or
    // DWT_CTRL.CYCCNTENA clear).
    bool cycle_count(std::uint32_t &count);

    // Every access the debugger makes, after it is answered (for tracing what a debugger uses).
    using Trace = std::function<void(bool write, std::uint32_t address, unsigned size,
                                     std::uint32_t value, bool ok)>;
    void set_trace(Trace trace) { trace_ = std::move(trace); }

    static constexpr unsigned code_comparators = 6;
    static constexpr unsigned literal_comparators = 2;
    static constexpr unsigned dwt_comparators = 4;

private:
    bool read_word(std::uint32_t address, std::uint32_t &value);
    bool write_word(std::uint32_t address, std::uint32_t value);
    bool owns(std::uint32_t address) const;

    std::uint32_t read_dhcsr();
    void write_dhcsr(std::uint32_t value);
    void write_dcrsr(std::uint32_t value);
    void write_demcr(std::uint32_t value);
    void system_reset();
    void observe_core();
    void note_halt();

    std::uint32_t dwt_read(std::uint32_t offset);
    bool cyccnt_counting() const;
    std::uint32_t cyccnt();
    void settle_cyccnt();
    void dwt_write(std::uint32_t offset, std::uint32_t value);
    std::uint32_t fpb_read(std::uint32_t offset) const;
    void fpb_write(std::uint32_t offset, std::uint32_t value);
    void update_breakpoints();
    void update_watchpoints();

    Target &target_;
    Trace trace_;

    bool debug_enabled_ = false;
    bool step_ = false;
    bool mask_interrupts_ = false;
    bool register_ready_ = false;
    bool retired_since_read_ = false;
    bool reset_since_read_ = false;
    bool seen_running_;
    std::uint32_t dcrdr_ = 0;
    std::uint32_t demcr_ = 0;
    std::uint32_t dfsr_ = 0;

    bool fpb_enabled_ = false;
    std::array<std::uint32_t, code_comparators + literal_comparators> fp_comp_{};

    struct DwtComparator {
        std::uint32_t comp = 0;
        std::uint32_t mask = 0;
        std::uint32_t function = 0;
        bool matched = false;
    };
    std::array<DwtComparator, dwt_comparators> dwt_{};
    // DWT_CYCCNT is cyccnt_at_origin_ plus, while counting, the target's cycles since
    // cyccnt_origin_. Like DEMCR it is in the debug domain: a system reset leaves it counting.
    bool cyccnt_enabled_ = false;
    std::uint32_t cyccnt_at_origin_ = 0;
    std::uint64_t cyccnt_origin_ = 0;
};

}  // namespace debug
