#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/tm4c123gh6pm_regs.h"
#include "sim.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using drvtest::Access;
using drvtest::field;
using drvtest::peek;

constexpr uint32_t RCC = SYSCTL_BASE + SYSCTL_O_RCC;
constexpr uint32_t RIS = SYSCTL_BASE + SYSCTL_O_RIS;
constexpr uint32_t MISC = SYSCTL_BASE + SYSCTL_O_MISC;
constexpr uint32_t PLLSTAT = SYSCTL_BASE + SYSCTL_O_PLLSTAT;

// System clock in Hz that an RCC value selects with RCC2 unused (16 MHz crystal on MOSC).
uint64_t system_clock(uint32_t rcc)
{
    const uint64_t divisor = field(rcc, 22, 1) != 0u ? field(rcc, 23, 4) + 1u : 1u;
    if ((rcc & SYSCTL_RCC_BYPASS) == 0u) {
        return 200'000'000u / (divisor < 2u ? 2u : divisor);
    }
    return 16'000'000u / divisor;
}

void set_40mhz(void) { SysCtlClockSet(0x02400540u); }

TEST(SysCtlClockSet, Ends40MHzFromTheLockedPllOnTheCrystal)
{
    drvtest::power_on();
    drvtest::run(set_40mhz);

    const uint32_t rcc = peek(RCC);
    EXPECT_EQ(field(rcc, 6, 5), 0x15u) << "XTAL 16 MHz";
    EXPECT_EQ(field(rcc, 4, 2), 0u) << "OSCSRC main oscillator";
    EXPECT_EQ(rcc & SYSCTL_RCC_MOSCDIS, 0u);
    EXPECT_EQ(rcc & SYSCTL_RCC_PWRDN, 0u);
    EXPECT_EQ(rcc & SYSCTL_RCC_BYPASS, 0u);
    EXPECT_EQ(system_clock(rcc), 40'000'000u);
    EXPECT_NE(peek(RIS) & SYSCTL_RIS_PLLLRIS, 0u);
    EXPECT_NE(peek(PLLSTAT) & SYSCTL_PLLSTAT_LOCK, 0u);
}

// A warm restart finds the PLL already running and locked: the second bring-up must not wait
// for a new lock event that never comes.
TEST(SysCtlClockSet, CompletesAgainWhileAlreadyRunningFromThePll)
{
    drvtest::power_on();
    drvtest::run(set_40mhz);
    drvtest::run(set_40mhz);
    EXPECT_EQ(system_clock(peek(RCC)), 40'000'000u);
    EXPECT_EQ(peek(RCC) & SYSCTL_RCC_BYPASS, 0u);
}

// Running from the PLL before it locks is not allowed: the divider and the PLL path may be
// chosen only after lock has been seen, and the lock flag seen must be this power-up's.
TEST(SysCtlClockSet, LeavesTheBypassOnlyAfterLockAndWithTheDividerSet)
{
    drvtest::power_on();
    const std::vector<Access> log = drvtest::run_logged(set_40mhz);

    std::size_t lock_cleared = log.size(), pll_powered = log.size(), lock_seen = log.size();
    std::size_t bypass_cleared = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        const Access &a = log[i];
        if (a.write && a.address == MISC && (a.value & SYSCTL_MISC_PLLLMIS) != 0u &&
            lock_cleared == log.size()) {
            lock_cleared = i;
        }
        if (a.write && a.address == RCC) {
            if ((a.value & SYSCTL_RCC_PWRDN) == 0u && pll_powered == log.size()) {
                pll_powered = i;
            }
            if ((a.value & SYSCTL_RCC_BYPASS) == 0u && bypass_cleared == log.size()) {
                bypass_cleared = i;
                EXPECT_EQ(system_clock(a.value), 40'000'000u) << "divider in place when leaving bypass";
            }
            if (i < bypass_cleared) {
                EXPECT_LE(system_clock(a.value), 16'000'000u) << "write " << i << " runs too fast";
            }
        }
        const bool lock_read = (a.address == RIS && (a.value & SYSCTL_RIS_PLLLRIS) != 0u) ||
                               (a.address == PLLSTAT && (a.value & SYSCTL_PLLSTAT_LOCK) != 0u);
        if (!a.write && lock_read && i > pll_powered && lock_seen == log.size()) {
            lock_seen = i;
        }
    }
    ASSERT_LT(bypass_cleared, log.size());
    EXPECT_LT(lock_cleared, pll_powered);
    EXPECT_LT(pll_powered, lock_seen);
    EXPECT_LT(lock_seen, bypass_cleared);
}

struct Gate {
    uint32_t id;
    uint32_t offset;  // from the RCGC/PR group base
    uint32_t bit;
};

constexpr Gate gates[] = {
    {SYSCTL_PERIPH_ADC0, 0x38u, 0u},  {SYSCTL_PERIPH_GPIOA, 0x08u, 0u},
    {SYSCTL_PERIPH_GPIOB, 0x08u, 1u}, {SYSCTL_PERIPH_GPIOC, 0x08u, 2u},
    {SYSCTL_PERIPH_GPIOD, 0x08u, 3u}, {SYSCTL_PERIPH_GPIOE, 0x08u, 4u},
    {SYSCTL_PERIPH_GPIOF, 0x08u, 5u}, {SYSCTL_PERIPH_TIMER1, 0x04u, 1u},
    {SYSCTL_PERIPH_EEPROM0, 0x58u, 0u},
};

std::size_t gate_index;
bool ready_before;
bool ready_after;

void enable_one(void)
{
    const Gate &g = gates[gate_index];
    ready_before = SysCtlPeripheralReady(g.id);
    SysCtlPeripheralEnable(g.id);
}

void poll_ready(void)
{
    ready_after = false;
    for (int i = 0; i < 100 && !ready_after; ++i) {
        ready_after = SysCtlPeripheralReady(gates[gate_index].id);
    }
}

// Enabling one after another in the HAL's order: each sets only its own bit, keeps the bits of
// those before it, and the peripheral then reports ready.
TEST(SysCtlPeripheral, EnableSetsItsGateBitAndReadyFollows)
{
    drvtest::power_on();
    uint32_t expected[0x60] = {};
    for (gate_index = 0; gate_index < std::size(gates); ++gate_index) {
        const Gate &g = gates[gate_index];
        SCOPED_TRACE(gate_index);
        drvtest::run(enable_one);
        EXPECT_FALSE(ready_before);
        expected[g.offset] |= 1u << g.bit;
        for (const Gate &other : gates) {
            EXPECT_EQ(peek(SYSCTL_BASE + SYSCTL_O_RCGC_GROUP + other.offset), expected[other.offset]);
        }
        drvtest::run(poll_ready);
        EXPECT_TRUE(ready_after);
        EXPECT_NE(peek(SYSCTL_BASE + SYSCTL_O_PR_GROUP + g.offset) & (1u << g.bit), 0u);
    }
}

void reset_eeprom(void)
{
    SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0);
    SysCtlPeripheralReset(SYSCTL_PERIPH_EEPROM0);
}

TEST(SysCtlPeripheral, ResetSetsThenReleasesTheResetBit)
{
    drvtest::power_on();
    constexpr uint32_t SREEPROM = SYSCTL_BASE + SYSCTL_O_SR_GROUP + 0x58u;
    std::vector<uint32_t> sr_writes;
    for (const Access &a : drvtest::run_logged(reset_eeprom)) {
        if (a.write && a.address == SREEPROM) {
            sr_writes.push_back(a.value);
        }
    }
    EXPECT_EQ(sr_writes, (std::vector<uint32_t>{1u, 0u}));
    EXPECT_EQ(peek(SREEPROM), 0u);
}

// An identifier that names no gate (another tag, or a bit past the register) touches nothing.
void not_a_peripheral(void)
{
    for (const uint32_t id : {0x12340800u, 0xF0000820u}) {
        SysCtlPeripheralEnable(id);
        (void)SysCtlPeripheralReady(id);
        SysCtlPeripheralReset(id);
    }
}

TEST(SysCtlPeripheral, AnIdentifierOfNoPeripheralMakesNoAccess)
{
    drvtest::power_on();
    EXPECT_EQ(drvtest::run_logged(not_a_peripheral), std::vector<Access>{});
}

}  // namespace
