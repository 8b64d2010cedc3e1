// System control: PLL bring-up, clock gates, ready flags and software resets.
#include "sysctl.h"

#include "hw_access.h"
#include "tm4c123gh6pm_regs.h"

namespace {

constexpr uint32_t PERIPH_ID_TAG_M = 0xFFFF0000u;
constexpr uint32_t PERIPH_ID_TAG = 0xF0000000u;
constexpr uint32_t PERIPH_ID_BIT_LIMIT = 32u;

// The fields of a configuration word that go into RCC while the PLL is still bypassed.
constexpr uint32_t RCC_SOURCE_FIELDS = SYSCTL_RCC_MOSCDIS | SYSCTL_RCC_OSCSRC_M | SYSCTL_RCC_XTAL_M;
constexpr uint32_t RCC_DIVIDER_FIELDS = SYSCTL_RCC_USESYSDIV | SYSCTL_RCC_SYSDIV_M;

bool periph_valid(uint32_t peripheral)
{
    return (peripheral & PERIPH_ID_TAG_M) == PERIPH_ID_TAG &&
           (peripheral & 0xFFu) < PERIPH_ID_BIT_LIMIT;
}

uint32_t periph_register(uint32_t group, uint32_t peripheral)
{
    return SYSCTL_BASE + group + ((peripheral >> 8) & 0xFFu);
}

uint32_t periph_bit(uint32_t peripheral)
{
    return 1u << (peripheral & 0xFFu);
}

void set_bits(uint32_t address, uint32_t bits)
{
    hw_write32(address, hw_read32(address) | bits);
}

void clear_bits(uint32_t address, uint32_t bits)
{
    hw_write32(address, hw_read32(address) & ~bits);
}

void write_rcc(uint32_t value)
{
    hw_write32(SYSCTL_BASE + SYSCTL_O_RCC, value);
}

// Blocks until the PLL reports lock. The raw flag was cleared just before the PLL was powered,
// so a set flag belongs to this power-up; but a PLL that was already running (a warm restart)
// raises no new flag, and only the lock status level shows it. No time limit: running from an
// unlocked PLL is not allowed, and the hardware is assumed present.
void wait_for_pll_lock()
{
    for (;;) {
        if ((hw_read32(SYSCTL_BASE + SYSCTL_O_RIS) & SYSCTL_RIS_PLLLRIS) != 0u ||
            (hw_read32(SYSCTL_BASE + SYSCTL_O_PLLSTAT) & SYSCTL_PLLSTAT_LOCK) != 0u) {
            return;
        }
    }
}

}  // namespace

// The word is decoded as an RCC image (RCC2 stays unused, as after reset). Until the PLL is
// locked and the divider is in place the system runs from the oscillator with the PLL bypassed.
void SysCtlClockSet(uint32_t config)
{
    const bool pll_on = (config & SYSCTL_RCC_PWRDN) == 0u;
    const bool run_from_pll = pll_on && (config & SYSCTL_RCC_BYPASS) == 0u;

    // 1: oscillator and crystal chosen, system clock from the oscillator, undivided.
    uint32_t rcc = hw_read32(SYSCTL_BASE + SYSCTL_O_RCC);
    rcc = (rcc & ~(RCC_SOURCE_FIELDS | SYSCTL_RCC_USESYSDIV)) | (config & RCC_SOURCE_FIELDS) |
          SYSCTL_RCC_BYPASS;
    write_rcc(rcc);

    // 2-4: clear a stale lock flag, power the PLL up (or down), wait for lock.
    if (pll_on) {
        hw_write32(SYSCTL_BASE + SYSCTL_O_MISC, SYSCTL_MISC_PLLLMIS);
        rcc &= ~SYSCTL_RCC_PWRDN;
        write_rcc(rcc);
        if (run_from_pll) {
            wait_for_pll_lock();
        }
    } else {
        rcc |= SYSCTL_RCC_PWRDN;
        write_rcc(rcc);
    }

    // 5: the divider.
    rcc = (rcc & ~RCC_DIVIDER_FIELDS) | (config & RCC_DIVIDER_FIELDS);
    write_rcc(rcc);

    // 6: switch the system clock to the PLL.
    if (run_from_pll) {
        rcc &= ~SYSCTL_RCC_BYPASS;
        write_rcc(rcc);
    }
}

void SysCtlPeripheralEnable(uint32_t peripheral)
{
    if (!periph_valid(peripheral)) {
        return;
    }
    const uint32_t gate = periph_register(SYSCTL_O_RCGC_GROUP, peripheral);
    set_bits(gate, periph_bit(peripheral));
    // A few system clocks must pass before the peripheral answers; the read-back provides them.
    (void)hw_read32(gate);
}

bool SysCtlPeripheralReady(uint32_t peripheral)
{
    if (!periph_valid(peripheral)) {
        return false;
    }
    return (hw_read32(periph_register(SYSCTL_O_PR_GROUP, peripheral)) & periph_bit(peripheral)) !=
           0u;
}

void SysCtlPeripheralReset(uint32_t peripheral)
{
    if (!periph_valid(peripheral)) {
        return;
    }
    const uint32_t reset = periph_register(SYSCTL_O_SR_GROUP, peripheral);
    set_bits(reset, periph_bit(peripheral));
    (void)hw_read32(reset);  // hold the module in reset for a few clocks
    clear_bits(reset, periph_bit(peripheral));
}
