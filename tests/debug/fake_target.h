// A stand-in for the emulated board behind the debug port: RAM, the flash with its controller,
// a few system registers, and a core that "runs" by counting: each tick while running it adds
// one to the word at counter_address and moves its PC on by one halfword, around a loop of
// loop_length bytes from loop_start.
#pragma once

#include "flash_controller.h"
#include "debug/target.h"

#include <cstdint>
#include <map>
#include <vector>

namespace debug_test {

class FakeTarget : public debug::Target {
public:
    static constexpr std::uint32_t ram_base = 0x2000'0000;
    static constexpr std::uint32_t ram_size = 32 * 1024;
    static constexpr std::uint32_t flash_size = 256 * 1024;
    static constexpr std::uint32_t counter_address = ram_base + 0x100;
    static constexpr std::uint32_t loop_start = 0x100;
    static constexpr std::uint32_t loop_length = 0x20;
    static constexpr std::uint32_t reset_sp = 0x2000'8000;

    FakeTarget();

    void tick();
    static std::uint32_t next_pc(std::uint32_t pc) {
        return loop_start + (pc + 2 - loop_start) % loop_length;
    }
    std::uint32_t counter() const;

    bool read(std::uint32_t address, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;
    void halt() override;
    void resume() override;
    void step() override;
    bool halted() override { return halted_; }
    debug::HaltReason halt_reason() override { return reason_; }
    unsigned matched_watchpoint() override { return matched_; }
    bool sleeping() override { return false; }
    bool locked_up() override { return false; }
    std::uint32_t core_register(unsigned regsel) override;
    void set_core_register(unsigned regsel, std::uint32_t value) override;
    void reset(bool halt_at_reset_vector) override;
    void mask_interrupts(bool masked) override { interrupts_masked = masked; }
    void set_vector_catch(std::uint32_t bits) override { vector_catch = bits; }
    void set_breakpoints(const std::uint32_t *addresses, unsigned count) override;
    void set_watchpoints(const debug::Watchpoint *watchpoints, unsigned count) override;
    std::uint64_t cycles() override { return clock; }

    std::vector<std::uint8_t> flash;
    debug::FlashController flash_controller;
    std::vector<std::uint8_t> ram;
    std::vector<std::uint32_t> breakpoints;
    std::vector<debug::Watchpoint> watchpoints;
    std::map<std::uint32_t, std::uint32_t> system_registers;
    std::uint32_t registers[96] = {};
    std::uint32_t vector_catch = 0;
    bool interrupts_masked = false;
    unsigned resets = 0;
    std::uint64_t clock = 0;  // processor cycles, moved on by the test

private:
    void execute();
    void stop(debug::HaltReason reason);

    bool halted_ = false;
    debug::HaltReason reason_ = debug::HaltReason::request;
    unsigned matched_ = 0;
};

}  // namespace debug_test
