// The quantities a scenario writes: times, counts, voltages; and how its text is quoted back.
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "scenario.h"

namespace scenario {

using machine::lower;

namespace {

constexpr uint64_t cycles_per_ms = 40'000;  // 40 MHz system clock
constexpr std::size_t max_decimal_digits = 18;  // each part's product with a unit stays far below 2^128
constexpr std::size_t max_voltage_decimals = 4;  // 0.1 mV: finer than a count, so every count can be named
constexpr std::size_t max_excerpt = 32;

// A decimal number and a unit with no space between: "1.5s", "34ms", "1.65V". The unit is the
// trailing run of letters, so that "1e30s", "0x10s" and "1,5s" are bad numbers, not bad units.
// The value is whole + fraction / scale; leading zeros of the whole part and trailing zeros of
// the fraction carry nothing and are not counted as digits.
struct Decimal {
    unsigned __int128 whole = 0;
    unsigned __int128 fraction = 0;
    unsigned __int128 scale = 1;
    std::size_t decimals = 0;  // digits of the fraction, its trailing zeros left out
    std::string number;
    std::string unit;
};

// too_long: more whole digits than any quantity here needs; too_fine: more decimals than that.
enum class DecimalError : uint8_t { none, bad_number, too_long, too_fine };

DecimalError split_decimal(std::string_view text, Decimal &out)
{
    out = Decimal{};
    std::size_t unit_start = text.size();
    while (unit_start > 0 && std::isalpha(static_cast<unsigned char>(text[unit_start - 1]))) {
        --unit_start;
    }
    out.number = std::string(text.substr(0, unit_start));
    out.unit = lower(text.substr(unit_start));
    const std::size_t point = out.number.find('.');
    const std::string whole = out.number.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : out.number.substr(point + 1);
    const auto all_digits = [](const std::string &digits) {
        return digits.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!all_digits(whole) || !all_digits(fraction) || (whole.empty() && fraction.empty()) ||
        (point != std::string::npos && fraction.empty())) {
        return DecimalError::bad_number;
    }
    fraction.erase(fraction.find_last_not_of('0') + 1);
    const std::size_t first = whole.find_first_not_of('0');
    if (first != std::string::npos && whole.size() - first > max_decimal_digits) {
        return DecimalError::too_long;
    }
    if (fraction.size() > max_decimal_digits) {
        return DecimalError::too_fine;
    }
    for (const char c : whole) {
        out.whole = out.whole * 10 + static_cast<unsigned>(c - '0');
    }
    for (const char c : fraction) {
        out.fraction = out.fraction * 10 + static_cast<unsigned>(c - '0');
        out.scale *= 10;
    }
    out.decimals = fraction.size();
    return DecimalError::none;
}

}  // namespace

std::string excerpt(std::string_view text)
{
    std::string out;
    std::size_t shown = 0;
    for (const char ch : text) {
        if (shown == max_excerpt) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
        ++shown;
    }
    return out;
}

bool parse_time(std::string_view text, uint64_t &cycles, std::string &error)
{
    Decimal d;
    const DecimalError e = split_decimal(text, d);
    const std::string quoted = "'" + excerpt(text) + "'";
    if (e == DecimalError::too_long) {
        error = "time " + quoted + " out of range";
        return false;
    }
    if (e == DecimalError::bad_number) {
        error = d.number.empty() ? "time " + quoted + " has no number (a number and ms, s or min: 1.5s)"
                                 : "bad number '" + excerpt(d.number) + "' in time " + quoted +
                                       " (decimal digits and a point: 1.5s)";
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
        error = d.unit.empty() ? "time " + quoted + " needs a unit: ms, s or min"
                               : "bad time unit '" + excerpt(d.unit) + "' (ms, s or min)";
        return false;
    }
    // Times are whole clock cycles: a part of a cycle would be rounded away unseen.
    const unsigned __int128 part = d.fraction * unit;
    if (e == DecimalError::too_fine || part % d.scale != 0) {
        error = "time " + quoted + " is finer than the 25 ns clock (0.000025ms)";
        return false;
    }
    const unsigned __int128 scaled = d.whole * unit + part / d.scale;
    if (scaled > UINT64_MAX / 2) {
        error = "time " + quoted + " out of range";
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
        error = "bad number '" + excerpt(text) + "'";
        return false;
    }
    bool too_big = false;
    for (; i < text.size(); ++i) {
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (digit < 0) {
            error = "bad number '" + excerpt(text) + "'";
            return false;
        }
        if (!too_big) {
            v = v * (hex ? 16u : 10u) + static_cast<unsigned>(digit);
            too_big = v > limit;
        }
    }
    if (too_big) {
        error = "value " + excerpt(text) + " out of range (0 to " + std::to_string(limit) + ")";
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool parse_input_value(std::string_view text, const machine::InputInfo &input, uint32_t &counts,
                       std::string &error)
{
    const std::string word = lower(text);
    if (word == "low" || word == "high") {
        counts = word == "high" ? input.high() : 0u;
        return true;
    }
    if (input.pin() != nullptr) {
        error = std::string(input.name) + " is a digital pin: low or high, not '" +
                excerpt(text) + "'";
        return false;
    }
    if (!word.empty() && word.back() == 'v') {
        Decimal d;
        const DecimalError e = split_decimal(text, d);
        if (e == DecimalError::too_long) {
            error = "voltage " + excerpt(text) + " out of range (0V to 3.3V)";
            return false;
        }
        if (e == DecimalError::bad_number || d.unit != "v") {
            error = d.unit != "v" ? "bad voltage '" + excerpt(text) + "' (like 1.65V)"
                                  : "bad number '" + excerpt(d.number) + "' in voltage '" +
                                        excerpt(text) + "' (decimal digits and a point: 1.65V)";
            return false;
        }
        if (e == DecimalError::too_fine || d.decimals > max_voltage_decimals) {
            error = "voltage " + excerpt(text) + " is finer than a count (3.3V / 4095, 0.8 mV): "
                    "at most 4 decimals, or the count itself";
            return false;
        }
        // 3.3 V is full scale: counts = V / 3.3 * 4095, rounded to the nearest count.
        const unsigned __int128 decivolts = (d.whole * d.scale + d.fraction) * 10;
        const unsigned __int128 numerator = decivolts * machine::converter_full_scale;
        const unsigned __int128 denominator = d.scale * 33;
        if (decivolts > d.scale * 33) {
            error = "voltage " + excerpt(text) + " out of range (0V to 3.3V)";
            return false;
        }
        counts = static_cast<uint32_t>((numerator + denominator / 2) / denominator);
        return true;
    }
    if (!parse_number(text, machine::converter_full_scale, counts, error)) {
        if (error.starts_with("bad number")) {
            error += " (low, high, a count 0 to 4095 or a voltage like 1.65V)";
        }
        return false;
    }
    return true;
}

std::string format_time(uint64_t cycles)
{
    const uint64_t ms = cycles / cycles_per_ms;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 ".%03" PRIu64 "s", ms / 1000, ms % 1000);
    return buffer;
}

}  // namespace scenario
