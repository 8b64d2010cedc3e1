// The image's instructions by source line and function, from its DWARF (libdw): the line
// table gives each instruction its line, inlined code included (the table names the inlined
// function's own lines); the function DIEs give the functions, an inlined function counted
// with its out-of-line copy.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "code_map.h"
#include "coverage_file.h"

namespace image_coverage {

struct Function {
    std::string name;     // demangled
    std::string file;
    uint32_t line = 0;    // of its declaration
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [low, high), every copy
};

struct SourceMap {
    std::vector<std::string> files;
    // Per instruction of the code map (same index): its file (index) and line, or line 0.
    std::vector<uint32_t> file_of;
    std::vector<uint32_t> line_of;
    std::vector<Function> functions;
    // Per instruction: the innermost function holding it, or -1.
    std::vector<int> function_of;
};

// Throws CoverageError when the file has no DWARF.
SourceMap load_source_map(const std::string &elf_path, const CodeMap &code);

struct ReportOptions {
    // Only the instructions whose line lies in a file whose path contains this; empty: all.
    std::string filter;
};

// An lcov tracefile (TN, SF, FN, FNDA, DA, BRDA records) of the marked run.
void write_lcov(std::ostream &out, const CodeMap &code, const SourceMap &source,
                const CoverageFile &run, const ReportOptions &options);

struct Totals {
    uint32_t instructions = 0, instructions_run = 0;
    uint32_t lines = 0, lines_run = 0;
    uint32_t functions = 0, functions_run = 0;
    uint32_t decisions = 0;       // conditional branches and IT block instructions
    uint32_t both_ways = 0;       // of them: each way seen
    uint32_t directions = 0;      // two per decision
    uint32_t directions_run = 0;
};

Totals totals(const CodeMap &code, const SourceMap &source, const CoverageFile &run,
              const ReportOptions &options);

// The totals, then every decision not taken both ways (address, function, line, instruction,
// the way not seen).
void write_summary(std::ostream &out, const CodeMap &code, const SourceMap &source,
                   const CoverageFile &run, const ReportOptions &options);

}  // namespace image_coverage
