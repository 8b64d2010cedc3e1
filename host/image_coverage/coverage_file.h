// A run's object coverage as text: a header naming the code it was measured on, then one line
// per instruction that left a mark, by address:
//
//   image-coverage 1 code 8c1e3f0a9d27b655
//   0x0000026c e
//   0x00000274 etf
//
// e executed, t branch taken, f branch fell through, p IT condition met, n not met. Runs that
// checked the safety rules add, after the marks, how often each rule was checked and each
// transition row reached, by index, and for a rule with a timing bound the least slack, in
// cycles, by which its checks held:
//
//   rule 0 1520
//   row 3 2
//   slack 2 80000
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "emu/object_coverage.h"

namespace image_coverage {

// A rule without a slack: the safety rules' own marker (rules::Checker::no_slack).
inline constexpr uint64_t no_slack = UINT64_MAX;

struct CoverageFile {
    uint64_t fingerprint = 0;
    std::map<uint32_t, uint8_t> marks;  // address -> emu::mark bits, none zero
    std::vector<uint64_t> rule_checks;  // by rules::rule_list() index; empty: no rules
    std::vector<uint64_t> row_counts;   // by rules::transition_rows() index
    std::vector<uint64_t> least_slack;  // by rule index; no_slack where none

    // Adds another run's marks and counts; throws CoverageError when it was measured on other
    // code.
    void add(const CoverageFile &other);
};

CoverageFile from_marks(const emu::ObjectCoverage &coverage, uint64_t fingerprint);
void write_coverage(std::ostream &out, const CoverageFile &file);
// Throws CoverageError naming `name` and the line for anything but that format.
CoverageFile read_coverage(std::istream &in, const std::string &name);
CoverageFile read_coverage_file(const std::string &path);
// Writes `path` whole or not at all (a temporary renamed); false with `error` set.
bool save_coverage_file(const std::string &path, const CoverageFile &file, std::string &error);

}  // namespace image_coverage
