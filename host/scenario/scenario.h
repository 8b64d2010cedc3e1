// A scenario: what happens at the board's inputs and what the machine must do, line by line.
#pragma once

#include <cstdint>
#include <functional>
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
    wait,
    end,
};

enum class CompareOp : uint8_t { eq, ne, lt, le, gt, ge };

// What an eeprom-fail line makes the EEPROM do at the next power-on (in Command::value).
enum class EepromFailure : uint8_t { worn, recovered, noperm, busy };

// How long an expect looks at its condition: at its moment, until it first holds within a
// span, or at every change through a span.
enum class Timing : uint8_t { at, within, throughout };

struct Command {
    CommandKind kind{};
    CommandKind condition{};  // of an expect or a wait: expect_output, expect_pin or expect_probe
    int line = 0;
    int file = 0;     // index into Scenario::files
    int anchor = -1;  // the wait whose moment the time counts from; -1: power-on
    uint64_t cycle = 0;  // 40 MHz cycles after the anchor (after power-on: the simulated time)
    std::string text;    // the command as written, without time and comment
    Timing timing = Timing::at;
    uint64_t span = 0;        // within / throughout: its length; wait: the timeout
    bool has_timeout = false;  // wait
    const machine::InputInfo *input = nullptr;
    const machine::OutputInfo *output = nullptr;  // current, expect output
    const machine::MemberInfo *member = nullptr;  // probe, expect probe / state
    machine::PortPin pin{};                       // expect pin
    CompareOp op = CompareOp::eq;
    uint32_t value = 0;  // counts, level, member value or EEPROM word
    uint32_t address = 0;
    bool level = false;  // expect output: on; expect pin: high
    bool is_state = false;  // expect state: report the values as state names
};

struct Scenario {
    std::string file;                // as it appears in messages
    std::vector<std::string> files;  // the scenario and its includes, for Command::file
    std::vector<Command> commands;
    int end_anchor = -1;
    uint64_t end_cycle = 0;  // after the end's anchor
    // The longest the run can take: every wait to its timeout (a wait without one counts 0) and
    // every span to its end.
    uint64_t longest_cycles = 0;
    const std::string &file_of(const Command &c) const { return files.at(static_cast<std::size_t>(c.file)); }
};

struct ParseError {
    int line;
    std::string message;
    std::string file;  // the file the line is in
};

struct ParseResult {
    Scenario scenario;
    std::vector<ParseError> errors;
    bool ok() const { return errors.empty(); }
};

// Reads an included file; false with a message ("cannot read: ...") when it cannot.
using FileReader = std::function<bool(const std::string &path, std::string &text, std::string &error)>;

// `file` names the text in messages; an include is taken relative to its directory and read with
// `reader` (by default read_scenario_file).
ParseResult parse_scenario(std::string_view text, std::string file, FileReader reader = {});

// Reads a scenario file with a bound: false with a one-line reason for a directory, a device, a
// file larger than max_scenario_bytes or one that cannot be read.
constexpr std::size_t max_scenario_bytes = 1 << 20;
bool read_scenario_file(const std::string &path, std::string &text, std::string &error);

// Prints the errors as FILE:LINE: message, at most max_printed_errors, then how many more.
constexpr std::size_t max_printed_errors = 20;
void print_errors(std::ostream &out, const std::vector<ParseError> &errors);

// Quantities as a scenario writes them, exposed for their own tests.
// Each returns false with a message on a malformed or out-of-range value.
bool parse_time(std::string_view text, uint64_t &cycles, std::string &error);
bool parse_input_value(std::string_view text, const machine::InputInfo &input, uint32_t &counts,
                       std::string &error);
bool parse_number(std::string_view text, uint64_t limit, uint32_t &value, std::string &error);

std::string format_time(uint64_t cycles);  // seconds to the millisecond: "12.345s"

// User text in a message: at most a short excerpt, every byte outside printable ASCII escaped.
std::string excerpt(std::string_view text);

}  // namespace scenario
