// General-purpose timer, timer A in full-width mode.
#include "timer.h"

#include "hw_access.h"
#include "hw_memmap.h"
#include "tm4c123gh6pm_regs.h"

namespace {

constexpr uint32_t TIMER_A_SELECT = 0x00FFu;
constexpr uint32_t TIMER_B_SELECT = 0xFF00u;

// Configuration word: bits 26:24 the CFG code (0 = full width), bits 4:0 timer A's mode
// register (mode, capture mode, alternate mode, count direction). Bit 5 marks the full-width
// periodic word 0x22 and is not a mode bit: copying it would set TAMIE.
constexpr uint32_t CONFIG_CFG_SHIFT = 24u;
constexpr uint32_t CONFIG_TAMR_M = 0x1Fu;

void set_bits(uint32_t address, uint32_t bits)
{
    hw_write32(address, hw_read32(address) | bits);
}

void clear_bits(uint32_t address, uint32_t bits)
{
    hw_write32(address, hw_read32(address) & ~bits);
}

}  // namespace

// Both halves stop before the mode changes; the timer stays stopped until TimerEnable.
void TimerConfigure(uint32_t base, uint32_t config)
{
    clear_bits(base + TIMER_O_CTL, TIMER_CTL_TAEN | TIMER_CTL_TBEN);
    hw_write32(base + TIMER_O_CFG, (config >> CONFIG_CFG_SHIFT) & TIMER_CFG_M);
    hw_write32(base + TIMER_O_TAMR, config & CONFIG_TAMR_M);
}

// Timer A only: the counter reloads value + 1 clocks after each time-out.
void TimerLoadSet(uint32_t base, uint32_t timer, uint32_t value)
{
    if ((timer & TIMER_A_SELECT) != 0u) {
        hw_write32(base + TIMER_O_TAILR, value);
    }
}

void TimerControlTrigger(uint32_t base, uint32_t timer, bool enable)
{
    uint32_t bits = 0u;
    if ((timer & TIMER_A_SELECT) != 0u) {
        bits |= TIMER_CTL_TAOTE;
    }
    if ((timer & TIMER_B_SELECT) != 0u) {
        bits |= TIMER_CTL_TBOTE;
    }
    if (enable) {
        set_bits(base + TIMER_O_CTL, bits);
    } else {
        clear_bits(base + TIMER_O_CTL, bits);
    }
}

void TimerEnable(uint32_t base, uint32_t timer)
{
    uint32_t bits = 0u;
    if ((timer & TIMER_A_SELECT) != 0u) {
        bits |= TIMER_CTL_TAEN;
    }
    if ((timer & TIMER_B_SELECT) != 0u) {
        bits |= TIMER_CTL_TBEN;
    }
    set_bits(base + TIMER_O_CTL, bits);
}

void TimerIntEnable(uint32_t base, uint32_t flags)
{
    set_bits(base + TIMER_O_IMR, flags);
}

// Write-1-to-clear: a plain store.
void TimerIntClear(uint32_t base, uint32_t flags)
{
    hw_write32(base + TIMER_O_ICR, flags);
}
