// The probe's side of remote_bitbang for tests: JTAG scans as the byte stream OpenOCD would
// send, and the DAP transfers built from them.
#pragma once

#include "jtag_target.h"

#include <cstdint>
#include <string>
#include <vector>

namespace debug_test {

// The answers ('0'/'1') to a stream of remote_bitbang bytes fed straight to the pins.
inline std::string feed(debug::JtagTarget &target, const std::string &bytes) {
    std::string answers;
    for (const char b : bytes) {
        if (b >= '0' && b <= '7') {
            const int bits = b - '0';
            target.set_pins((bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0);
        } else if (b >= 'r' && b <= 'u') {
            const int bits = b - 'r';
            target.set_reset((bits & 2) != 0, (bits & 1) != 0);
        } else if (b == 'R') {
            answers.push_back(target.tdo() ? '1' : '0');
        }
    }
    return answers;
}

// Builds scans starting and ending in Run-Test/Idle; TDO is sampled with TCK low, before the
// rising edge, as OpenOCD's bitbang layer does.
class JtagStream {
public:
    std::string bytes;

    void clock(bool tms, bool tdi, bool read = false) {
        const char pins = static_cast<char>((tms ? 2 : 0) | (tdi ? 1 : 0));
        bytes.push_back(static_cast<char>('0' + pins));
        if (read) bytes.push_back('R');
        bytes.push_back(static_cast<char>('4' + pins));
    }
    void reset_to_idle() {
        for (int i = 0; i < 5; ++i) clock(true, false);
        clock(false, false);
    }
    void idle(int cycles) {
        for (int i = 0; i < cycles; ++i) clock(false, false);
    }
    void scan_ir(unsigned value) {
        clock(true, false);
        clock(true, false);
        clock(false, false);
        clock(false, false);
        shift(value, debug::JtagTap::ir_length);
    }
    void scan_dr(std::uint64_t value, unsigned length) {
        clock(true, false);
        clock(false, false);
        clock(false, false);
        shift(value, length);
    }

private:
    void shift(std::uint64_t value, unsigned length) {
        for (unsigned i = 0; i < length; ++i) clock(i + 1 == length, ((value >> i) & 1) != 0, true);
        clock(true, false);   // Update
        clock(false, false);  // Run-Test/Idle
    }
};

// The bits of one scan's answers, first bit out in bit 0.
inline std::uint64_t bits_of(const std::string &answers) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i] == '1') value |= std::uint64_t{1} << i;
    return value;
}

// DAP transfers through the JTAG-DP, one scan at a time.
class Dap {
public:
    explicit Dap(debug::JtagTarget &target) : target_(target) {
        JtagStream s;
        s.reset_to_idle();
        feed(target_, s.bytes);
    }

    struct Capture {
        std::uint32_t ack;
        std::uint32_t data;
    };

    // One DPACC or APACC scan; returns what it captured (the previous transfer's answer).
    Capture scan(unsigned instruction, unsigned a, bool read, std::uint32_t data, int idle_after = 0) {
        JtagStream s;
        if (instruction != instruction_) s.scan_ir(instruction);
        instruction_ = instruction;
        const std::uint64_t request = (std::uint64_t{data} << 3) | (a << 1) | (read ? 1u : 0u);
        s.scan_dr(request, debug::JtagDp::scan_bits);
        s.idle(idle_after);
        const std::string answers = feed(target_, s.bytes);
        const std::uint64_t captured = bits_of(answers.substr(answers.size() - debug::JtagDp::scan_bits));
        return {static_cast<std::uint32_t>(captured & 7), static_cast<std::uint32_t>(captured >> 3)};
    }

    void dp_write(unsigned a, std::uint32_t value) { scan(debug::JtagTap::ir_dpacc, a, false, value); }
    std::uint32_t dp_read(unsigned a) {
        scan(debug::JtagTap::ir_dpacc, a, true, 0);
        return scan(debug::JtagTap::ir_dpacc, 3, true, 0).data;  // RDBUFF brings the answer
    }
    void ap_write(unsigned a, std::uint32_t value) { scan(debug::JtagTap::ir_apacc, a, false, value); }
    std::uint32_t ap_read(unsigned a) {
        scan(debug::JtagTap::ir_apacc, a, true, 0);
        return scan(debug::JtagTap::ir_dpacc, 3, true, 0).data;
    }

    void power_up() { dp_write(ctrl_stat, cdbgpwrupreq | csyspwrupreq); }
    void select_ap_bank(unsigned bank) { dp_write(select, bank << 4); }
    std::uint32_t read_memory(std::uint32_t address) {
        ap_write(tar, address);
        return ap_read(drw);
    }
    void write_memory(std::uint32_t address, std::uint32_t value) {
        ap_write(tar, address);
        ap_write(drw, value);
    }

    static constexpr unsigned ctrl_stat = 1;
    static constexpr unsigned select = 2;
    static constexpr unsigned rdbuff = 3;
    static constexpr unsigned csw = 0;  // AP bank 0
    static constexpr unsigned tar = 1;
    static constexpr unsigned drw = 3;
    static constexpr std::uint32_t stickyerr = 1u << 5;
    static constexpr std::uint32_t stickyorun = 1u << 1;
    static constexpr std::uint32_t cdbgpwrupreq = 1u << 28;
    static constexpr std::uint32_t csyspwrupreq = 1u << 30;
    static constexpr std::uint32_t power_acks = (1u << 29) | (1u << 31);

private:
    debug::JtagTarget &target_;
    unsigned instruction_ = debug::JtagTap::ir_idcode;
};

}  // namespace debug_test
