// The TM4C123GH6PM's flash memory controller over the flash contents: programming and erase
// through FMA/FMD/FMC, the 32-word write buffer through FMC2/FWBVAL/FWBn, the interrupt status,
// the size registers, and the system-control registers a flash programmer reads to name the
// chip and its protection (DID0, DID1, DC0, DC1, FMPREn, FMPPEn).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tm4c_registers.h"

namespace debug {

// Identification the chip's facts leave open, chosen so that a flash programmer's table of
// parts names a TM4C123GH6PM (class Blizzard/TM4C123x, part 0xA1).
struct ChipIdentity {
    std::uint32_t did0 = 0x1005'0101;  // version 1, class 0x05, revision B1
    std::uint32_t did1 = 0x10A1'602E;  // version 1, family 0, part 0xA1, 64 pins, industrial, LQFP, RoHS
    std::uint32_t dc0 = 0x007F'007F;   // 32 KB SRAM, 256 KB flash
    std::uint32_t dc1 = 0x1333'2FFF;   // debug, PLL, MPU, two 1 Msps ADCs, 80 MHz, PWM, CAN, watchdogs
    std::uint32_t ssize = 0x7F;        // SRAM size in 256-byte units, less one: 32 KB
    // Read by a flash programmer for the clock it reports: F 50, R 1, the 400 MHz PLL from the
    // 16 MHz crystal.
    std::uint32_t pllcfg = (50u << 5) | 1u;
};

class FlashController {
public:
    static constexpr std::uint32_t registers_base = tm4c::base_named("Flash controller");
    static constexpr std::uint32_t system_control_base = tm4c::base(tm4c::SYSCTL);
    static constexpr std::uint32_t page_size = 1024;        // the erase unit
    static constexpr std::uint32_t protection_block = 2048;  // one FMPPE/FMPRE bit each
    static constexpr std::uint16_t write_key = 0xA442;

    // FCRIS / FCIM / FCMISC bits.
    static constexpr std::uint32_t access_violation = 1u << 0;
    static constexpr std::uint32_t programming_done = 1u << 1;
    static constexpr std::uint32_t invalid_data = 1u << 10;

    // flash: the whole array, a multiple of 2 KB up to 256 KB (erased flash reads 0xFF).
    explicit FlashController(std::span<std::uint8_t> flash, ChipIdentity identity = {});

    // Word accesses to the flash controller block and to the system-control registers listed
    // above; false: the address is not one of them.
    bool owns(std::uint32_t address) const;
    bool read(std::uint32_t address, std::uint32_t &value);
    bool write(std::uint32_t address, std::uint32_t value);

    // A reset brings back the committed protection, dropping uncommitted changes.
    void reset();
    // The controller's interrupt line (flash and EEPROM share IRQ 29).
    bool interrupt() const { return (raw_status_ & interrupt_mask_) != 0; }

private:
    bool controller_read(std::uint32_t offset, std::uint32_t &value) const;
    bool controller_write(std::uint32_t offset, std::uint32_t value);
    bool system_read(std::uint32_t offset, std::uint32_t &value) const;
    bool system_write(std::uint32_t offset, std::uint32_t value);

    void command(std::uint32_t fmc);
    void write_buffer_command();
    bool writable(std::uint32_t address) const;
    void program_word(std::uint32_t address, std::uint32_t value);
    void erase_page(std::uint32_t address);
    void mass_erase();
    void commit(std::uint32_t which);

    static constexpr unsigned protection_registers = 4;
    static constexpr unsigned write_buffer_words = 32;

    std::span<std::uint8_t> flash_;
    ChipIdentity identity_;
    std::uint32_t fma_ = 0;
    std::uint32_t fmd_ = 0;
    std::uint32_t raw_status_ = 0;
    std::uint32_t interrupt_mask_ = 0;
    std::uint32_t write_buffer_valid_ = 0;
    std::array<std::uint32_t, write_buffer_words> write_buffer_{};
    std::array<std::uint32_t, protection_registers> fmpre_{};
    std::array<std::uint32_t, protection_registers> fmppe_{};
    std::array<std::uint32_t, protection_registers> committed_fmpre_{};
    std::array<std::uint32_t, protection_registers> committed_fmppe_{};
};

}  // namespace debug
