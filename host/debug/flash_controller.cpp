#include "flash_controller.h"

#include <algorithm>

namespace debug {
namespace {

constexpr std::uint32_t fma = 0x000;
constexpr std::uint32_t fmd = 0x004;
constexpr std::uint32_t fmc = 0x008;
constexpr std::uint32_t fcris = 0x00C;
constexpr std::uint32_t fcim = 0x010;
constexpr std::uint32_t fcmisc = 0x014;
constexpr std::uint32_t fmc2 = 0x020;
constexpr std::uint32_t fwbval = 0x030;
constexpr std::uint32_t fwb0 = 0x100;
constexpr std::uint32_t fsize = 0xFC0;
constexpr std::uint32_t ssize = 0xFC4;

constexpr std::uint32_t did0 = tm4c::sysctl::at("DID0");
constexpr std::uint32_t did1 = tm4c::sysctl::at("DID1");
constexpr std::uint32_t dc0 = tm4c::sysctl::at("DC0");
constexpr std::uint32_t dc1 = tm4c::sysctl::at("DC1");
// The flash protection and PLL registers of system control: not in the simulated chip's table.
constexpr std::uint32_t pllcfg = 0x064;
constexpr std::uint32_t fmpre_legacy = 0x130;
constexpr std::uint32_t fmppe_legacy = 0x134;
constexpr std::uint32_t fmpre0 = 0x200;
constexpr std::uint32_t fmppe0 = 0x400;

constexpr std::uint32_t fmc_write = 1u << 0;
constexpr std::uint32_t fmc_erase = 1u << 1;
constexpr std::uint32_t fmc_merase = 1u << 2;
constexpr std::uint32_t fmc_comt = 1u << 3;
constexpr std::uint32_t fmc2_wrbuf = 1u << 0;
constexpr std::uint32_t fma_offset_mask = 0x3'FFFF;
constexpr std::uint32_t status_bits = 0x2E07;  // ARIS PRIS ERIS VOLTRIS INVDRIS ERRIS PROGRIS

constexpr std::uint32_t unit_registers_end = 0x1000;

}  // namespace

FlashController::FlashController(std::span<std::uint8_t> flash, ChipIdentity identity)
    : flash_(flash), identity_(identity) {
    fmpre_.fill(0xFFFF'FFFF);
    fmppe_.fill(0xFFFF'FFFF);
    committed_fmpre_ = fmpre_;
    committed_fmppe_ = fmppe_;
}

void FlashController::reset() {
    fmpre_ = committed_fmpre_;
    fmppe_ = committed_fmppe_;
    fma_ = fmd_ = 0;
    raw_status_ = interrupt_mask_ = write_buffer_valid_ = 0;
}

bool FlashController::owns(std::uint32_t address) const {
    std::uint32_t ignored = 0;
    if (address - registers_base < unit_registers_end) return controller_read(address - registers_base, ignored);
    if (address - system_control_base < unit_registers_end) return system_read(address - system_control_base, ignored);
    return false;
}

bool FlashController::read(std::uint32_t address, std::uint32_t &value) {
    value = 0;
    if (address - registers_base < unit_registers_end) return controller_read(address - registers_base, value);
    if (address - system_control_base < unit_registers_end) return system_read(address - system_control_base, value);
    return false;
}

bool FlashController::write(std::uint32_t address, std::uint32_t value) {
    if (address - registers_base < unit_registers_end) return controller_write(address - registers_base, value);
    if (address - system_control_base < unit_registers_end) return system_write(address - system_control_base, value);
    return false;
}

bool FlashController::controller_read(std::uint32_t offset, std::uint32_t &value) const {
    if (offset >= fwb0 && offset < fwb0 + 4 * write_buffer_words) {
        value = write_buffer_[(offset - fwb0) / 4];
        return true;
    }
    switch (offset) {
    case fma: value = fma_; return true;
    case fmd: value = fmd_; return true;
    case fmc:
    case fmc2: value = 0; return true;  // every operation has finished by the next read
    case fcris: value = raw_status_; return true;
    case fcim: value = interrupt_mask_; return true;
    case fcmisc: value = raw_status_ & interrupt_mask_; return true;
    case fwbval: value = write_buffer_valid_; return true;
    case fsize: value = static_cast<std::uint32_t>(flash_.size() / protection_block) - 1; return true;
    case ssize: value = identity_.ssize; return true;
    default: return false;
    }
}

bool FlashController::controller_write(std::uint32_t offset, std::uint32_t value) {
    if (offset >= fwb0 && offset < fwb0 + 4 * write_buffer_words) {
        const std::uint32_t index = (offset - fwb0) / 4;
        write_buffer_[index] = value;
        write_buffer_valid_ |= 1u << index;
        return true;
    }
    switch (offset) {
    case fma: fma_ = value & fma_offset_mask; return true;
    case fmd: fmd_ = value; return true;
    case fmc: command(value); return true;
    case fmc2:
        if ((value >> 16) == write_key && (value & fmc2_wrbuf) != 0) write_buffer_command();
        return true;
    case fcim: interrupt_mask_ = value & status_bits; return true;
    case fcmisc: raw_status_ &= ~(value & status_bits); return true;
    case fwbval: write_buffer_valid_ = value; return true;
    case fcris:
    case fsize:
    case ssize: return true;  // read-only
    default: return false;
    }
}

bool FlashController::system_read(std::uint32_t offset, std::uint32_t &value) const {
    switch (offset) {
    case did0: value = identity_.did0; return true;
    case did1: value = identity_.did1; return true;
    case dc0: value = identity_.dc0; return true;
    case dc1: value = identity_.dc1; return true;
    case pllcfg: value = identity_.pllcfg; return true;
    case fmpre_legacy: value = fmpre_[0]; return true;
    case fmppe_legacy: value = fmppe_[0]; return true;
    default: break;
    }
    if (offset >= fmpre0 && offset < fmpre0 + 4 * protection_registers) {
        value = fmpre_[(offset - fmpre0) / 4];
        return true;
    }
    if (offset >= fmppe0 && offset < fmppe0 + 4 * protection_registers) {
        value = fmppe_[(offset - fmppe0) / 4];
        return true;
    }
    return false;
}

// Protection bits only go from 1 (open) to 0 (protected); only a recovery would set them again.
bool FlashController::system_write(std::uint32_t offset, std::uint32_t value) {
    if (offset == fmpre_legacy) offset = fmpre0;
    if (offset == fmppe_legacy) offset = fmppe0;
    if (offset >= fmpre0 && offset < fmpre0 + 4 * protection_registers) {
        fmpre_[(offset - fmpre0) / 4] &= value;
        return true;
    }
    if (offset >= fmppe0 && offset < fmppe0 + 4 * protection_registers) {
        fmppe_[(offset - fmppe0) / 4] &= value;
        return true;
    }
    std::uint32_t ignored = 0;
    return system_read(offset, ignored);  // the identification registers are read-only
}

// One operation per write; with several command bits set, the first of WRITE, ERASE, MERASE,
// COMT is done.
void FlashController::command(std::uint32_t value) {
    if ((value >> 16) != write_key) return;
    if ((value & fmc_write) != 0) program_word(fma_ & ~3u, fmd_);
    else if ((value & fmc_erase) != 0) erase_page(fma_);
    else if ((value & fmc_merase) != 0) mass_erase();
    else if ((value & fmc_comt) != 0) commit(fma_);
}

void FlashController::write_buffer_command() {
    const std::uint32_t block = fma_ & ~(4 * write_buffer_words - 1);
    for (unsigned i = 0; i < write_buffer_words; ++i) {
        if ((write_buffer_valid_ & (1u << i)) != 0) program_word(block + 4 * i, write_buffer_[i]);
    }
    write_buffer_valid_ = 0;
}

bool FlashController::writable(std::uint32_t address) const {
    if (address >= flash_.size()) return false;
    const std::uint32_t block = address / protection_block;
    return ((fmppe_[block / 32] >> (block % 32)) & 1) != 0;
}

// Programming can only clear bits: a word that is not erased keeps the AND of old and new,
// and the attempt to set a bit is reported as invalid data.
void FlashController::program_word(std::uint32_t address, std::uint32_t value) {
    if (!writable(address)) {
        raw_status_ |= access_violation;
        return;
    }
    std::uint32_t old = 0;
    for (unsigned i = 0; i < 4; ++i) old |= static_cast<std::uint32_t>(flash_[address + i]) << (8 * i);
    if ((value & ~old) != 0) raw_status_ |= invalid_data;
    const std::uint32_t stored = old & value;
    for (unsigned i = 0; i < 4; ++i) flash_[address + i] = static_cast<std::uint8_t>(stored >> (8 * i));
    raw_status_ |= programming_done;
}

void FlashController::erase_page(std::uint32_t address) {
    const std::uint32_t page = address & ~(page_size - 1);
    if (!writable(page)) {
        raw_status_ |= access_violation;
        return;
    }
    std::fill_n(flash_.begin() + page, page_size, std::uint8_t{0xFF});
    raw_status_ |= programming_done;
}

// A mass erase with any block protected erases nothing.
void FlashController::mass_erase() {
    for (std::uint32_t block = 0; block < flash_.size(); block += protection_block) {
        if (!writable(block)) {
            raw_status_ |= access_violation;
            return;
        }
    }
    std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
    raw_status_ |= programming_done;
}

// FMA 2n commits FMPREn, 2n+1 FMPPEn; the boot configuration is not modelled.
void FlashController::commit(std::uint32_t which) {
    const std::uint32_t n = which / 2;
    if (n >= protection_registers) {
        raw_status_ |= access_violation;
        return;
    }
    if (which % 2 == 0) committed_fmpre_[n] = fmpre_[n];
    else committed_fmppe_[n] = fmppe_[n];
    raw_status_ |= programming_done;
}

}  // namespace debug
