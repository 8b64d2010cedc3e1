// The ARM JTAG-DP (ADIv5) behind the DPACC, APACC and ABORT instructions: CTRL/STAT with the
// power-up handshake and the sticky flags, SELECT, RDBUFF, and the posted AP transfers whose
// results come back in the next scan.
#pragma once

#include "mem_ap.h"

#include <cstdint>

namespace debug {

class JtagDp {
public:
    explicit JtagDp(MemAp &ap) : ap_(ap) {}

    static constexpr unsigned scan_bits = 35;
    static constexpr std::uint32_t ack_ok_fault = 0b010;
    static constexpr std::uint32_t ack_wait = 0b001;
    static constexpr std::uint32_t dpidr = 0x2BA0'1477;  // the Cortex-M4 SWJ-DP, DPv1

    // A DPACC or APACC scan: Capture-DR answers the previous transfer (result, acknowledge);
    // Update-DR makes the new request (RnW in bit 0, A[3:2] in bits 2:1, data in 34:3).
    std::uint64_t capture();
    void update(bool access_port, std::uint64_t request);
    void abort(std::uint64_t request);
    // One TCK: an AP transfer in progress takes `latency` of them before the DP acknowledges
    // the next request with OK instead of WAIT.
    void clock();
    void set_ap_latency(unsigned tck_cycles) { latency_ = tck_cycles; }

    std::uint32_t ctrl_stat() const;

private:
    void dp_request(unsigned a, bool read, std::uint32_t data);
    void ap_request(unsigned a, bool read, std::uint32_t data);

    MemAp &ap_;
    std::uint32_t ctrl_stat_ = 0;
    std::uint32_t select_ = 0;
    std::uint32_t read_result_ = 0;
    unsigned latency_ = 0;
    unsigned busy_ = 0;
    bool waited_ = false;
};

}  // namespace debug
