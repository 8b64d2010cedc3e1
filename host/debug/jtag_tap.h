// An IEEE 1149.1 TAP with a 4-bit instruction register, as the ARM JTAG-DP has it: IDCODE,
// BYPASS, and the DPACC, APACC and ABORT scan chains into the debug port.
#pragma once

#include "jtag_dp.h"

#include <cstdint>

namespace debug {

enum class TapState : std::uint8_t {
    test_logic_reset = 0,
    run_test_idle = 1,
    select_dr = 2,
    capture_dr = 3,
    shift_dr = 4,
    exit1_dr = 5,
    pause_dr = 6,
    exit2_dr = 7,
    update_dr = 8,
    select_ir = 9,
    capture_ir = 10,
    shift_ir = 11,
    exit1_ir = 12,
    pause_ir = 13,
    exit2_ir = 14,
    update_ir = 15,
};

class JtagTap {
public:
    explicit JtagTap(JtagDp &dp) : dp_(dp) {}

    static constexpr std::uint32_t idcode = 0x4BA0'0477;
    static constexpr unsigned ir_length = 4;
    static constexpr unsigned ir_abort = 0x8;
    static constexpr unsigned ir_dpacc = 0xA;
    static constexpr unsigned ir_apacc = 0xB;
    static constexpr unsigned ir_idcode = 0xE;
    static constexpr unsigned ir_bypass = 0xF;

    // The pins as the probe drives them; the TAP acts on the rising edge of TCK and changes
    // TDO on the falling edge.
    void set_pins(bool tck, bool tms, bool tdi);
    bool tdo() const { return tdo_; }
    void set_trst(bool asserted);

    TapState state() const { return state_; }
    unsigned instruction() const { return ir_; }

private:
    void rising_edge(bool tms, bool tdi);
    void capture_dr();
    void update_dr();
    unsigned dr_length() const;

    JtagDp &dp_;
    TapState state_ = TapState::test_logic_reset;
    unsigned ir_ = ir_idcode;
    bool tck_ = false;
    bool tdo_ = false;
    std::uint64_t shift_ = 0;
    unsigned shift_length_ = 0;
};

}  // namespace debug
