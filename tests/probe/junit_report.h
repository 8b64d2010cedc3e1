// A JUnit XML report as the scenario runners write it, read back: well-formed or not, and each
// test case's outcome by name.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace probe_board {

struct JUnitReport {
    // "passed", "failed", "error" or "skipped", by the test case's name (its XML escapes undone).
    std::map<std::string, std::string> cases;
    // The root's `tests` attribute.
    long tests = -1;
};

// Nothing, with the reason in `error`, unless the text is one whole well-formed document
// (declaration, one root, every element closed, every attribute quoted, only the five named
// entities and character references) whose test cases have distinct names.
std::optional<JUnitReport> read_junit(const std::string &xml, std::string &error);

}  // namespace probe_board
