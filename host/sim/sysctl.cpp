// System control: the clock tree (RCC/RCC2, PLL lock), clock gates, ready flags, resets.
#include "chip.h"

namespace sim::detail {

namespace {

using tm4c::sysctl::RCC_MOSCDIS;
using tm4c::sysctl::RCC_BYPASS;
using tm4c::sysctl::RCC_PWRDN;
using tm4c::sysctl::RCC_USESYSDIV;
using tm4c::sysctl::RCC2_USERCC2;
using tm4c::sysctl::RCC2_DIV400;
constexpr uint32_t PLL_LOCK_FLAG = tm4c::sysctl::RIS_PLLLRIS;
constexpr uint32_t sysctl_base = tm4c::base(tm4c::SYSCTL);
constexpr uint64_t max_sysclk_hz = 80'000'000;

// Peripherals behind each gate group that this chip has (bit n = instance n).
constexpr uint32_t present[GATE_GROUPS] = {0x3Fu, 0x3Fu, 0x03u, 0x01u};

// The modelled gate group of a gate register's low offset, -1 for any other.
int group_of(uint32_t low_offset)
{
    using tm4c::gate_low_offset;
    switch (low_offset) {
    case gate_low_offset[GATE_TIMER]: return GATE_TIMER;
    case gate_low_offset[GATE_GPIO]: return GATE_GPIO;
    case gate_low_offset[GATE_ADC]: return GATE_ADC;
    case gate_low_offset[GATE_EEPROM]: return GATE_EEPROM;
    default: return -1;
    }
}

uint64_t crystal_hz(uint32_t xtal)
{
    // Indexed by the XTAL code, in kHz: code 0x15 gives 16000, thus 16 MHz. The zero entries and
    // codes past the table both return 0, which the caller turns into a fault.
    static const uint32_t khz[0x1B] = {0,     0,     0,     0,     0,     0,     4000,
                                       4096,  4915,  5000,  5120,  6000,  6144,  7373,
                                       8000,  8192,  10000, 12000, 12288, 13560, 14318,
                                       16000, 16384, 18000, 20000, 24000, 25000};
    return xtal < 0x1B ? uint64_t{khz[xtal]} * 1000u : 0u;
}

bool pll_locked() { return run.now >= chip.sysctl.pll_lock_at; }

void note_lock_read()
{
    // Only while the lock is still counting down does the answer depend on when it is read. With
    // the PLL off or already locked, the passing of time alone does not change it.
    if (chip.sysctl.pll_lock_at != never && run.now < chip.sysctl.pll_lock_at) {
        run.time_read = true;
    }
}

// Applies a new RCC/RCC2 pair: PLL power and lock, and the resulting system clock.
void clock_tree_changed()
{
    SysCtl &s = chip.sysctl;
    const bool use2 = (s.rcc2 & RCC2_USERCC2) != 0u;
    const bool pwrdn = ((use2 ? s.rcc2 : s.rcc) & RCC_PWRDN) != 0u;
    const bool bypass = ((use2 ? s.rcc2 : s.rcc) & RCC_BYPASS) != 0u;
    const uint32_t oscsrc = use2 ? (s.rcc2 >> 4) & 7u : (s.rcc >> 4) & 3u;

    if (pwrdn) {
        s.pll_lock_at = never;
    } else if (s.pll_lock_at == never) {
        s.pll_lock_at = run.now + choices.pll_lock_cycles;
    }

    uint64_t osc = 0;
    switch (oscsrc) {
    case 0:
        if ((s.rcc & RCC_MOSCDIS) != 0u) {
            fault("clock fault: RCC selects the main oscillator while MOSCDIS disables it");
            return;
        }
        osc = crystal_hz((s.rcc >> 6) & 0x1Fu);
        if (osc == 0u) {
            fault("clock fault: RCC XTAL code " + std::to_string((s.rcc >> 6) & 0x1Fu) +
                  " names no crystal frequency");
            return;
        }
        break;
    case 1: osc = 16'000'000; break;
    case 2: osc = 4'000'000; break;
    case 3: osc = 30'000; break;
    case 7: osc = 32'768; break;
    default: fault("clock fault: RCC2 OSCSRC2 " + std::to_string(oscsrc) + " is reserved"); return;
    }

    const uint32_t sysdiv = (s.rcc >> 23) & 0xFu;
    const uint32_t sysdiv2 = (s.rcc2 >> 23) & 0x3Fu;
    const bool usesysdiv = (s.rcc & RCC_USESYSDIV) != 0u;
    uint64_t hz = 0;
    if (bypass) {
        hz = usesysdiv ? osc / ((use2 ? sysdiv2 : sysdiv) + 1u) : osc;
    } else {
        if (pwrdn || !pll_locked()) {
            fault(std::string("clock fault: system clock switched to the PLL while it is ") +
                  (pwrdn ? "powered down" : "not yet locked") + " (RCC " + hex(s.rcc) +
                  ", RCC2 " + hex(s.rcc2) + ")");
            return;
        }
        if (use2 && (s.rcc2 & RCC2_DIV400) != 0u) {
            hz = 400'000'000u / (((sysdiv2 << 1) | ((s.rcc2 >> 22) & 1u)) + 1u);
        } else if (use2) {
            hz = 200'000'000u / (sysdiv2 + 1u);
        } else {
            hz = usesysdiv ? 200'000'000u / (sysdiv + 1u) : 200'000'000u;
        }
    }
    if (hz > max_sysclk_hz || hz == 0u) {
        fault("clock fault: system clock of " + std::to_string(hz) + " Hz is out of range (RCC " +
              hex(s.rcc) + ", RCC2 " + hex(s.rcc2) + ")");
        return;
    }
    settle_processor_cycles();
    s.sysclk_hz = static_cast<uint32_t>(hz);
    update_horizon();
}

// The peripheral's registers go back to their reset values (the EEPROM keeps its contents).
void reset_peripheral(unsigned group, unsigned bit)
{
    adc_catch_up();
    switch (group) {
    case GATE_GPIO: gpio_reset(bit); gpio_refresh_levels(bit); break;
    // Only timer 1 and ADC 0 have registers to reset here; for the other instances just the ready
    // flag is affected.
    case GATE_TIMER: if (bit == 1u) { timer_reset(); reschedule(); update_irq_ready(); } break;
    case GATE_ADC: if (bit == 0u) { adc_reset(); reschedule(); update_irq_ready(); } break;
    case GATE_EEPROM: eeprom_software_reset(); break;
    default: break;
    }
}

void clock_comes_up(unsigned group, unsigned bit)
{
    SysCtl &s = chip.sysctl;
    // The delay is given in system clocks and converted at the present frequency. A later change
    // of clock does not move the ready time already set.
    s.ready_at[group][bit] = run.now + sysclks_to_cycles(choices.peripheral_ready_sysclks);
    if (group == GATE_EEPROM) {
        eeprom_clock_up(s.ready_at[group][bit]);
    }
}

void write_gates(unsigned group, uint32_t value)
{
    SysCtl &s = chip.sysctl;
    const uint32_t old = s.rcgc[group];
    s.rcgc[group] = value & present[group];
    for (unsigned bit = 0; bit < 8; ++bit) {
        const uint32_t m = 1u << bit;
        // Only a gate going from off to on starts the delay, and not while the peripheral is held
        // in reset. Writing 0x03 over 0x01 delays instance 1 and leaves instance 0 ready.
        if ((s.rcgc[group] & m) != 0u && (old & m) == 0u && (s.sr[group] & m) == 0u) {
            clock_comes_up(group, bit);
        } else if ((s.rcgc[group] & m) == 0u) {
            // Closing the gate removes readiness but leaves the peripheral's registers as they
            // were.
            s.ready_at[group][bit] = never;
        }
    }
}

void write_resets(unsigned group, uint32_t value)
{
    SysCtl &s = chip.sysctl;
    const uint32_t old = s.sr[group];
    s.sr[group] = value & present[group];
    for (unsigned bit = 0; bit < 8; ++bit) {
        const uint32_t m = 1u << bit;
        // Registers are reset once, when the bit rises. Releasing the bit starts the ready delay
        // if the clock is on; otherwise the delay starts when write_gates opens the gate.
        if ((s.sr[group] & m) != 0u && (old & m) == 0u) {
            s.ready_at[group][bit] = never;
            reset_peripheral(group, bit);
        } else if ((s.sr[group] & m) == 0u && (old & m) != 0u && (s.rcgc[group] & m) != 0u) {
            clock_comes_up(group, bit);
        }
    }
}

uint32_t ready_bits(unsigned group)
{
    uint32_t bits = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        const uint64_t at = chip.sysctl.ready_at[group][bit];
        if (run.now >= at) {
            bits |= 1u << bit;
        } else if (at != never) {
            // A peripheral still counting down makes the answer depend on time; one with no ready
            // time set does not.
            run.time_read = true;
        }
    }
    return bits;
}

uint32_t pll_flag()
{
    note_lock_read();
    const SysCtl &s = chip.sysctl;
    // The flag stands for a lock that came after the last clear. With the lock at cycle 1000, a
    // clear at 900 does not suppress it, while a clear at 1200 does. Powering the PLL down and up
    // gives a later lock time, so the flag can appear again.
    return pll_locked() && s.pll_flag_cleared_at < s.pll_lock_at ? PLL_LOCK_FLAG : 0u;
}

}  // namespace

void settle_processor_cycles()
{
    run.processor_cycles_before += (run.now - run.system_clock_since) * chip.sysctl.sysclk_hz / clock_hz;
    run.system_clock_since = run.now;
}

void sysctl_reset()
{
    SysCtl &s = chip.sysctl;
    s = SysCtl{};
    using namespace tm4c::sysctl;
    s.rcc = reset(RCC);
    s.rcc2 = reset(RCC2);
    s.gpiohbctl = reset(GPIOHBCTL);
    s.imc = reset(IMC);
    s.sysclk_hz = 16'000'000u;
    s.pll_lock_at = never;
    for (auto &group : s.ready_at) {
        for (auto &at : group) {
            at = never;
        }
    }
}

std::string unclocked_reason(unsigned group, unsigned bit)
{
    const SysCtl &s = chip.sysctl;
    const std::string b = " bit " + std::to_string(bit);
    const std::string suffix = tm4c::gate_name(static_cast<tm4c::Gate>(group));
    if ((s.rcgc[group] & (1u << bit)) == 0u) {
        return "peripheral clock is off (RCGC" + suffix + b + " clear)";
    }
    if ((s.sr[group] & (1u << bit)) != 0u) {
        return "peripheral is held in reset (SR" + suffix + b + " set)";
    }
    return "peripheral is not ready yet (PR" + suffix + b + " still clear, " +
           std::to_string(s.ready_at[group][bit] - run.now) + " cycles to go)";
}

uint32_t sysctl_read(uint32_t offset, bool peek)
{
    using namespace tm4c::sysctl;
    const SysCtl &s = chip.sysctl;
    const int group = group_of(offset & GROUP_LOW);
    if (group >= 0) {
        const auto g = static_cast<unsigned>(group);
        switch (offset & GROUP_BLOCK) {
        case PP: return present[g];
        case SR: return s.sr[g];
        case RCGC: return s.rcgc[g];
        case SCGC: return s.scgc[g];
        case DCGC: return s.dcgc[g];
        case PR: return ready_bits(g);
        default: break;
        }
    }
    switch (offset) {
    case RIS: return pll_flag();
    case IMC: return s.imc;
    case MISC: return pll_flag() & s.imc;
    case RCC: return s.rcc;
    case GPIOHBCTL: return s.gpiohbctl;
    case RCC2: return s.rcc2;
    case PLLSTAT: note_lock_read(); return pll_locked() ? 1u : 0u;
    default:
        if (!peek) {
            bad_register(sysctl_base + offset, false, 0);
        }
        return 0;
    }
}

void sysctl_write(uint32_t offset, uint32_t value)
{
    using namespace tm4c::sysctl;
    SysCtl &s = chip.sysctl;
    const int group = group_of(offset & GROUP_LOW);
    if (group >= 0) {
        const auto g = static_cast<unsigned>(group);
        switch (offset & GROUP_BLOCK) {
        case PP: return;  // read-only
        case PR: return;
        case SR: write_resets(g, value); changed(); return;
        case RCGC: write_gates(g, value); changed(); return;
        case SCGC: s.scgc[g] = value & present[g]; changed(); return;
        case DCGC: s.dcgc[g] = value & present[g]; changed(); return;
        default: break;
        }
    }
    switch (offset) {
    case RIS: return;  // read-only
    case IMC: s.imc = value & PLL_LOCK_FLAG; changed(); return;
    case MISC:
        if ((value & PLL_LOCK_FLAG) != 0u) {
            s.pll_flag_cleared_at = run.now;
            changed();
        }
        return;
    case RCC: s.rcc = value; clock_tree_changed(); changed(); return;
    case GPIOHBCTL: s.gpiohbctl = value & 0x3Fu; changed(); return;
    case RCC2: s.rcc2 = value; clock_tree_changed(); changed(); return;
    case PLLSTAT: return;
    default: bad_register(sysctl_base + offset, true, value); return;
    }
}

}  // namespace sim::detail
