// DWARF reading with Debian's libdw (elfutils), as the probe does it.
#include "source_map.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <tuple>

namespace image_coverage {

namespace {

struct Row {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t file = 0;
    uint32_t line = 0;
};

std::string demangled(const char *name)
{
    int status = 0;
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return out;
}

struct Reader {
    explicit Reader(SourceMap &m) : map(m) {}
    SourceMap &map;
    std::map<std::string, uint32_t> file_index;
    std::map<std::tuple<std::string, std::string, uint32_t>, size_t> function_index;
    struct Scope {
        uint32_t low, high;
        int function;
        int depth;
    };
    std::vector<Scope> scopes;
    std::vector<Row> rows;

    uint32_t file(const char *path)
    {
        const std::string name = path != nullptr ? path : "";
        const auto [where, added] = file_index.emplace(name, static_cast<uint32_t>(map.files.size()));
        if (added) {
            map.files.push_back(name);
        }
        return where->second;
    }

    void lines(Dwarf_Die &cu)
    {
        Dwarf_Lines *table = nullptr;
        size_t count = 0;
        if (dwarf_getsrclines(&cu, &table, &count) != 0) {
            return;
        }
        for (size_t i = 0; i + 1 < count; ++i) {
            Dwarf_Line *line = dwarf_onesrcline(table, i);
            Dwarf_Line *next = dwarf_onesrcline(table, i + 1);
            bool end_sequence = false;
            dwarf_lineendsequence(line, &end_sequence);
            Dwarf_Addr begin = 0;
            Dwarf_Addr end = 0;
            int number = 0;
            if (end_sequence || dwarf_lineaddr(line, &begin) != 0 || dwarf_lineaddr(next, &end) != 0 ||
                dwarf_lineno(line, &number) != 0 || end <= begin || number <= 0) {
                continue;
            }
            rows.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                            file(dwarf_linesrc(line, nullptr, nullptr)), static_cast<uint32_t>(number)});
        }
    }

    // A function's name, file and line, from the DIE or its abstract origin.
    int function(Dwarf_Die &die)
    {
        Dwarf_Attribute attr;
        const char *linkage = nullptr;
        if (dwarf_attr_integrate(&die, DW_AT_linkage_name, &attr) != nullptr) {
            linkage = dwarf_formstring(&attr);
        }
        const char *name = nullptr;
        if (dwarf_attr_integrate(&die, DW_AT_name, &attr) != nullptr) {
            name = dwarf_formstring(&attr);
        }
        if (name == nullptr && linkage == nullptr) {
            return -1;
        }
        const std::string shown = linkage != nullptr ? demangled(linkage) : name;
        const char *decl_file = dwarf_decl_file(&die);
        int decl_line = 0;
        dwarf_decl_line(&die, &decl_line);
        const std::string path = decl_file != nullptr ? decl_file : "";
        const auto key = std::make_tuple(shown, path, static_cast<uint32_t>(std::max(decl_line, 0)));
        const auto [where, added] = function_index.emplace(key, map.functions.size());
        if (added) {
            Function f;
            f.name = shown;
            f.file = path;
            f.line = static_cast<uint32_t>(std::max(decl_line, 0));
            map.functions.push_back(std::move(f));
        }
        return static_cast<int>(where->second);
    }

    // A function the compiler gave no code of its own in the DWARF (folded into an identical
    // one): known by name, for its symbol.
    std::map<std::string, std::pair<std::string, uint32_t>> declarations;
    void declaration(Dwarf_Die &die)
    {
        Dwarf_Attribute attr;
        for (const unsigned which : {DW_AT_linkage_name, DW_AT_name}) {
            if (dwarf_attr_integrate(&die, which, &attr) != nullptr && dwarf_formstring(&attr) != nullptr) {
                const char *decl_file = dwarf_decl_file(&die);
                int decl_line = 0;
                dwarf_decl_line(&die, &decl_line);
                declarations.emplace(dwarf_formstring(&attr),
                                     std::make_pair(decl_file != nullptr ? decl_file : "",
                                                    static_cast<uint32_t>(std::max(decl_line, 0))));
            }
        }
    }

    void walk(Dwarf_Die &die, int depth)
    {
        const int tag = dwarf_tag(&die);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            Dwarf_Addr base = 0;
            Dwarf_Addr low = 0;
            Dwarf_Addr high = 0;
            std::vector<std::pair<uint32_t, uint32_t>> ranges;
            for (ptrdiff_t offset = 0; (offset = dwarf_ranges(&die, offset, &base, &low, &high)) > 0;) {
                if (high > low) {
                    ranges.emplace_back(static_cast<uint32_t>(low), static_cast<uint32_t>(high));
                }
            }
            if (ranges.empty() && tag == DW_TAG_subprogram) {
                declaration(die);
            }
            if (!ranges.empty()) {
                const int f = function(die);
                if (f >= 0) {
                    for (const auto &range : ranges) {
                        map.functions[static_cast<size_t>(f)].ranges.push_back(range);
                        scopes.push_back({range.first, range.second, f, depth});
                    }
                }
            }
        }
        Dwarf_Die child;
        if (dwarf_child(&die, &child) != 0) {
            return;
        }
        do {
            walk(child, depth + 1);
        } while (dwarf_siblingof(&child, &child) == 0);
    }
};

}  // namespace

SourceMap load_source_map(const std::string &elf_path, const CodeMap &code)
{
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw CoverageError(elf_path + ": " + std::strerror(errno));
    }
    Dwarf *dw = dwarf_begin(fd, DWARF_C_READ);
    if (dw == nullptr) {
        ::close(fd);
        throw CoverageError(elf_path + ": no debug information (build the image with -g)");
    }
    SourceMap map;
    Reader reader{map};
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    size_t header_size = 0;
    while (dwarf_nextcu(dw, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dw, offset + header_size, &cu) != nullptr) {
            reader.lines(cu);
            reader.walk(cu, 0);
        }
        offset = next;
    }
    dwarf_end(dw);
    ::close(fd);
    // Symbols whose code no function DIE covers.
    for (const FunctionSymbol &symbol : code.functions) {
        const bool described = std::any_of(reader.scopes.begin(), reader.scopes.end(), [&](const auto &scope) {
            return scope.depth <= 1 && scope.low <= symbol.address && symbol.address < scope.high;
        });
        const auto declared = reader.declarations.find(symbol.name);
        if (described || declared == reader.declarations.end()) {
            continue;
        }
        Function f;
        f.name = demangled(symbol.name.c_str());
        f.file = declared->second.first;
        f.line = declared->second.second;
        f.ranges.emplace_back(symbol.address, symbol.address + symbol.size);
        reader.scopes.push_back({symbol.address, symbol.address + symbol.size,
                                 static_cast<int>(map.functions.size()), 1});
        map.functions.push_back(std::move(f));
    }

    // Of rows at one address the last is the line (a row per view, the statement last).
    std::stable_sort(reader.rows.begin(), reader.rows.end(),
                     [](const Row &a, const Row &b) { return a.begin < b.begin; });
    const size_t n = code.instructions.size();
    map.file_of.assign(n, 0);
    map.line_of.assign(n, 0);
    map.function_of.assign(n, -1);
    std::vector<int> depth_of(n, -1);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t at = code.instructions[i].address;
        auto where = std::upper_bound(reader.rows.begin(), reader.rows.end(), at,
                                      [](uint32_t a, const Row &r) { return a < r.begin; });
        if (where != reader.rows.begin()) {
            --where;
            if (at < where->end) {
                map.file_of[i] = where->file;
                map.line_of[i] = where->line;
            }
        }
    }
    for (const auto &scope : reader.scopes) {
        auto first = std::lower_bound(code.instructions.begin(), code.instructions.end(), scope.low,
                                      [](const Instruction &ins, uint32_t a) { return ins.address < a; });
        for (auto it = first; it != code.instructions.end() && it->address < scope.high; ++it) {
            const auto i = static_cast<size_t>(it - code.instructions.begin());
            if (scope.depth > depth_of[i]) {
                depth_of[i] = scope.depth;
                map.function_of[i] = scope.function;
            }
        }
    }
    return map;
}

namespace {

uint8_t marks_at(const CoverageFile &run, uint32_t address)
{
    const auto where = run.marks.find(address);
    return where != run.marks.end() ? where->second : 0;
}

bool decision(const Instruction &instruction)
{
    return instruction.kind == Kind::branch || instruction.decides;
}

// The two ways of a decision: taken / fell through, or met / not met; neither when it never
// ran (an IT block cut short by a fault).
std::pair<bool, bool> ways(const Instruction &instruction, uint8_t marks)
{
    if ((marks & emu::mark::executed) == 0) {
        return {false, false};
    }
    if (instruction.kind == Kind::branch) {
        return {(marks & emu::mark::taken) != 0, (marks & emu::mark::fell_through) != 0};
    }
    return {(marks & emu::mark::passed) != 0, (marks & emu::mark::failed) != 0};
}

bool selected(const SourceMap &source, size_t i, const ReportOptions &options)
{
    if (options.filter.empty()) {
        return true;
    }
    return source.line_of[i] != 0 && source.files[source.file_of[i]].find(options.filter) != std::string::npos;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
    return text;
}

}  // namespace

void write_lcov(std::ostream &out, const CodeMap &code, const SourceMap &source,
                const CoverageFile &run, const ReportOptions &options)
{
    struct LineInfo {
        bool run = false;
        std::vector<std::pair<int, int>> branches;  // per direction: -1 never reached, 0, 1
    };
    std::map<std::string, std::map<uint32_t, LineInfo>> files;
    std::map<std::string, std::map<std::pair<std::string, uint32_t>, bool>> functions;
    for (size_t i = 0; i < code.instructions.size(); ++i) {
        if (source.line_of[i] == 0 || !selected(source, i, options)) {
            continue;
        }
        const Instruction &ins = code.instructions[i];
        const uint8_t marks = marks_at(run, ins.address);
        LineInfo &line = files[source.files[source.file_of[i]]][source.line_of[i]];
        const bool executed = (marks & emu::mark::executed) != 0;
        line.run = line.run || executed;
        if (decision(ins)) {
            const auto [one, other] = ways(ins, marks);
            line.branches.emplace_back(executed ? int{one} : -1, executed ? int{other} : -1);
        }
    }
    // Functions whose declaration lies in a reported file, run when any of their code ran.
    for (const Function &f : source.functions) {
        if (files.count(f.file) == 0) {
            continue;
        }
        bool ran = false;
        for (const auto &[low, high] : f.ranges) {
            for (auto m = run.marks.lower_bound(low); m != run.marks.end() && m->first < high && !ran; ++m) {
                ran = (m->second & emu::mark::executed) != 0;
            }
        }
        bool &entry = functions[f.file][{f.name, f.line}];
        entry = entry || ran;
    }
    out << "TN:image\n";
    for (const auto &[file, lines] : files) {
        out << "SF:" << file << '\n';
        uint32_t fn_run = 0;
        for (const auto &[key, ran] : functions[file]) {
            out << "FN:" << key.second << ',' << key.first << '\n';
        }
        for (const auto &[key, ran] : functions[file]) {
            out << "FNDA:" << (ran ? 1 : 0) << ',' << key.first << '\n';
            fn_run += ran ? 1U : 0U;
        }
        out << "FNF:" << functions[file].size() << "\nFNH:" << fn_run << '\n';
        uint32_t branches = 0;
        uint32_t branches_hit = 0;
        for (const auto &[number, line] : lines) {
            for (size_t b = 0; b < line.branches.size(); ++b) {
                const auto [one, other] = line.branches[b];
                for (int way = 0; way < 2; ++way) {
                    const int seen = way == 0 ? one : other;
                    out << "BRDA:" << number << ',' << b << ',' << way << ','
                        << (seen < 0 ? std::string("-") : std::to_string(seen)) << '\n';
                    ++branches;
                    branches_hit += seen > 0 ? 1U : 0U;
                }
            }
        }
        out << "BRF:" << branches << "\nBRH:" << branches_hit << '\n';
        uint32_t hit = 0;
        for (const auto &[number, line] : lines) {
            out << "DA:" << number << ',' << (line.run ? 1 : 0) << '\n';
            hit += line.run ? 1U : 0U;
        }
        out << "LF:" << lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
}

Totals totals(const CodeMap &code, const SourceMap &source, const CoverageFile &run,
              const ReportOptions &options)
{
    Totals t;
    std::set<std::pair<uint32_t, uint32_t>> lines;
    std::set<std::pair<uint32_t, uint32_t>> lines_run;
    std::set<int> functions;
    std::set<int> functions_run;
    for (size_t i = 0; i < code.instructions.size(); ++i) {
        if (!selected(source, i, options)) {
            continue;
        }
        const Instruction &ins = code.instructions[i];
        const uint8_t marks = marks_at(run, ins.address);
        const bool executed = (marks & emu::mark::executed) != 0;
        ++t.instructions;
        t.instructions_run += executed ? 1U : 0U;
        if (source.line_of[i] != 0) {
            lines.emplace(source.file_of[i], source.line_of[i]);
            if (executed) {
                lines_run.emplace(source.file_of[i], source.line_of[i]);
            }
        }
        if (source.function_of[i] >= 0) {
            functions.insert(source.function_of[i]);
            if (executed) {
                functions_run.insert(source.function_of[i]);
            }
        }
        if (decision(ins)) {
            const auto [one, other] = ways(ins, marks);
            ++t.decisions;
            t.directions += 2;
            t.directions_run += (one ? 1U : 0U) + (other ? 1U : 0U);
            t.both_ways += one && other ? 1U : 0U;
        }
    }
    t.lines = static_cast<uint32_t>(lines.size());
    t.lines_run = static_cast<uint32_t>(lines_run.size());
    t.functions = static_cast<uint32_t>(functions.size());
    t.functions_run = static_cast<uint32_t>(functions_run.size());
    return t;
}

void write_summary(std::ostream &out, const CodeMap &code, const SourceMap &source,
                   const CoverageFile &run, const ReportOptions &options)
{
    const Totals t = totals(code, source, run, options);
    auto percent = [](uint32_t part, uint32_t whole) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f %%", whole == 0 ? 100.0 : 100.0 * part / whole);
        return std::string(text);
    };
    out << "instructions: " << percent(t.instructions_run, t.instructions) << ", " << t.instructions_run
        << " of " << t.instructions << '\n';
    out << "lines: " << percent(t.lines_run, t.lines) << ", " << t.lines_run << " of " << t.lines << '\n';
    out << "functions: " << percent(t.functions_run, t.functions) << ", " << t.functions_run << " of "
        << t.functions << '\n';
    out << "branches: " << percent(t.directions_run, t.directions) << ", " << t.directions_run << " of "
        << t.directions << " directions (" << t.both_ways << " of " << t.decisions
        << " decisions both ways)\n";
    bool header = false;
    for (size_t i = 0; i < code.instructions.size(); ++i) {
        const Instruction &ins = code.instructions[i];
        if (!decision(ins) || !selected(source, i, options)) {
            continue;
        }
        const uint8_t marks = marks_at(run, ins.address);
        const auto [one, other] = ways(ins, marks);
        if (one && other) {
            continue;
        }
        if (!header) {
            out << "not both ways:\n";
            header = true;
        }
        const bool branch = ins.kind == Kind::branch;
        const char *missing = (marks & emu::mark::executed) == 0 ? "never reached"
                              : !one ? (branch ? "never taken" : "condition never met")
                                     : (branch ? "never fell through" : "condition always met");
        const int f = source.function_of[i];
        std::string where = source.line_of[i] != 0
                                ? source.files[source.file_of[i]] + ":" + std::to_string(source.line_of[i])
                                : "(no line)";
        // The file and its folder: enough to tell firmware/ from its driver library.
        const auto slash = where.rfind('/');
        const auto folder = slash != std::string::npos && slash > 0 ? where.rfind('/', slash - 1) : std::string::npos;
        if (folder != std::string::npos) {
            where = where.substr(folder + 1);
        }
        out << "  " << hex(ins.address) << "  " << where << "  "
            << (f >= 0 ? source.functions[static_cast<size_t>(f)].name : "?") << "  " << ins.text << "  "
            << missing << '\n';
    }
}

}  // namespace image_coverage
