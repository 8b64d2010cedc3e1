#include "core_control.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "errors.h"
#include "peer_text.h"
#include "tm4c_registers.h"

namespace probe {
namespace {

// Cortex-M4 debug and trace registers.
constexpr uint32_t demcr = 0xE000'EDFCu;
constexpr uint32_t demcr_trcena = 1u << 24;
constexpr uint32_t dwt_ctrl = 0xE000'1000u;
constexpr uint32_t dwt_ctrl_cyccntena = 1u << 0;
constexpr uint32_t dwt_ctrl_nocyccnt = 1u << 25;
constexpr uint32_t dwt_cyccnt = 0xE000'1004u;

// TM4C123GH6PM: the EEPROM controller and its clock gate.
constexpr uint32_t rcgceeprom =
    tm4c::address(tm4c::SYSCTL, tm4c::sysctl::gate_register(tm4c::sysctl::RCGC, tm4c::gate_eeprom));
constexpr uint32_t preeprom =
    tm4c::address(tm4c::SYSCTL, tm4c::sysctl::gate_register(tm4c::sysctl::PR, tm4c::gate_eeprom));
constexpr uint32_t eeblock = tm4c::address(tm4c::EEPROM, tm4c::eeprom::EEBLOCK);
constexpr uint32_t eeoffset = tm4c::address(tm4c::EEPROM, tm4c::eeprom::EEOFFSET);
constexpr uint32_t eerdwr = tm4c::address(tm4c::EEPROM, tm4c::eeprom::EERDWR);
constexpr uint32_t eedone = tm4c::address(tm4c::EEPROM, tm4c::eeprom::EEDONE);
constexpr uint32_t eedone_working = tm4c::eeprom::EEDONE_WORKING;
constexpr uint32_t eedone_noperm = tm4c::eeprom::EEDONE_NOPERM;
constexpr uint32_t eedone_wrbusy = tm4c::eeprom::EEDONE_WRBUSY;
constexpr uint32_t eeprom_words_per_block = 16;
// A word takes 110 to 600 us to program, one that erases the copy buffer far longer.
constexpr auto eeprom_busy_limit = std::chrono::seconds(5);

// GPIO DATA through its all-pins window, ports A to F (APB).
constexpr uint32_t all_pins(unsigned port)
{
    return tm4c::address(tm4c::gpio_port(port), tm4c::gpio::DATA_ALL_PINS);
}
constexpr std::array<uint32_t, 6> gpio_data = {all_pins(0), all_pins(1), all_pins(2),
                                               all_pins(3), all_pins(4), all_pins(5)};
static_assert(gpio_data[0] == 0x4000'43FCu && gpio_data[5] == 0x4002'53FCu);

// Reads blocks of memory in one exchange; a block that cannot be read (an unclocked peripheral
// answers with a bus fault) comes back as "-".
constexpr const char *sampler_proc =
    "proc fluidiser_probe_sample {blocks} {"
    " set out {};"
    " foreach {a w n} $blocks {"
    "  if {[catch {read_memory $a $w $n} v]} { lappend out - } else { lappend out $v }"
    " };"
    " return [join $out {;}] }";

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool parse_words(const std::string &text, std::size_t count, std::vector<uint32_t> &words)
{
    std::istringstream in(text);
    std::string word;
    words.clear();
    while (in >> word) {
        if (words.size() == count || word.size() < 3 || word.size() > 10 || word.compare(0, 2, "0x") != 0 ||
            word.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) {
            return false;
        }
        words.push_back(static_cast<uint32_t>(std::stoul(word.substr(2), nullptr, 16)));
    }
    return words.size() == count;
}

}  // namespace

uint32_t CoreControl::read_word(uint32_t address) { return rpc_.read_memory(address, 32, 1).at(0); }

void CoreControl::write_word(uint32_t address, uint32_t value) { rpc_.write_memory(address, 32, {value}); }

void CoreControl::halt() { rpc_.eval("halt"); }

void CoreControl::reset(bool halt) { rpc_.eval(halt ? "reset halt" : "reset run"); }

void CoreControl::resume() { rpc_.eval("resume"); }

void CoreControl::start_cycle_counter()
{
    if ((read_word(dwt_ctrl) & dwt_ctrl_nocyccnt) != 0) {
        throw ProbeError(Failure::target_error, "the target's DWT has no cycle counter (DWT_CTRL.NOCYCCNT)");
    }
    write_word(demcr, read_word(demcr) | demcr_trcena);
    write_word(dwt_cyccnt, 0);
    write_word(dwt_ctrl, read_word(dwt_ctrl) | dwt_ctrl_cyccntena);
}

bool CoreControl::cycle_counter_counting()
{
    return (read_word(demcr) & demcr_trcena) != 0 && (read_word(dwt_ctrl) & dwt_ctrl_cyccntena) != 0;
}

void CoreControl::wait_eeprom_idle(const char *what)
{
    const auto deadline = std::chrono::steady_clock::now() + eeprom_busy_limit;
    while ((read_word(eedone) & eedone_working) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw ProbeError(Failure::not_confirmed,
                             std::string("the EEPROM controller stayed busy (EEDONE.WORKING) ") + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CoreControl::write_eeprom(const std::vector<std::pair<uint32_t, uint32_t>> &words)
{
    halt();
    write_word(rcgceeprom, 1);
    const auto deadline = std::chrono::steady_clock::now() + eeprom_busy_limit;
    while ((read_word(preeprom) & 1u) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw ProbeError(Failure::not_confirmed, "the EEPROM controller did not become ready (PREEPROM)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait_eeprom_idle("after its clock came on");
    for (const auto &[address, value] : words) {
        const uint32_t word = address / 4;
        write_word(eeblock, word / eeprom_words_per_block);
        write_word(eeoffset, word % eeprom_words_per_block);
        write_word(eerdwr, value);
        wait_eeprom_idle("programming a word");
        const uint32_t done = read_word(eedone);
        if ((done & (eedone_noperm | eedone_wrbusy)) != 0) {
            throw ProbeError(Failure::not_confirmed,
                             "the EEPROM controller refused the word at " + std::to_string(address) +
                                 ((done & eedone_noperm) != 0 ? " (EEDONE.NOPERM)" : " (EEDONE.WRBUSY)"));
        }
    }
}

ChipSample CoreControl::sample(uint32_t record_address, uint32_t record_size)
{
    if (!sampler_defined_) {
        rpc_.eval(sampler_proc);
        sampler_defined_ = true;
    }
    const uint32_t record_words = (record_size + 3) / 4;
    std::string blocks = hex(dwt_cyccnt) + " 32 1";
    for (const uint32_t port : gpio_data) {
        blocks += " " + hex(port) + " 32 1";
    }
    blocks += " " + hex(record_address) + " 32 " + std::to_string(record_words);
    blocks += " " + hex(dwt_cyccnt) + " 32 1";
    const std::string reply = rpc_.eval("fluidiser_probe_sample {" + blocks + "}");

    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = reply.find(';', from)) != std::string::npos; from = at + 1) {
        parts.push_back(reply.substr(from, at - from));
    }
    parts.push_back(reply.substr(from));
    const auto malformed = [&] {
        return ProbeError(Failure::malformed,
                          "OpenOCD at " + rpc_.where() + " sent a malformed sample: '" + peer_text(reply) + "'");
    };
    if (parts.size() != gpio_data.size() + 3) {
        throw malformed();
    }
    ChipSample s;
    std::vector<uint32_t> words;
    if (!parse_words(parts.front(), 1, words)) {
        throw malformed();
    }
    s.cycle_counter = words[0];
    for (std::size_t p = 0; p < gpio_data.size(); ++p) {
        if (parts[1 + p] == "-") {
            continue;
        }
        if (!parse_words(parts[1 + p], 1, words)) {
            throw malformed();
        }
        s.ports[p] = static_cast<uint8_t>(words[0]);
    }
    if (!parse_words(parts[gpio_data.size() + 1], record_words, words)) {
        throw ProbeError(Failure::target_error, "the record could not be read: '" +
                                                    peer_text(parts[gpio_data.size() + 1]) + "'");
    }
    s.record.resize(record_size);
    for (uint32_t i = 0; i < record_size; ++i) {
        s.record[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
    if (!parse_words(parts.back(), 1, words)) {
        throw malformed();
    }
    s.cycles_taken = words[0] - s.cycle_counter;
    return s;
}

}  // namespace probe
