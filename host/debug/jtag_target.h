// Everything behind the chip's JTAG pins: the TAP, the JTAG-DP, the AHB-AP and the core's
// debug components, in front of a Target.
#pragma once

#include "core_debug.h"
#include "jtag_dp.h"
#include "jtag_tap.h"
#include "mem_ap.h"
#include "debug/target.h"

namespace debug {

class JtagTarget {
public:
    explicit JtagTarget(Target &target)
        : core_debug_(target), ap_(core_debug_), dp_(ap_), tap_(dp_) {}
    JtagTarget(const JtagTarget &) = delete;
    JtagTarget &operator=(const JtagTarget &) = delete;

    void set_pins(bool tck, bool tms, bool tdi) { tap_.set_pins(tck, tms, tdi); }
    bool tdo() const { return tap_.tdo(); }
    void set_reset(bool trst, bool srst) {
        tap_.set_trst(trst);
        if (srst != srst_) core_debug_.reset_line(srst);
        srst_ = srst;
    }

    CoreDebug &core_debug() { return core_debug_; }
    JtagDp &dp() { return dp_; }
    JtagTap &tap() { return tap_; }

private:
    CoreDebug core_debug_;
    MemAp ap_;
    JtagDp dp_;
    JtagTap tap_;
    bool srst_ = false;
};

}  // namespace debug
