// EEPROM controller: 32 blocks of 16 words, block/offset addressing, programming time, the
// start-up check and the injectable faults. Contents live on the board and survive power-on.
// The data registers are reached only as the facts allow: never while the controller works,
// never before a new block is in effect.
#include "chip.h"

namespace sim::detail {

namespace {

constexpr uint32_t eeprom_base = tm4c::base(tm4c::EEPROM);
constexpr uint32_t WORKING = tm4c::eeprom::EEDONE_WORKING;
constexpr uint32_t NOPERM = tm4c::eeprom::EEDONE_NOPERM;
constexpr uint32_t WRBUSY = tm4c::eeprom::EEDONE_WRBUSY;
constexpr uint32_t RETRY_BITS = tm4c::eeprom::EESUPP_RETRY;
constexpr uint32_t blocks = eeprom_words / 16u;
static_assert(((blocks << 16) | eeprom_words) == tm4c::eeprom::reset(tm4c::eeprom::EESIZE),
              "EESIZE reports the storage the board holds");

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

std::string where(uint32_t offset)
{
    return register_name(eeprom_base + offset) + " (" + hex(eeprom_base + offset) + ")";
}

// A data-register access the controller cannot serve stops the run; true when it may go on.
bool data_access_allowed(uint32_t offset, bool write)
{
    const Eeprom &e = chip.eeprom;
    const char *access = write ? "write of " : "read of ";
    if (run.now < e.block_ready_at) {
        fault(std::string("EEPROM: ") + access + where(offset) +
              " right after an EEBLOCK write: the new block is not in effect yet (" +
              std::to_string(e.block_ready_at - run.now) + " cycles to go)");
        return false;
    }
    if (!write && working()) {
        fault(std::string("EEPROM: read of ") + where(offset) +
              " while the controller is working (EEDONE.WORKING set)");
        return false;
    }
    return true;
}

void program(uint32_t value)
{
    Eeprom &e = chip.eeprom;
    if (working()) {
        e.done_errors |= WRBUSY;  // the controller refuses the word
        return;
    }
    if (e.failing == EepromFault::noperm || e.failing == EepromFault::busy) {
        e.done_errors = e.failing == EepromFault::noperm ? NOPERM : WRBUSY;
        return;
    }
    e.program_index = e.block * 16u + e.offset;
    e.program_old = word();
    e.program_started_at = run.now;
    word() = value;
    e.done_errors = 0;
    e.busy_until = run.now + choices.eeprom_program_cycles;
    e.program_ends_at = e.busy_until;
}

}  // namespace

void eeprom_reset()
{
    using namespace tm4c::eeprom;
    const EepromFault failing = chip.eeprom.failing;
    chip.eeprom = Eeprom{};
    chip.eeprom.block = reset(EEBLOCK);
    chip.eeprom.offset = reset(EEOFFSET);
    chip.eeprom.supp = reset(EESUPP);
    chip.eeprom.failing = failing;
}

void eeprom_software_reset()
{
    eeprom_reset();
    chip.eeprom.reset_since_power_on = true;
    board.eeprom_interrupted = false;
}

// The facts say only that a start-up after an interrupted write finds it (a retry bit) and
// that a reset recovers it; what the word then holds is not said. The choice: the word keeps
// its old value when the power went in the first half of the program time, else the new one.
void eeprom_power_cut()
{
    const Eeprom &e = chip.eeprom;
    if (run.now >= e.program_ends_at) {
        return;
    }
    if (run.now < e.program_started_at + (e.program_ends_at - e.program_started_at) / 2) {
        board.eeprom[e.program_index] = e.program_old;
    }
    board.eeprom_interrupted = true;
}

// The controller checks its storage when it comes out of reset: worn-out storage leaves the
// retry bits set every time, an interrupted write only until a software reset recovers it.
void eeprom_clock_up(uint64_t at)
{
    Eeprom &e = chip.eeprom;
    e.busy_until = at + choices.eeprom_startup_cycles;
    const bool retry = e.failing == EepromFault::worn ||
                       ((e.failing == EepromFault::recovered || board.eeprom_interrupted) &&
                        !e.reset_since_power_on);
    e.supp = retry ? RETRY_BITS : 0u;
}

uint32_t eeprom_read(uint32_t offset, bool peek)
{
    using namespace tm4c::eeprom;
    const Eeprom &e = chip.eeprom;
    switch (offset) {
    case EESIZE: return (blocks << 16) | eeprom_words;
    case EEBLOCK: return e.block;
    case EEOFFSET: return e.offset;
    case EERDWR: return peek || data_access_allowed(offset, false) ? word() : 0u;
    case EERDWRINC: {
        if (peek) {
            return word();
        }
        if (!data_access_allowed(offset, false)) {
            return 0;
        }
        const uint32_t value = word();
        advance_offset();
        return value;
    }
    case EEDONE: return (working() ? WORKING : 0u) | e.done_errors;
    case EESUPP: return e.supp;
    default:
        if (!peek) {
            bad_register(eeprom_base + offset, false, 0);
        }
        return 0;
    }
}

void eeprom_write(uint32_t offset, uint32_t value)
{
    using namespace tm4c::eeprom;
    Eeprom &e = chip.eeprom;
    changed();
    switch (offset) {
    case EESIZE: case EEDONE: return;  // read-only
    case EEBLOCK:
        // Every accepted write reloads the block, whether or not it names another.
        if (value < blocks) {
            e.block = value;
            e.block_ready_at = run.now + sysclks_to_cycles(choices.eeprom_block_settle_sysclks);
        }
        return;
    case EEOFFSET: e.offset = value & 0xFu; return;
    case EERDWR:
        if (data_access_allowed(offset, true)) {
            program(value);
        }
        return;
    case EERDWRINC:
        if (data_access_allowed(offset, true)) {
            program(value);
            advance_offset();
        }
        return;
    case EESUPP: return;  // the retry bits are the controller's; nothing to start here
    default: bad_register(eeprom_base + offset, true, value); return;
    }
}

}  // namespace sim::detail
