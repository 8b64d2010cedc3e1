// EEPROM controller: 32 blocks of 16 words, block/offset addressing, programming time, the
// start-up check and an injectable worn-out failure. Contents live on the board and survive
// power-on.
#include "chip.h"

namespace sim::detail {

namespace {

constexpr uint32_t eeprom_base = 0x400AF000u;
constexpr uint32_t WORKING = 1u << 0;
constexpr uint32_t WRBUSY = 1u << 5;
constexpr uint32_t RETRY_BITS = (1u << 2) | (1u << 3);  // ERETRY, PRETRY
constexpr uint32_t blocks = eeprom_words / 16u;

bool working()
{
    if (run.now < chip.eeprom.busy_until) {
        run.time_read = true;
        return true;
    }
    return false;
}

uint32_t &word() { return board.eeprom[chip.eeprom.block * 16u + chip.eeprom.offset]; }

void advance_offset()
{
    chip.eeprom.offset = (chip.eeprom.offset + 1u) & 0xFu;
    changed();
}

void program(uint32_t value)
{
    Eeprom &e = chip.eeprom;
    if (working()) {
        e.done_errors |= WRBUSY;  // the controller refuses the word
        return;
    }
    word() = value;
    e.done_errors = 0;
    e.busy_until = run.now + choices.eeprom_program_cycles;
}

}  // namespace

void eeprom_reset()
{
    const bool failing = chip.eeprom.failing;
    chip.eeprom = Eeprom{};
    chip.eeprom.failing = failing;
}

// The controller checks its storage when it comes out of reset; worn-out storage leaves the
// retry bits set.
void eeprom_clock_up(uint64_t at)
{
    chip.eeprom.busy_until = at + choices.eeprom_startup_cycles;
    chip.eeprom.supp = chip.eeprom.failing ? RETRY_BITS : 0u;
}

uint32_t eeprom_read(uint32_t offset, bool peek)
{
    const Eeprom &e = chip.eeprom;
    switch (offset) {
    case 0x000u: return (blocks << 16) | eeprom_words;
    case 0x004u: return e.block;
    case 0x008u: return e.offset;
    case 0x010u: return word();
    case 0x014u: {
        const uint32_t value = word();
        if (!peek) {
            advance_offset();
        }
        return value;
    }
    case 0x018u: return (working() ? WORKING : 0u) | e.done_errors;
    case 0x01Cu: return e.supp;
    default:
        if (!peek) {
            bad_register(eeprom_base + offset, false, 0);
        }
        return 0;
    }
}

void eeprom_write(uint32_t offset, uint32_t value)
{
    Eeprom &e = chip.eeprom;
    changed();
    switch (offset) {
    case 0x000u: case 0x018u: return;  // read-only
    case 0x004u:
        if (value < blocks) {
            e.block = value;
        }
        return;
    case 0x008u: e.offset = value & 0xFu; return;
    case 0x010u: program(value); return;
    case 0x014u: program(value); advance_offset(); return;
    case 0x01Cu: return;  // the retry bits are the controller's; nothing to start here
    default: bad_register(eeprom_base + offset, true, value); return;
    }
}

}  // namespace sim::detail
