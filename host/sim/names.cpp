// Register names for fault messages, from the register map, and what lies at addresses without
// a register. Only the fault path and the debug port's reads use this file.
#include "chip.h"

#include <cstdio>

namespace sim::detail {

namespace {

std::string offset_text(uint32_t offset)
{
    char text[16];
    // Twelve bytes hold the longest result, "+0x", eight hex digits and the terminator, so even a
    // full 32-bit offset fits.
    std::snprintf(text, sizeof text, "+0x%03X", offset);
    return text;
}

// The register's own name within its modelled peripheral, "" if the chip has none there.
std::string local_name(const tm4c::Peripheral &peripheral, uint32_t offset)
{
    const tm4c::Found found = tm4c::find_register(peripheral.registers, offset);
    if (found.reg == nullptr) {
        return "";
    }
    switch (found.reg->shape) {
    case tm4c::numbered: return found.reg->name + std::to_string(found.index);
    case tm4c::grouped: return std::string(found.reg->name) + tm4c::gate_group_name(found.index);
    default: return found.reg->name;
    }
}

const tm4c::Peripheral *modelled_at(uint32_t address)
{
    const tm4c::Peripheral *peripheral = tm4c::peripheral_at(address);
    return peripheral != nullptr && !peripheral->registers.empty() ? peripheral : nullptr;
}

}  // namespace

bool chip_has_register(uint32_t address)
{
    const tm4c::Peripheral *peripheral = tm4c::peripheral_at(address);
    if (peripheral == nullptr) {
        return false;
    }
    return peripheral->registers.empty() ||
           tm4c::find_register(peripheral->registers, address - peripheral->base).reg != nullptr;
}

std::string register_name(uint32_t address)
{
    const tm4c::Peripheral *peripheral = tm4c::peripheral_at(address);
    if (peripheral == nullptr) {
        return "";
    }
    const uint32_t offset = address - peripheral->base;
    if (peripheral->registers.empty()) {
        return std::string(peripheral->name) + " " + offset_text(offset);
    }
    const std::string local = local_name(*peripheral, offset);
    return local.empty() ? "" : std::string(peripheral->name) + " " + local;
}

std::string absent_reason(uint32_t address)
{
    if (const tm4c::Peripheral *peripheral = modelled_at(address)) {
        return std::string("absent: ") + peripheral->name + " has no register at " +
               offset_text(address - peripheral->base);
    }
    if (address >= 0x40000000u && address < 0x40100000u) {
        return "not modelled: a peripheral the simulator does not model";
    }
    if (address >= 0x42000000u && address < 0x44000000u) {
        return "not modelled: peripheral bit-band alias";
    }
    if (address >= 0xE0000000u && address < 0xE0100000u) {
        return "not modelled: private peripheral bus outside the NVIC page";
    }
    if (address < 0x00040000u || (address >= 0x20000000u && address < 0x20008000u) ||
        (address >= 0x22000000u && address < 0x22100000u) ||
        (address >= 0x01000000u && address < 0x01010000u)) {
        return "not modelled: memory is not reached through register accesses";
    }
    return "absent: no memory or peripheral at this address";
}

}  // namespace sim::detail
