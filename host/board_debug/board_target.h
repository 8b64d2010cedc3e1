// The emulated board as a debugger sees it: the chip image's core and the simulated chip
// behind the debug components of host/debug.
#pragma once

#include <cstdint>
#include <vector>

#include "flash_controller.h"
#include "image_core.h"
#include "target.h"

namespace board_debug {

class BoardTarget final : public debug::Target {
public:
    // The core must run with emu::Options::stepping (single step).
    explicit BoardTarget(image_core::ImageCore &core);

    bool read(std::uint32_t address, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;

    void halt() override;
    void resume() override;
    void step() override;
    bool halted() override;
    debug::HaltReason halt_reason() override { return reason_; }
    unsigned matched_watchpoint() override { return 0; }
    bool sleeping() override { return false; }
    bool locked_up() override;

    std::uint32_t core_register(unsigned regsel) override;
    void set_core_register(unsigned regsel, std::uint32_t value) override;

    void reset(bool halt_at_reset_vector) override;
    void mask_interrupts(bool masked) override { masked_ = masked; }
    void set_vector_catch(std::uint32_t) override {}
    void set_breakpoints(const std::uint32_t *addresses, unsigned count) override;
    void set_watchpoints(const debug::Watchpoint *, unsigned) override {}

    debug::FlashController &flash_controller() { return flash_; }

private:
    bool word_read(std::uint32_t address, std::uint32_t &value);
    bool word_write(std::uint32_t address, std::uint32_t value);

    image_core::ImageCore &core_;
    debug::FlashController flash_;
    bool halted_ = false;
    bool masked_ = false;
    debug::HaltReason reason_ = debug::HaltReason::request;
};

}  // namespace board_debug
