#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "scenario.h"

namespace scenario {

using machine::lower;

namespace {

constexpr uint32_t eeprom_last_address = 2044;  // 512 words of 4 bytes
constexpr int max_include_depth = 8;
// Includes may repeat a file; what they read in all is bounded as one file is.
constexpr std::size_t max_total_bytes = 8 * max_scenario_bytes;

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

std::string join(const std::vector<std::string_view> &words, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!out.empty()) {
            out += ' ';
        }
        out += words[i];
    }
    return out;
}

// The offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t invalid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
        } else {
            return i;
        }
        if (i + length > text.size()) {
            return i;
        }
        uint32_t code = c & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return i;
            }
            code = code << 6 | (next & 0x3Fu);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

std::string quoted(std::string_view text) { return "'" + excerpt(text) + "'"; }

uint32_t parse_state_or_number(std::string_view text, uint64_t limit, bool &ok,
                               std::string &error)
{
    if (const machine::StateInfo *state = machine::find_state(text)) {
        ok = true;
        return state->value;
    }
    uint32_t value = 0;
    ok = parse_number(text, limit, value, error);
    if (!ok && lower(text.substr(0, 4)) == "fsc_") {
        error = "unknown state " + quoted(text) + machine::did_you_mean(text, machine::state_names());
    }
    return value;
}

const std::vector<std::string> &command_names()
{
    static const std::vector<std::string> names = {"input", "current", "probe", "eeprom",
                                                   "eeprom-fail", "reset", "expect", "wait",
                                                   "end", "include"};
    return names;
}

bool read_file_default(const std::string &path, std::string &text, std::string &error)
{
    return read_scenario_file(path, text, error);
}

class Parser {
public:
    Parser(std::string file, FileReader reader) : reader_(std::move(reader))
    {
        if (!reader_) {
            reader_ = read_file_default;
        }
        result_.scenario.file = std::move(file);
    }

    ParseResult run(std::string_view text)
    {
        total_bytes_ = text.size();
        parse_text(text, result_.scenario.file, 0);
        Scenario &s = result_.scenario;
        if (!ended_) {
            s.end_anchor = anchor_;
            s.end_cycle = time_;
        }
        note_reach(s.end_cycle);
        s.longest_cycles = longest_;
        if (result_.errors.empty() && !any_line_) {
            fail(1, "the scenario has no command; to run on purpose with none, write a time "
                    "('@5s') or 'end'");
        }
        return std::move(result_);
    }

private:
    struct Place {
        int file;
        int line;
    };

    void fail(int line, std::string message)
    {
        result_.errors.push_back(ParseError{line, std::move(message), current_file_name()});
    }

    std::string current_file_name() const
    {
        return result_.scenario.files.empty() ? result_.scenario.file
                                              : result_.scenario.files[static_cast<std::size_t>(file_)];
    }

    void parse_text(std::string_view text, const std::string &name, int depth)
    {
        const int outer_file = file_;
        result_.scenario.files.push_back(name);
        file_ = static_cast<int>(result_.scenario.files.size() - 1);
        if (text.starts_with("\xEF\xBB\xBF")) {
            text.remove_prefix(3);  // a UTF-8 byte-order mark
        }
        if (check_text(text)) {
            int line_number = 0;
            std::size_t pos = 0;
            while (pos <= text.size()) {
                std::size_t eol = text.find('\n', pos);
                if (eol == std::string_view::npos) {
                    eol = text.size();
                }
                ++line_number;
                parse_line(line_number, text.substr(pos, eol - pos), depth);
                pos = eol + 1;
            }
        }
        file_ = outer_file;
    }

    // What makes the whole file unreadable as lines: reported once, for the first place.
    bool check_text(std::string_view text)
    {
        const auto line_of = [&](std::size_t at) {
            int line = 1;
            for (std::size_t i = 0; i < at; ++i) {
                line += text[i] == '\n' ? 1 : 0;
            }
            return line;
        };
        if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
            fail(line_of(nul), "not a text file: it holds a NUL byte");
            return false;
        }
        for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1)) {
            if (cr + 1 == text.size() || text[cr + 1] != '\n') {
                fail(line_of(cr), "a line ends in CR alone; save the file with LF or CR LF line ends");
                return false;
            }
        }
        return true;
    }

    void parse_line(int line, std::string_view raw, int depth)
    {
        const std::string_view code = raw.substr(0, raw.find('#'));
        if (const std::size_t bad = invalid_utf8(code); bad != std::string_view::npos) {
            fail(line, "not UTF-8 text: byte " + excerpt(code.substr(bad, 1)) + " at column " +
                           std::to_string(bad + 1));
            return;
        }
        std::vector<std::string_view> words = split_words(code);
        if (words.empty()) {
            return;
        }
        any_line_ = true;
        if (ended_) {
            fail(line, "nothing may follow 'end'");
            return;
        }
        std::size_t first = 0;
        if (words[0][0] == '@' || words[0][0] == '+') {
            if (!parse_line_time(line, words[0])) {
                return;
            }
            first = 1;
        }
        if (first == words.size()) {
            note_reach(time_);
            return;  // a bare time moves the clock of the following lines
        }
        Command command;
        command.line = line;
        command.file = file_;
        command.anchor = anchor_;
        command.cycle = time_;
        command.text = join(words, first);
        std::vector<std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(first),
                                           words.end());
        if (lower(args[0]) == "include") {
            include(line, args, depth);
            return;
        }
        if (!parse_command(command, args)) {
            return;
        }
        note_reach(time_ + (command.kind == CommandKind::wait ? 0 : command.span));
        if (command.kind == CommandKind::reset) {
            power_on_anchor_ = anchor_;
            power_on_time_ = time_;
            power_on_reset_ = current_file_name() + ":" + std::to_string(command.line);
        }
        result_.scenario.commands.push_back(std::move(command));
        const Command &added = result_.scenario.commands.back();
        if (added.kind == CommandKind::wait) {
            // The lines after a wait count from its moment, known only as the run goes.
            anchor_worst_ += time_ + added.span;
            anchor_ = static_cast<int>(result_.scenario.commands.size() - 1);
            time_ = 0;
            note_reach(0);
        }
    }

    void note_reach(uint64_t offset)
    {
        longest_ = std::max(longest_, anchor_worst_ + offset);
    }

    void include(int line, const std::vector<std::string_view> &args, int depth)
    {
        if (args.size() != 2) {
            fail(line, "usage: include FILE");
            return;
        }
        if (depth + 1 > max_include_depth) {
            fail(line, "includes nested deeper than " + std::to_string(max_include_depth) + " (does a file include itself?)");
            return;
        }
        const std::filesystem::path including(current_file_name());
        std::filesystem::path path{std::string(args[1])};
        if (path.is_relative()) {
            path = including.parent_path() / path;
        }
        const std::string name = path.lexically_normal().string();
        std::string text;
        std::string error;
        if (!reader_(name, text, error)) {
            fail(line, "include " + quoted(args[1]) + ": " + name + " " + error);
            return;
        }
        total_bytes_ += text.size();
        if (total_bytes_ > max_total_bytes) {
            fail(line, "include " + quoted(args[1]) + ": the scenario and its includes exceed " +
                           std::to_string(max_total_bytes >> 20) + " MiB in all");
            return;
        }
        parse_text(text, name, depth + 1);
    }

    bool parse_line_time(int line, std::string_view word)
    {
        uint64_t cycles = 0;
        std::string error;
        if (!parse_time(word.substr(1), cycles, error)) {
            fail(line, error);
            return false;
        }
        if (word[0] == '+') {
            if (cycles > UINT64_MAX / 2 - time_) {
                fail(line, "time " + quoted(word) + " out of range");
                return false;
            }
            cycles += time_;
        } else if (!absolute_time_allowed(line)) {
            return false;
        } else if (cycles < time_) {
            fail(line, "time goes backwards: " + format_time(cycles) + " is before " +
                           format_time(time_));
            return false;
        }
        time_ = cycles;
        return true;
    }

    bool absolute_time_allowed(int line)
    {
        if (anchor_ >= 0) {
            fail(line, "after a 'wait' times are relative (+T): the moment it ends is known "
                       "only as the run goes");
            return false;
        }
        return true;
    }

    bool expect_args(const Command &command, const std::vector<std::string_view> &args,
                     std::size_t count, const std::string &usage)
    {
        if (args.size() != count) {
            fail(command.line, "usage: " + usage);
            return false;
        }
        return true;
    }

    void unknown(int line, const char *what, std::string_view name,
                 const std::vector<std::string> &known, const char *suffix = "")
    {
        fail(line, std::string("unknown ") + what + " " + quoted(name) + suffix +
                       machine::did_you_mean(name, known));
    }

    bool parse_command(Command &c, const std::vector<std::string_view> &args)
    {
        const std::string verb = lower(args[0]);
        std::string error;
        if (verb == "input") {
            if (!expect_args(c, args, 3, "input NAME VALUE")) {
                return false;
            }
            c.kind = CommandKind::input;
            c.input = machine::find_input(args[1]);
            if (c.input == nullptr) {
                unknown(c.line, "input", args[1], machine::input_names());
                return false;
            }
            if (!parse_input_value(args[2], *c.input, c.value, error)) {
                fail(c.line, error);
                return false;
            }
            return true;
        }
        if (verb == "current") {
            if (!expect_args(c, args, 3, "current NAME COUNTS")) {
                return false;
            }
            c.kind = CommandKind::current;
            c.output = machine::find_output(args[1]);
            if (c.output == nullptr) {
                unknown(c.line, "output", args[1], machine::output_names());
                return false;
            }
            if (!parse_number(args[2], machine::converter_full_scale, c.value, error)) {
                fail(c.line, error);
                return false;
            }
            return true;
        }
        if (verb == "probe") {
            if (!expect_args(c, args, 3, "probe MEMBER VALUE")) {
                return false;
            }
            c.kind = CommandKind::probe;
            return parse_member_value(c, args[1], args[2]);
        }
        if (verb == "eeprom") {
            return parse_eeprom(c, args);
        }
        if (verb == "eeprom-fail" && args.size() <= 2) {
            c.kind = CommandKind::eeprom_fail;
            c.value = static_cast<uint32_t>(EepromFailure::worn);
            if (args.size() == 1) {
                return true;
            }
            const std::string outcome = lower(args[1]);
            const std::pair<const char *, EepromFailure> outcomes[] = {
                {"worn", EepromFailure::worn},
                {"recovered", EepromFailure::recovered},
                {"noperm", EepromFailure::noperm},
                {"busy", EepromFailure::busy},
            };
            for (const auto &[name, fault] : outcomes) {
                if (outcome == name) {
                    c.value = static_cast<uint32_t>(fault);
                    return true;
                }
            }
            fail(c.line, "usage: eeprom-fail [worn|recovered|noperm|busy]");
            return false;
        }
        if (verb == "eeprom-fail" || verb == "reset" || verb == "end") {
            if (!expect_args(c, args, 1, verb.c_str())) {
                return false;
            }
            c.kind = verb == "reset" ? CommandKind::reset
                     : verb == "end" ? CommandKind::end
                                     : CommandKind::eeprom_fail;
            if (c.kind == CommandKind::end) {
                ended_ = true;
                result_.scenario.end_anchor = anchor_;
                result_.scenario.end_cycle = time_;
            }
            return true;
        }
        if (verb == "expect" || verb == "wait") {
            return parse_timed(c, args, verb == "wait");
        }
        unknown(c.line, "command", args[0], command_names());
        return false;
    }

    bool parse_eeprom(Command &c, const std::vector<std::string_view> &args)
    {
        if (!expect_args(c, args, 3, "eeprom ADDRESS VALUE")) {
            return false;
        }
        c.kind = CommandKind::eeprom;
        std::string error;
        if (time_ != 0 || anchor_ >= 0) {
            fail(c.line, "'eeprom' is allowed only at time 0, before power-on");
            return false;
        }
        const std::string range = " (0 to " + std::to_string(eeprom_last_address) + ", a multiple of 4)";
        if (!parse_number(args[1], eeprom_last_address, c.address, error)) {
            fail(c.line, error.starts_with("bad") ? "EEPROM address: " + error + range
                                                  : "EEPROM address " + excerpt(args[1]) +
                                                        " out of range" + range);
            return false;
        }
        if (c.address % 4 != 0) {
            fail(c.line, "EEPROM address " + excerpt(args[1]) + " is not a multiple of 4" + range);
            return false;
        }
        if (!parse_number(args[2], 0xFFFF'FFFFu, c.value, error)) {
            fail(c.line, error);
            return false;
        }
        return true;
    }

    bool parse_member_value(Command &c, std::string_view member, std::string_view value)
    {
        c.member = machine::find_member(member);
        if (c.member == nullptr) {
            unknown(c.line, "member", member, machine::member_names(), " of app_state");
            return false;
        }
        bool ok = false;
        std::string error;
        c.value = parse_state_or_number(value, c.member->max(), ok, error);
        if (!ok) {
            fail(c.line, c.member->name + ": " + error);
        }
        return ok;
    }

    // expect CONDITION [within T | throughout T | until @T]; wait CONDITION [timeout T].
    bool parse_timed(Command &c, std::vector<std::string_view> args, bool wait)
    {
        const char *usage = wait ? "usage: wait output|pin|probe|state ... [timeout T]"
                                 : "usage: expect output|pin|probe|state ... [within T | "
                                   "throughout T | until @T]";
        const auto is_span_word = [](const std::string &word) {
            return word == "within" || word == "throughout" || word == "until" || word == "timeout";
        };
        bool spanned = false;
        if (args.size() >= 4) {
            const std::string keyword = lower(args[args.size() - 2]);
            const std::string_view time = args.back();
            const bool timed = wait ? keyword == "timeout"
                                    : keyword == "within" || keyword == "throughout" || keyword == "until";
            if (timed) {
                if (!parse_span(c, keyword, time)) {
                    return false;
                }
                args.resize(args.size() - 2);
                spanned = true;
            } else if (is_span_word(keyword)) {
                fail(c.line, "'" + keyword + "' belongs to " + (wait ? "expect" : "wait") +
                                 (wait ? "; a wait takes 'timeout T'" : "; an expect takes within, throughout or until"));
                return false;
            }
        }
        // No condition has such a word: one left over is a second span, or one out of place.
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string word = lower(args[i]);
            if (!is_span_word(word)) {
                continue;
            }
            if (spanned) {
                fail(c.line, wait ? std::string("a wait takes one timeout, not two")
                                  : "an expect takes one of within, throughout or until, not two");
            } else {
                fail(c.line, "'" + word + "' takes one time, at the end of the line: " +
                                 (wait ? "wait CONDITION timeout T" : "expect CONDITION " + word + " T"));
            }
            return false;
        }
        const char *verb = wait ? "wait" : "expect";
        if (!parse_condition(c, args, usage, verb)) {
            return false;
        }
        c.condition = c.kind;
        if (wait) {
            c.kind = CommandKind::wait;
        }
        return record_defined(c);
    }

    // At a power-on the chip's SRAM holds whatever it came up with until the start-up has run:
    // the record has no value to compare there, on the chip or on either simulated core. A span
    // or a wait looks at it from the first change on; an expect of the moment alone cannot.
    bool record_defined(const Command &c)
    {
        const bool moment_alone = c.kind == CommandKind::wait ? c.has_timeout && c.span == 0
                                                              : c.timing == Timing::at;
        if (c.condition != CommandKind::expect_probe || !moment_alone ||
            anchor_ != power_on_anchor_ || time_ != power_on_time_) {
            return true;
        }
        fail(c.line, (power_on_reset_.empty() ? std::string("at 0.000s") : "at the reset of " + power_on_reset_) +
                         " the power has just come on, and app_state holds whatever the chip's "
                         "RAM came up with until the start-up has run: look a moment later "
                         "(+1ms) or over a span (within T)");
        return false;
    }

    bool parse_span(Command &c, const std::string &keyword, std::string_view time)
    {
        std::string error;
        uint64_t cycles = 0;
        if (keyword == "until") {
            if (time.empty() || time[0] != '@') {
                fail(c.line, "usage: until @T (an absolute time)");
                return false;
            }
            if (!absolute_time_allowed(c.line)) {
                return false;
            }
            if (!parse_time(time.substr(1), cycles, error)) {
                fail(c.line, error);
                return false;
            }
            if (cycles <= time_) {
                fail(c.line, "until " + format_time(cycles) + " is not after the line's time " +
                                 format_time(time_));
                return false;
            }
            c.timing = Timing::throughout;
            c.span = cycles - time_;
            return true;
        }
        if (!parse_time(time, cycles, error)) {
            fail(c.line, error);
            return false;
        }
        if (cycles > UINT64_MAX / 4) {
            fail(c.line, keyword + " time " + quoted(time) + " out of range");
            return false;
        }
        // As an until at the line's own time is: a span of no time is the moment alone.
        if (cycles == 0 && keyword != "timeout") {
            fail(c.line, "'" + keyword + " " + excerpt(time) + "' is a span of no time: for the "
                         "line's moment alone, write the expect without it");
            return false;
        }
        c.span = cycles;
        if (keyword == "timeout") {
            c.has_timeout = true;
        } else {
            c.timing = keyword == "within" ? Timing::within : Timing::throughout;
        }
        return true;
    }

    bool parse_condition(Command &c, const std::vector<std::string_view> &args, const char *usage,
                         const std::string &verb)
    {
        const std::string what = args.size() > 1 ? lower(args[1]) : "";
        if (what == "output") {
            if (!expect_args(c, args, 4, verb + " output NAME on|off")) {
                return false;
            }
            c.kind = CommandKind::expect_output;
            c.output = machine::find_output(args[2]);
            if (c.output == nullptr) {
                unknown(c.line, "output", args[2], machine::output_names());
                return false;
            }
            return parse_choice(c, args[3], "on", "off");
        }
        if (what == "pin") {
            if (!expect_args(c, args, 4, verb + " pin PORTPIN high|low")) {
                return false;
            }
            c.kind = CommandKind::expect_pin;
            const std::optional<machine::PortPin> pin = machine::parse_port_pin(args[2]);
            if (!pin) {
                fail(c.line, "unknown pin " + quoted(args[2]) + " (PA0 to PF4)");
                return false;
            }
            c.pin = *pin;
            return parse_choice(c, args[3], "high", "low");
        }
        if (what == "probe") {
            if (!expect_args(c, args, 5, verb + " probe MEMBER OP VALUE")) {
                return false;
            }
            c.kind = CommandKind::expect_probe;
            if (!parse_op(c, args[3])) {
                return false;
            }
            if (!parse_member_value(c, args[2], args[4])) {
                return false;
            }
            c.is_state = c.member->name == "fsc_state";
            return true;
        }
        if (what == "state") {
            if (!expect_args(c, args, 3, verb + " state NAME")) {
                return false;
            }
            c.kind = CommandKind::expect_probe;
            c.member = machine::find_member("fsc_state");
            c.op = CompareOp::eq;
            c.is_state = true;
            const machine::StateInfo *state = machine::find_state(args[2]);
            if (state == nullptr) {
                unknown(c.line, "state", args[2], machine::state_names());
                return false;
            }
            c.value = state->value;
            return true;
        }
        fail(c.line, usage);
        return false;
    }

    bool parse_choice(Command &c, std::string_view word, const char *yes, const char *no)
    {
        const std::string w = lower(word);
        if (w != yes && w != no) {
            fail(c.line, "expected '" + std::string(yes) + "' or '" + no + "', not " + quoted(word));
            return false;
        }
        c.level = w == yes;
        return true;
    }

    bool parse_op(Command &c, std::string_view word)
    {
        static const std::pair<const char *, CompareOp> ops[] = {
            {"==", CompareOp::eq}, {"!=", CompareOp::ne}, {"<", CompareOp::lt},
            {"<=", CompareOp::le}, {">", CompareOp::gt},  {">=", CompareOp::ge},
        };
        for (const auto &[text, op] : ops) {
            if (word == text) {
                c.op = op;
                return true;
            }
        }
        fail(c.line, "unknown comparison " + quoted(word) + " (==, !=, <, <=, >, >=)");
        return false;
    }

    FileReader reader_;
    ParseResult result_;
    int file_ = 0;
    int anchor_ = -1;
    uint64_t anchor_worst_ = 0;  // the latest the anchor's moment can come
    uint64_t time_ = 0;          // after the anchor
    uint64_t longest_ = 0;
    // The latest power-on: time 0, or the last reset's moment.
    int power_on_anchor_ = -1;
    uint64_t power_on_time_ = 0;
    std::string power_on_reset_;  // FILE:LINE of that reset; empty: time 0
    bool ended_ = false;
    bool any_line_ = false;
    std::size_t total_bytes_ = 0;
};

}  // namespace

ParseResult parse_scenario(std::string_view text, std::string file, FileReader reader)
{
    return Parser(std::move(file), std::move(reader)).run(text);
}

}  // namespace scenario
