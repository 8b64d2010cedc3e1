#include "mem_ap.h"

namespace debug {
namespace {

constexpr unsigned reg_csw = 0x00;
constexpr unsigned reg_tar = 0x04;
constexpr unsigned reg_drw = 0x0C;
constexpr unsigned reg_bd0 = 0x10;
constexpr unsigned reg_bd3 = 0x1C;
constexpr unsigned reg_cfg = 0xF4;
constexpr unsigned reg_base = 0xF8;
constexpr unsigned reg_idr = 0xFC;

constexpr std::uint32_t csw_size_mask = 0x7;
constexpr std::uint32_t csw_addrinc_single = 1u << 4;
constexpr std::uint32_t csw_device_enable = 1u << 6;
// The auto-increment carries within a 4 KB block, as on the Cortex-M3 and M4.
constexpr std::uint32_t tar_increment_block = 0xFFF;

}  // namespace

unsigned MemAp::size_bytes() const {
    switch (csw_ & csw_size_mask) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 0;  // reserved sizes fault
    }
}

// Byte and halfword transfers use the byte lanes of their address, as on the AHB.
bool MemAp::transfer(std::uint32_t address, bool write, std::uint32_t &lanes) {
    const unsigned size = size_bytes();
    if (size == 0 || (address & (size - 1)) != 0) return false;
    const unsigned shift = (address & 3u) * 8;
    const std::uint32_t mask = size == 4 ? 0xFFFF'FFFFu : ((1u << (size * 8)) - 1) << shift;
    if (write) return bus_.write(address, size, (lanes & mask) >> shift);
    std::uint32_t value = 0;
    if (!bus_.read(address, size, value)) {
        lanes = 0;
        return false;
    }
    lanes = (value << shift) & mask;
    return true;
}

void MemAp::increment() {
    if ((csw_ & csw_addrinc_single) == 0) return;
    tar_ = (tar_ & ~tar_increment_block) | ((tar_ + size_bytes()) & tar_increment_block);
}

bool MemAp::read(unsigned register_address, std::uint32_t &value) {
    value = 0;
    switch (register_address) {
    case reg_csw: value = csw_; return true;
    case reg_tar: value = tar_; return true;
    case reg_drw: {
        const bool ok = transfer(tar_, false, value);
        increment();  // a faulting transfer moves the TAR on as well, as the Cortex-M4's does
        return ok;
    }
    case reg_cfg: value = cfg; return true;
    case reg_base: value = base; return true;
    case reg_idr: value = idr; return true;
    default: break;
    }
    if (register_address >= reg_bd0 && register_address <= reg_bd3)
        return transfer((tar_ & ~0xFu) | (register_address - reg_bd0), false, value);
    return true;  // unimplemented registers read as zero
}

bool MemAp::write(unsigned register_address, std::uint32_t value) {
    switch (register_address) {
    case reg_csw: csw_ = (value & csw_writable) | csw_device_enable; return true;
    case reg_tar: tar_ = value; return true;
    case reg_drw: {
        const bool ok = transfer(tar_, true, value);
        increment();
        return ok;
    }
    default: break;
    }
    if (register_address >= reg_bd0 && register_address <= reg_bd3)
        return transfer((tar_ & ~0xFu) | (register_address - reg_bd0), true, value);
    return true;
}

}  // namespace debug
