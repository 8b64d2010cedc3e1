#include "fake_target.h"

#include <algorithm>

namespace debug_test {
namespace {

constexpr unsigned reg_sp = 13;
constexpr unsigned reg_pc = 15;
constexpr unsigned reg_xpsr = 16;
constexpr unsigned reg_msp = 17;
constexpr std::uint32_t thumb_bit = 1u << 24;

std::uint32_t load(const std::vector<std::uint8_t> &bytes, std::uint32_t offset, unsigned size) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

void store(std::vector<std::uint8_t> &bytes, std::uint32_t offset, unsigned size, std::uint32_t value) {
    for (unsigned i = 0; i < size; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

FakeTarget::FakeTarget()
    : flash(flash_size, 0xFF), flash_controller(flash), ram(ram_size, 0) {
    store(flash, 0, 4, reset_sp);
    store(flash, 4, 4, loop_start | 1);
    // The clock registers a flash programmer reads, at their reset values.
    system_registers[0x400F'E060] = 0x078E'3AD1;  // RCC
    system_registers[0x400F'E064] = 0;            // PLLCFG
    system_registers[0x400F'E070] = 0x07C0'6810;  // RCC2
    reset(false);
    resets = 0;
}

std::uint32_t FakeTarget::counter() const { return load(ram, counter_address - ram_base, 4); }

void FakeTarget::tick() {
    if (halted_) return;
    const std::uint32_t pc = registers[reg_pc];
    if (std::find(breakpoints.begin(), breakpoints.end(), pc) != breakpoints.end()) {
        stop(debug::HaltReason::breakpoint);
        return;
    }
    execute();
}

void FakeTarget::execute() {
    store(ram, counter_address - ram_base, 4, counter() + 1);
    registers[reg_pc] = next_pc(registers[reg_pc]);
    for (const auto &w : watchpoints) {
        const std::uint32_t mask = ~((1u << w.ignored_low_bits) - 1);
        if (w.access != debug::WatchAccess::read && (counter_address & mask) == (w.address & mask)) {
            matched_ = w.comparator;
            stop(debug::HaltReason::watchpoint);
            return;
        }
    }
}

void FakeTarget::stop(debug::HaltReason reason) {
    halted_ = true;
    reason_ = reason;
}

bool FakeTarget::read(std::uint32_t address, unsigned size, std::uint32_t &value) {
    if (address - ram_base < ram_size) {
        value = load(ram, address - ram_base, size);
        return true;
    }
    if (address < flash_size) {
        value = load(flash, address, size);
        return true;
    }
    if (size == 4 && flash_controller.owns(address)) return flash_controller.read(address, value);
    if (auto it = system_registers.find(address); it != system_registers.end()) {
        value = it->second;
        return true;
    }
    if (address - 0xE000'E000 < 0x1000) {  // the rest of the SCS: read as zero
        value = 0;
        return true;
    }
    return false;
}

bool FakeTarget::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (address - ram_base < ram_size) {
        store(ram, address - ram_base, size, value);
        return true;
    }
    if (size == 4 && flash_controller.owns(address)) return flash_controller.write(address, value);
    if (system_registers.count(address) != 0 || address - 0xE000'E000 < 0x1000) {
        system_registers[address] = value;
        return true;
    }
    return false;  // flash is written through its controller only
}

void FakeTarget::halt() { stop(debug::HaltReason::request); }

void FakeTarget::resume() { halted_ = false; }

void FakeTarget::step() {
    execute();
    if (!halted_) stop(debug::HaltReason::request);
}

std::uint32_t FakeTarget::core_register(unsigned regsel) {
    return regsel < 96 ? registers[regsel] : 0;
}

void FakeTarget::set_core_register(unsigned regsel, std::uint32_t value) {
    if (regsel < 96) registers[regsel] = value;
}

void FakeTarget::reset(bool halt_at_reset_vector) {
    std::fill(std::begin(registers), std::end(registers), 0u);
    registers[reg_sp] = registers[reg_msp] = load(flash, 0, 4);
    registers[reg_pc] = load(flash, 4, 4) & ~1u;
    registers[reg_xpsr] = thumb_bit;
    flash_controller.reset();
    ++resets;
    halted_ = halt_at_reset_vector;
    reason_ = debug::HaltReason::vector_catch;
}

void FakeTarget::set_breakpoints(const std::uint32_t *addresses, unsigned count) {
    breakpoints.assign(addresses, addresses + count);
}

void FakeTarget::set_watchpoints(const debug::Watchpoint *list, unsigned count) {
    watchpoints.assign(list, list + count);
}

}  // namespace debug_test
