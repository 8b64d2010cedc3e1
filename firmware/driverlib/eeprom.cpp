// On-chip EEPROM: start-up check and whole-word transfers, all blocking.
//
// Byte address a names word a / 4, i.e. block a / 64, offset (a / 4) % 16. Byte counts are
// taken in whole words; words past the end of the EEPROM are not transferred.
#include "eeprom.h"

#include "hw_access.h"
#include "sysctl.h"
#include "tm4c123gh6pm_regs.h"

namespace {

constexpr uint32_t WORD_COUNT = EEPROM_BLOCK_COUNT * EEPROM_WORDS_PER_BLOCK;
constexpr uint32_t RETRY_BITS = EEPROM_EESUPP_PRETRY | EEPROM_EESUPP_ERETRY;
constexpr uint32_t PROGRAM_ERROR_BITS = EEPROM_EEDONE_NOPERM | EEPROM_EEDONE_WRBUSY;
// A new block answers only a few clocks after EEBLOCK is written; every register read takes
// at least one clock, and nothing else tells when the block is in effect.
constexpr uint32_t BLOCK_SETTLE_READS = 4u;

uint32_t reg(uint32_t offset)
{
    return EEPROM_BASE + offset;
}

// No time limit: a program that has to erase the copy buffer may take well over a second.
void wait_while_working()
{
    while ((hw_read32(reg(EEPROM_O_EEDONE)) & EEPROM_EEDONE_WORKING) != 0u) {
    }
}

void wait_until_clocked()
{
    while (!SysCtlPeripheralReady(SYSCTL_PERIPH_EEPROM0)) {
    }
}

// Points the controller at a word; the block register is written only when the block changes.
void select_word(uint32_t word_index, bool new_block)
{
    if (new_block) {
        hw_write32(reg(EEPROM_O_EEBLOCK), word_index / EEPROM_WORDS_PER_BLOCK);
        for (uint32_t i = 0u; i < BLOCK_SETTLE_READS; ++i) {
            (void)hw_read32(reg(EEPROM_O_EEBLOCK));
        }
    }
    hw_write32(reg(EEPROM_O_EEOFFSET), word_index % EEPROM_WORDS_PER_BLOCK);
}

uint32_t words_in_range(uint32_t address, uint32_t count)
{
    const uint32_t first = address / 4u;
    if (first >= WORD_COUNT) {
        return 0u;
    }
    const uint32_t words = count / 4u;
    return words < WORD_COUNT - first ? words : WORD_COUNT - first;
}

}  // namespace

// Expects the clock gate to be on already. Retry bits before the reset mean the last write or
// erase was cut short; the reset recovers it, and only bits that survive the reset are an error.
uint32_t EEPROMInit(void)
{
    wait_until_clocked();
    wait_while_working();
    const bool interrupted = (hw_read32(reg(EEPROM_O_EESUPP)) & RETRY_BITS) != 0u;

    SysCtlPeripheralReset(SYSCTL_PERIPH_EEPROM0);
    wait_until_clocked();
    wait_while_working();
    if ((hw_read32(reg(EEPROM_O_EESUPP)) & RETRY_BITS) != 0u) {
        return EEPROM_INIT_ERROR;
    }
    return interrupted ? EEPROM_INIT_RETRY : EEPROM_INIT_OK;
}

void EEPROMRead(uint32_t *data, uint32_t address, uint32_t count)
{
    const uint32_t words = words_in_range(address, count);
    uint32_t index = address / 4u;
    wait_while_working();
    for (uint32_t i = 0u; i < words; ++i, ++index) {
        select_word(index, i == 0u || index % EEPROM_WORDS_PER_BLOCK == 0u);
        data[i] = hw_read32(reg(EEPROM_O_EERDWR));
    }
}

// Stops at the first word the controller refuses and returns its error bits.
uint32_t EEPROMProgram(uint32_t *data, uint32_t address, uint32_t count)
{
    const uint32_t words = words_in_range(address, count);
    uint32_t index = address / 4u;
    for (uint32_t i = 0u; i < words; ++i, ++index) {
        wait_while_working();
        select_word(index, i == 0u || index % EEPROM_WORDS_PER_BLOCK == 0u);
        hw_write32(reg(EEPROM_O_EERDWR), data[i]);
        wait_while_working();
        const uint32_t errors = hw_read32(reg(EEPROM_O_EEDONE)) & PROGRAM_ERROR_BITS;
        if (errors != 0u) {
            return errors;
        }
    }
    return 0u;
}
