#include "jtag_tap.h"

namespace debug {
namespace {

TapState next_state(TapState s, bool tms) {
    using enum TapState;
    switch (s) {
    case test_logic_reset: return tms ? test_logic_reset : run_test_idle;
    case run_test_idle: return tms ? select_dr : run_test_idle;
    case select_dr: return tms ? select_ir : capture_dr;
    case capture_dr: return tms ? exit1_dr : shift_dr;
    case shift_dr: return tms ? exit1_dr : shift_dr;
    case exit1_dr: return tms ? update_dr : pause_dr;
    case pause_dr: return tms ? exit2_dr : pause_dr;
    case exit2_dr: return tms ? update_dr : shift_dr;
    case update_dr: return tms ? select_dr : run_test_idle;
    case select_ir: return tms ? test_logic_reset : capture_ir;
    case capture_ir: return tms ? exit1_ir : shift_ir;
    case shift_ir: return tms ? exit1_ir : shift_ir;
    case exit1_ir: return tms ? update_ir : pause_ir;
    case pause_ir: return tms ? exit2_ir : pause_ir;
    case exit2_ir: return tms ? update_ir : shift_ir;
    case update_ir: return tms ? select_dr : run_test_idle;
    }
    return test_logic_reset;
}

constexpr std::uint64_t ir_capture = 0b0001;

}  // namespace

void JtagTap::set_pins(bool tck, bool tms, bool tdi) {
    if (tck && !tck_) rising_edge(tms, tdi);
    if (!tck && tck_) {
        const bool shifting = state_ == TapState::shift_dr || state_ == TapState::shift_ir;
        if (shifting) tdo_ = (shift_ & 1) != 0;
    }
    tck_ = tck;
}

void JtagTap::set_trst(bool asserted) {
    if (!asserted) return;
    state_ = TapState::test_logic_reset;
    ir_ = ir_idcode;
}

unsigned JtagTap::dr_length() const {
    switch (ir_) {
    case ir_idcode: return 32;
    case ir_abort:
    case ir_dpacc:
    case ir_apacc: return JtagDp::scan_bits;
    default: return 1;  // every other instruction selects BYPASS
    }
}

void JtagTap::capture_dr() {
    shift_length_ = dr_length();
    switch (ir_) {
    case ir_idcode: shift_ = idcode; break;
    case ir_dpacc:
    case ir_apacc: shift_ = dp_.capture(); break;
    default: shift_ = 0; break;  // BYPASS captures 0; ABORT's capture is not defined
    }
}

void JtagTap::update_dr() {
    switch (ir_) {
    case ir_dpacc: dp_.update(false, shift_); break;
    case ir_apacc: dp_.update(true, shift_); break;
    case ir_abort: dp_.abort(shift_); break;
    default: break;
    }
}

void JtagTap::rising_edge(bool tms, bool tdi) {
    dp_.clock();
    switch (state_) {
    case TapState::capture_dr: capture_dr(); break;
    case TapState::capture_ir:
        shift_ = ir_capture;
        shift_length_ = ir_length;
        break;
    case TapState::shift_dr:
    case TapState::shift_ir:
        shift_ = (shift_ >> 1) | (static_cast<std::uint64_t>(tdi) << (shift_length_ - 1));
        break;
    default: break;
    }
    state_ = next_state(state_, tms);
    if (state_ == TapState::update_dr) update_dr();
    else if (state_ == TapState::update_ir) ir_ = static_cast<unsigned>(shift_ & 0xF);
    else if (state_ == TapState::test_logic_reset) ir_ = ir_idcode;
}

}  // namespace debug
