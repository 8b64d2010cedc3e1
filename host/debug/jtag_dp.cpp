#include "jtag_dp.h"

namespace debug {
namespace {

constexpr std::uint32_t orundetect = 1u << 0;
constexpr std::uint32_t stickyorun = 1u << 1;
constexpr std::uint32_t stickycmp = 1u << 4;
constexpr std::uint32_t stickyerr = 1u << 5;
constexpr std::uint32_t cdbgrstreq = 1u << 26;
constexpr std::uint32_t cdbgpwrupreq = 1u << 28;
constexpr std::uint32_t csyspwrupreq = 1u << 30;
// ORUNDETECT, TRNMODE, MASKLANE, TRNCNT and the three requests.
constexpr std::uint32_t ctrl_stat_writable = 0x543F'FF0D;
constexpr std::uint32_t ctrl_stat_sticky = stickyorun | stickycmp | stickyerr;

constexpr unsigned dp_dpidr = 0;
constexpr unsigned dp_ctrl_stat = 1;
constexpr unsigned dp_select = 2;

constexpr unsigned ap_drw = 0x0C;
constexpr unsigned ap_bd0 = 0x10;
constexpr unsigned ap_bd3 = 0x1C;

}  // namespace

// Each acknowledge follows its request at once.
std::uint32_t JtagDp::ctrl_stat() const {
    return ctrl_stat_ | ((ctrl_stat_ & (cdbgrstreq | cdbgpwrupreq | csyspwrupreq)) << 1);
}

std::uint64_t JtagDp::capture() {
    waited_ = busy_ > 0;
    if (waited_ && (ctrl_stat_ & orundetect) != 0) ctrl_stat_ |= stickyorun;
    return (static_cast<std::uint64_t>(read_result_) << 3) | (waited_ ? ack_wait : ack_ok_fault);
}

void JtagDp::update(bool access_port, std::uint64_t request) {
    if (waited_) return;  // a WAIT acknowledge means the request was not taken
    const bool read = (request & 1) != 0;
    const unsigned a = static_cast<unsigned>((request >> 1) & 3);
    const auto data = static_cast<std::uint32_t>(request >> 3);
    if (access_port) ap_request(a, read, data);
    else dp_request(a, read, data);
}

void JtagDp::dp_request(unsigned a, bool read, std::uint32_t data) {
    if (!read) {
        if (a == dp_ctrl_stat) {
            const std::uint32_t cleared = data & ctrl_stat_sticky;  // write one to clear
            ctrl_stat_ = (ctrl_stat_ & ctrl_stat_sticky & ~cleared) | (data & ctrl_stat_writable);
        } else if (a == dp_select) {
            select_ = data;
        }
        return;  // RDBUFF and address 0 ignore writes
    }
    switch (a) {
    case dp_dpidr: read_result_ = dpidr; break;
    case dp_ctrl_stat: read_result_ = ctrl_stat(); break;
    case dp_select: read_result_ = select_; break;
    default: read_result_ = 0; break;  // RDBUFF reads as zero on a JTAG-DP
    }
}

void JtagDp::ap_request(unsigned a, bool read, std::uint32_t data) {
    const unsigned reg = ((select_ >> 4) & 0xF) * 16 + a * 4;
    const bool memory = reg == ap_drw || (reg >= ap_bd0 && reg <= ap_bd3);
    const std::uint32_t status = ctrl_stat();
    if ((status & ctrl_stat_sticky & ~stickycmp) != 0) {
        // With an error or overrun flag set, AP transfers are discarded until it is cleared.
        read_result_ = 0;
        return;
    }
    if ((status & (cdbgpwrupreq << 1)) == 0 || (memory && (status & (csyspwrupreq << 1)) == 0)) {
        ctrl_stat_ |= stickyerr;  // the debug or system power domain is down
        read_result_ = 0;
        return;
    }
    bool ok = true;
    std::uint32_t value = 0;
    if ((select_ >> 24) == 0) {
        ok = read ? ap_.read(reg, value) : ap_.write(reg, data);
    }  // there is no other AP: reads as zero, writes ignored
    if (!ok) ctrl_stat_ |= stickyerr;
    if (read) read_result_ = value;
    busy_ = latency_;
}

void JtagDp::abort(std::uint64_t request) {
    if (((request >> 3) & 1) != 0) busy_ = 0;  // DAPABORT: stop waiting for the transfer
}

void JtagDp::clock() {
    if (busy_ > 0) --busy_;
}

}  // namespace debug
