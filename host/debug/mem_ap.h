// The AHB memory access port of a Cortex-M4 (ADIv5 MEM-AP): CSW, TAR, DRW, BD0-BD3, CFG,
// BASE, IDR. Transfers go to the Bus; a transfer the bus refuses is a fault.
#pragma once

#include "bus.h"

#include <cstdint>

namespace debug {

class MemAp {
public:
    explicit MemAp(Bus &bus) : bus_(bus) {}

    // register_address: the byte address within the AP (bank * 16 + A[3:2] * 4).
    // false: the access faulted (STICKYERR); a read then returns 0.
    bool read(unsigned register_address, std::uint32_t &value);
    bool write(unsigned register_address, std::uint32_t value);

    static constexpr std::uint32_t idr = 0x2477'0011;   // AHB-AP of a Cortex-M4
    static constexpr std::uint32_t base = 0xE00F'F003;  // ROM table, present, ADIv5 format
    static constexpr std::uint32_t cfg = 0;             // little-endian, 32-bit addresses

private:
    bool transfer(std::uint32_t address, bool write, std::uint32_t &lanes);
    void increment();
    unsigned size_bytes() const;

    Bus &bus_;
    std::uint32_t csw_ = csw_reset;
    std::uint32_t tar_ = 0;

    static constexpr std::uint32_t csw_reset = 0x0300'0040;  // HPROT data/privileged, DeviceEn
    static constexpr std::uint32_t csw_writable = 0xFF00'0017;  // Prot, AddrInc single, Size
};

}  // namespace debug
