#include "coverage_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "code_map.h"

namespace image_coverage {

namespace {

constexpr const char *magic = "image-coverage 1 code ";

struct Letter {
    char letter;
    uint8_t bit;
};
constexpr Letter letters[] = {
    {'e', emu::mark::executed}, {'t', emu::mark::taken}, {'f', emu::mark::fell_through},
    {'p', emu::mark::passed},   {'n', emu::mark::failed},
};

std::string fingerprint_text(uint64_t fingerprint)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, fingerprint);
    return text;
}

// At most 60 characters of a line, its unprintable bytes escaped, for a message.
std::string shown(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size() && i < 60; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return line.size() > 60 ? out + "..." : out;
}

}  // namespace

void CoverageFile::add(const CoverageFile &other)
{
    if (other.fingerprint != fingerprint) {
        throw CoverageError("runs of different code (" + fingerprint_text(fingerprint) + ", " +
                            fingerprint_text(other.fingerprint) + ") do not add up");
    }
    for (const auto &[address, bits] : other.marks) {
        marks[address] |= bits;
    }
    auto add_counts = [](std::vector<uint64_t> &to, const std::vector<uint64_t> &from) {
        to.resize(std::max(to.size(), from.size()), 0);
        for (size_t i = 0; i < from.size(); ++i) {
            to[i] += from[i];
        }
    };
    add_counts(rule_checks, other.rule_checks);
    add_counts(row_counts, other.row_counts);
    least_slack.resize(std::max(least_slack.size(), other.least_slack.size()), no_slack);
    for (size_t i = 0; i < other.least_slack.size(); ++i) {
        least_slack[i] = std::min(least_slack[i], other.least_slack[i]);
    }
}

CoverageFile from_marks(const emu::ObjectCoverage &coverage, uint64_t fingerprint)
{
    CoverageFile file;
    file.fingerprint = fingerprint;
    const std::vector<uint8_t> marks = emu::settled_marks(coverage);
    for (size_t halfword = 0; halfword < marks.size(); ++halfword) {
        if (marks[halfword] != 0) {
            file.marks.emplace(static_cast<uint32_t>(halfword * 2), marks[halfword]);
        }
    }
    return file;
}

void write_coverage(std::ostream &out, const CoverageFile &file)
{
    out << magic << fingerprint_text(file.fingerprint) << '\n';
    char text[16];
    for (const auto &[address, bits] : file.marks) {
        std::snprintf(text, sizeof text, "0x%08" PRIX32 " ", address);
        out << text;
        for (const Letter &l : letters) {
            if ((bits & l.bit) != 0) {
                out << l.letter;
            }
        }
        out << '\n';
    }
    for (size_t i = 0; i < file.rule_checks.size(); ++i) {
        out << "rule " << i << ' ' << file.rule_checks[i] << '\n';
    }
    for (size_t i = 0; i < file.row_counts.size(); ++i) {
        out << "row " << i << ' ' << file.row_counts[i] << '\n';
    }
    for (size_t i = 0; i < file.least_slack.size(); ++i) {
        if (file.least_slack[i] != no_slack) {
            out << "slack " << i << ' ' << file.least_slack[i] << '\n';
        }
    }
}

CoverageFile read_coverage(std::istream &in, const std::string &name)
{
    CoverageFile file;
    std::string line;
    size_t number = 1;
    auto fail = [&](const std::string &why) {
        throw CoverageError(name + ":" + std::to_string(number) + ": " + why + ": '" + shown(line) + "'");
    };
    if (!std::getline(in, line) || line.rfind(magic, 0) != 0) {
        fail("not an image coverage file (it starts '" + std::string(magic) + "<code>')");
    }
    const std::string code = line.substr(std::strlen(magic));
    char *end = nullptr;
    file.fingerprint = std::strtoull(code.c_str(), &end, 16);
    if (code.size() != 16 || end != code.c_str() + code.size()) {
        fail("the code's fingerprint is not 16 hexadecimal digits");
    }
    uint32_t previous = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("slack ", 0) == 0) {
            unsigned index = 0;
            unsigned long long slack = 0;
            int used = 0;
            if (line.size() > 40 || std::sscanf(line.c_str() + 6, "%3u %20llu%n", &index, &slack, &used) != 2 ||
                static_cast<size_t>(used) + 6U != line.size() || index >= 64 ||
                slack == no_slack) {
                fail("not a slack: 'slack N CYCLES'");
            }
            if (index < file.least_slack.size() && file.least_slack[index] != no_slack) {
                fail("a rule's slack twice");
            }
            file.least_slack.resize(std::max<size_t>(file.least_slack.size(), index + 1), no_slack);
            file.least_slack[index] = slack;
            continue;
        }
        if (!file.least_slack.empty()) {
            fail("counts after the slacks");
        }
        const bool rule = line.rfind("rule ", 0) == 0;
        if (rule || line.rfind("row ", 0) == 0) {
            unsigned index = 0;
            unsigned long long count = 0;
            int used = 0;
            if (line.size() > 40 ||
                std::sscanf(line.c_str() + (rule ? 5 : 4), "%3u %20llu%n", &index, &count, &used) != 2 ||
                static_cast<size_t>(used) + (rule ? 5U : 4U) != line.size() || index >= 64) {
                fail("not a count: 'rule N COUNT' or 'row N COUNT'");
            }
            std::vector<uint64_t> &counts = rule ? file.rule_checks : file.row_counts;
            if (index != counts.size()) {
                fail("counts out of order");
            }
            counts.push_back(count);
            continue;
        }
        if (!file.rule_checks.empty() || !file.row_counts.empty()) {
            fail("a mark after the counts");
        }
        unsigned address = 0;
        char flags[8] = {};
        int used = 0;
        if (line.size() > 20 || std::sscanf(line.c_str(), "0x%8X %6[eftpn]%n", &address, flags, &used) != 2 ||
            static_cast<size_t>(used) != line.size() || line.size() < 12) {
            fail("not an address and its marks (e, t, f, p, n)");
        }
        if (!file.marks.empty() && address <= previous) {
            fail("addresses out of order");
        }
        uint8_t bits = 0;
        for (const char *f = flags; *f != 0; ++f) {
            for (const Letter &l : letters) {
                bits = static_cast<uint8_t>(bits | (l.letter == *f ? l.bit : 0));
            }
        }
        file.marks.emplace(address, bits);
        previous = address;
    }
    return file;
}

CoverageFile read_coverage_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw CoverageError(path + ": " + std::strerror(errno));
    }
    return read_coverage(in, path);
}

bool save_coverage_file(const std::string &path, const CoverageFile &file, std::string &error)
{
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (out) {
            write_coverage(out, file);
            out.flush();
        }
        if (!out) {
            error = path + ": cannot be written: " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace image_coverage
