// A scenario: what happens at the board's inputs and what the machine must do, line by line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "names.h"

namespace scenario {

enum class CommandKind : uint8_t {
    input,
    current,
    probe,
    eeprom,
    eeprom_fail,
    reset,
    expect_output,
    expect_pin,
    expect_probe,
    end,
};

enum class CompareOp : uint8_t { eq, ne, lt, le, gt, ge };

// What an eeprom-fail line makes the EEPROM do at the next power-on (in Command::value).
enum class EepromFailure : uint8_t { worn, recovered, noperm, busy };

struct Command {
    CommandKind kind{};
    int line = 0;
    uint64_t cycle = 0;  // simulated time from power-on, in 40 MHz cycles
    std::string text;    // the command as written, without time and comment
    const InputInfo *input = nullptr;
    const OutputInfo *output = nullptr;  // current, expect output
    const MemberInfo *member = nullptr;  // probe, expect probe / state
    PortPin pin{};                       // expect pin
    CompareOp op = CompareOp::eq;
    uint32_t value = 0;  // counts, level, member value or EEPROM word
    uint32_t address = 0;
    bool level = false;  // expect output: on; expect pin: high
    bool is_state = false;  // expect state: report the values as state names
};

struct Scenario {
    std::string file;  // as it appears in messages
    std::vector<Command> commands;
    uint64_t end_cycle = 0;
};

struct ParseError {
    int line;
    std::string message;
};

struct ParseResult {
    Scenario scenario;
    std::vector<ParseError> errors;
    bool ok() const { return errors.empty(); }
};

ParseResult parse_scenario(std::string_view text, std::string file);

// Quantities as a scenario writes them, exposed for their own tests.
// Each returns false with a message on a malformed or out-of-range value.
bool parse_time(std::string_view text, uint64_t &cycles, std::string &error);
bool parse_input_value(std::string_view text, const InputInfo &input, uint32_t &counts,
                       std::string &error);
bool parse_number(std::string_view text, uint64_t limit, uint32_t &value, std::string &error);

std::string format_time(uint64_t cycles);  // seconds to the millisecond: "12.345s"

}  // namespace scenario
