// The emulated board as a debugger sees it: the chip image's core and the simulated chip
// behind the debug components of host/debug.
#pragma once

#include <cstdint>
#include <vector>

#include "flash_controller.h"
#include "image_core.h"
#include "debug/target.h"

namespace board_debug {

class BoardTarget final : public debug::Target {
public:
    // fast_forward: the run's choice of the simulated chip's fast-forward, which every
    // debugger action that changes the machine sets afresh (forgetting the pass it compares
    // against), so that no skipped pass hides what the debugger did.
    BoardTarget(image_core::ImageCore &core, bool fast_forward);

    bool read(std::uint32_t address, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;

    void halt() override;
    void resume() override;
    void step() override;
    bool halted() override;
    debug::HaltReason halt_reason() override { return reason_; }
    unsigned matched_watchpoint() override { return matched_comparator_; }
    bool sleeping() override { return false; }
    bool locked_up() override;

    std::uint32_t core_register(unsigned regsel) override;
    void set_core_register(unsigned regsel, std::uint32_t value) override;

    void reset(bool halt_at_reset_vector) override;
    void mask_interrupts(bool masked) override;
    void set_vector_catch(std::uint32_t demcr_catch_bits) override;
    void set_breakpoints(const std::uint32_t *addresses, unsigned count) override;
    void set_watchpoints(const debug::Watchpoint *watchpoints, unsigned count) override;
    std::uint64_t cycles() override;

    debug::FlashController &flash_controller() { return flash_; }
    // The vector catch that halted the core is VC_CORERESET's, not a fault's.
    bool halted_at_reset_vector() const { return at_reset_vector_; }

private:
    bool word_read(std::uint32_t address, std::uint32_t &value);
    bool word_write(std::uint32_t address, std::uint32_t value);
    void disturbed();
    void note_debug_stop();

    image_core::ImageCore &core_;
    debug::FlashController flash_;
    bool halted_ = false;
    bool fast_forward_;
    bool at_reset_vector_ = false;
    std::vector<unsigned> watch_comparators_;  // by watched range: its DWT comparator
    unsigned matched_comparator_ = 0;
    debug::HaltReason reason_ = debug::HaltReason::request;
};

}  // namespace board_debug
