#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "scenario.h"

namespace scenario {
namespace {

constexpr uint64_t cycles_per_ms = 40'000;  // 40 MHz system clock
constexpr uint32_t full_scale_counts = 4095;

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The words are views into the line, so the text behind it must outlive them. A carriage return
// counts as space, which is how the CR of a CR LF line end disappears.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        // The cast matters: isspace is undefined for a negative char, which a byte of 0x80 or more
        // is where char is signed.
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        // Trailing space leaves start at the end of the line, and no empty word is stored. Callers
        // rely on this when they read a word's first character.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Puts exactly one space between words, however the line was spaced. The runner relies on that
// when it cuts the verb off a command's text at the first space.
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

// A decimal number with a unit and no space between: "1.5s", "34ms", "1.65V".
// The value is mantissa / 10^decimals.
struct Decimal {
    unsigned __int128 mantissa = 0;
    unsigned __int128 scale = 1;
    std::string unit;
};

bool split_decimal(std::string_view text, Decimal &out)
{
    std::size_t i = 0;
    std::size_t digits = 0;
    bool point = false;
    out = Decimal{};
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 18) {
                return false;
            }
            out.mantissa = out.mantissa * 10 + static_cast<unsigned>(c - '0');
            if (point) {
                out.scale *= 10;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0 || text[i - 1] == '.') {
        return false;
    }
    out.unit = lower(text.substr(i));
    return true;
}

uint32_t parse_state_or_number(std::string_view text, uint64_t limit, bool &ok,
                               std::string &error)
{
    if (const StateInfo *state = find_state(text)) {
        ok = true;
        return state->value;
    }
    uint32_t value = 0;
    ok = parse_number(text, limit, value, error);
    if (!ok && lower(text.substr(0, 4)) == "fsc_") {
        error = "unknown state '" + std::string(text) + "'";
    }
    return value;
}

// A one-byte member takes up to 255, any other the full 32 bits. This matches the runner, which
// writes either one byte or four.
uint64_t member_limit(const MemberInfo &member)
{
    return member.size == 1 ? 0xFFu : 0xFFFF'FFFFu;
}

class Parser {
public:
    Parser(std::string_view text, std::string file) : text_(text) { result_.scenario.file = std::move(file); }

    ParseResult run()
    {
        int line_number = 0;
        std::size_t pos = 0;
        while (pos <= text_.size()) {
            std::size_t eol = text_.find('\n', pos);
            if (eol == std::string_view::npos) {
                eol = text_.size();
            }
            ++line_number;
            parse_line(line_number, text_.substr(pos, eol - pos));
            pos = eol + 1;
        }
        result_.scenario.end_cycle = ended_ ? end_cycle_ : time_;
        return std::move(result_);
    }

private:
    void fail(int line, std::string message)
    {
        result_.errors.push_back(ParseError{line, std::move(message)});
    }

    void parse_line(int line, std::string_view raw)
    {
        const std::size_t hash = raw.find('#');
        std::vector<std::string_view> words = split_words(raw.substr(0, hash));
        if (words.empty()) {
            return;
        }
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
            return;  // a bare time moves the clock of the following lines
        }
        Command command;
        command.line = line;
        command.cycle = time_;
        command.text = join(words, first);
        std::vector<std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(first),
                                           words.end());
        if (parse_command(command, args)) {
            result_.scenario.commands.push_back(std::move(command));
        }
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
            if (cycles > UINT64_MAX - time_) {
                fail(line, "time out of range");
                return false;
            }
            cycles += time_;
        } else if (cycles < time_) {
            fail(line, "time goes backwards: " + format_time(cycles) + " is before " +
                           format_time(time_));
            return false;
        }
        time_ = cycles;
        return true;
    }

    bool expect_args(const Command &command, const std::vector<std::string_view> &args,
                     std::size_t count, const char *usage)
    {
        if (args.size() != count) {
            fail(command.line, std::string("usage: ") + usage);
            return false;
        }
        return true;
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
            c.input = find_input(args[1]);
            if (c.input == nullptr) {
                fail(c.line, "unknown input '" + std::string(args[1]) + "'");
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
            c.output = find_output(args[1]);
            if (c.output == nullptr) {
                fail(c.line, "unknown output '" + std::string(args[1]) + "'");
                return false;
            }
            if (!parse_number(args[2], full_scale_counts, c.value, error)) {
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
            if (!expect_args(c, args, 3, "eeprom ADDRESS VALUE")) {
                return false;
            }
            c.kind = CommandKind::eeprom;
            if (time_ != 0) {
                fail(c.line, "'eeprom' is allowed only at time 0, before power-on");
                return false;
            }
            if (!parse_number(args[1], 2047, c.address, error)) {
                fail(c.line, "EEPROM address: " + error);
                return false;
            }
            if (c.address % 4 != 0) {
                fail(c.line, "EEPROM address must be a multiple of 4");
                return false;
            }
            if (!parse_number(args[2], 0xFFFF'FFFFu, c.value, error)) {
                fail(c.line, error);
                return false;
            }
            return true;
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
                end_cycle_ = time_;
            }
            return true;
        }
        if (verb == "expect") {
            return parse_expect(c, args);
        }
        fail(c.line, "unknown command '" + std::string(args[0]) + "'");
        return false;
    }

    bool parse_member_value(Command &c, std::string_view member, std::string_view value)
    {
        c.member = find_member(member);
        if (c.member == nullptr) {
            fail(c.line, "unknown member '" + std::string(member) + "' of app_state");
            return false;
        }
        bool ok = false;
        std::string error;
        c.value = parse_state_or_number(value, member_limit(*c.member), ok, error);
        if (!ok) {
            fail(c.line, c.member->name + ": " + error);
        }
        return ok;
    }

    bool parse_expect(Command &c, const std::vector<std::string_view> &args)
    {
        const std::string what = args.size() > 1 ? lower(args[1]) : "";
        if (what == "output") {
            if (!expect_args(c, args, 4, "expect output NAME on|off")) {
                return false;
            }
            c.kind = CommandKind::expect_output;
            c.output = find_output(args[2]);
            if (c.output == nullptr) {
                fail(c.line, "unknown output '" + std::string(args[2]) + "'");
                return false;
            }
            return parse_choice(c, args[3], "on", "off");
        }
        if (what == "pin") {
            if (!expect_args(c, args, 4, "expect pin PORTPIN high|low")) {
                return false;
            }
            c.kind = CommandKind::expect_pin;
            const std::optional<PortPin> pin = parse_port_pin(args[2]);
            if (!pin) {
                fail(c.line, "unknown pin '" + std::string(args[2]) + "' (PA0 to PF4)");
                return false;
            }
            c.pin = *pin;
            return parse_choice(c, args[3], "high", "low");
        }
        if (what == "probe") {
            if (!expect_args(c, args, 5, "expect probe MEMBER OP VALUE")) {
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
            if (!expect_args(c, args, 3, "expect state NAME")) {
                return false;
            }
            c.kind = CommandKind::expect_probe;
            c.member = find_member("fsc_state");
            c.op = CompareOp::eq;
            c.is_state = true;
            const StateInfo *state = find_state(args[2]);
            if (state == nullptr) {
                fail(c.line, "unknown state '" + std::string(args[2]) + "'");
                return false;
            }
            c.value = state->value;
            return true;
        }
        fail(c.line, "usage: expect output|pin|probe|state ...");
        return false;
    }

    bool parse_choice(Command &c, std::string_view word, const char *yes, const char *no)
    {
        const std::string w = lower(word);
        if (w != yes && w != no) {
            fail(c.line, "expected '" + std::string(yes) + "' or '" + no + "', not '" +
                             std::string(word) + "'");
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
        fail(c.line, "unknown comparison '" + std::string(word) + "' (==, !=, <, <=, >, >=)");
        return false;
    }

    std::string_view text_;
    ParseResult result_;
    uint64_t time_ = 0;
    bool ended_ = false;
    uint64_t end_cycle_ = 0;
};

}  // namespace

bool parse_time(std::string_view text, uint64_t &cycles, std::string &error)
{
    Decimal d;
    if (!split_decimal(text, d)) {
        error = "bad time '" + std::string(text) + "' (a number and ms, s or min: 1.5s)";
        return false;
    }
    unsigned __int128 unit = 0;
    if (d.unit == "ms") {
        unit = cycles_per_ms;
    } else if (d.unit == "s") {
        unit = cycles_per_ms * 1000;
    } else if (d.unit == "min") {
        unit = cycles_per_ms * 60'000;
    } else {
        error = d.unit.empty() ? "time '" + std::string(text) + "' needs a unit: ms, s or min"
                               : "bad time unit '" + d.unit + "' (ms, s or min)";
        return false;
    }
    const unsigned __int128 scaled = (d.mantissa * unit + d.scale / 2) / d.scale;
    if (scaled > UINT64_MAX / 2) {
        error = "time '" + std::string(text) + "' out of range";
        return false;
    }
    cycles = static_cast<uint64_t>(scaled);
    return true;
}

bool parse_number(std::string_view text, uint64_t limit, uint32_t &value, std::string &error)
{
    uint64_t v = 0;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::size_t i = hex ? 2 : 0;
    if (i == text.size()) {
        error = "bad number '" + std::string(text) + "'";
        return false;
    }
    for (; i < text.size(); ++i) {
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (digit < 0) {
            error = "bad number '" + std::string(text) + "'";
            return false;
        }
        v = v * (hex ? 16u : 10u) + static_cast<unsigned>(digit);
        if (v > limit) {
            error = "value " + std::string(text) + " out of range (0 to " +
                    std::to_string(limit) + ")";
            return false;
        }
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool parse_input_value(std::string_view text, const InputInfo &input, uint32_t &counts,
                       std::string &error)
{
    const std::string word = lower(text);
    if (word == "low" || word == "high") {
        counts = word == "high" ? (input.digital ? 1u : full_scale_counts) : 0u;
        return true;
    }
    if (input.digital) {
        error = std::string(input.name) + " is a digital pin: low or high, not '" +
                std::string(text) + "'";
        return false;
    }
    if (!word.empty() && word.back() == 'v') {
        Decimal d;
        if (!split_decimal(text, d) || d.unit != "v") {
            error = "bad voltage '" + std::string(text) + "' (like 1.65V)";
            return false;
        }
        // 3.3 V is full scale: counts = V / 3.3 * 4095, rounded to the nearest count.
        const unsigned __int128 numerator = d.mantissa * full_scale_counts * 10;
        const unsigned __int128 denominator = d.scale * 33;
        if (d.mantissa * 10 > d.scale * 33) {
            error = "voltage " + std::string(text) + " out of range (0V to 3.3V)";
            return false;
        }
        counts = static_cast<uint32_t>((numerator + denominator / 2) / denominator);
        return true;
    }
    return parse_number(text, full_scale_counts, counts, error);
}

std::string format_time(uint64_t cycles)
{
    const uint64_t ms = cycles / cycles_per_ms;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 ".%03" PRIu64 "s", ms / 1000, ms % 1000);
    return buffer;
}

ParseResult parse_scenario(std::string_view text, std::string file)
{
    return Parser(text, std::move(file)).run();
}

}  // namespace scenario
