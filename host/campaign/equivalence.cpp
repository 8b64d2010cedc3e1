#include "equivalence.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scenario.h"

namespace campaign {
namespace {

constexpr sim::Shortcuts none{.converter_memo = false, .visible_ram_only = false};
constexpr sim::Shortcuts memo_only{.converter_memo = true, .visible_ram_only = false};
constexpr sim::Shortcuts visible_only{.converter_memo = false, .visible_ram_only = true};

// What a run leaves: everything but its wall-clock time and its count of rule checks (made at
// the passes that run, which the fast-forward makes fewer).
struct Outcome {
    scenario::RunResult result;
    std::string timeline;
    std::string record;
    std::string vcd;
};

std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Outcome run_variant(const scenario::Scenario &scenario, const Variant &variant,
                    const std::string &image_path, const std::string &scratch_dir)
{
    const std::string stem =
        scratch_dir + "/equivalence-" + std::to_string(::getpid()) + "-";
    std::ostringstream out;
    scenario::RunOptions options;
    options.out = &out;
    options.err = &out;
    options.rules = true;
    options.image_path = image_path;
    options.fast_forward = variant.fast_forward;
    options.shortcuts = variant.shortcuts;
    options.resume_after_interrupts = variant.resume_after_interrupts;
    options.resume_mid_pass = variant.resume_mid_pass;
    options.handler_memo = variant.handler_memo;
    options.vcd_path = stem + "run.vcd";
    options.record_path = stem + "run.csv";
    Outcome o;
    o.result = scenario::run_scenario(scenario, options);
    o.timeline = out.str();
    o.record = read_whole(options.record_path);
    o.vcd = read_whole(options.vcd_path);
    std::filesystem::remove(options.vcd_path);
    std::filesystem::remove(options.record_path);
    return o;
}

// The first line where two texts differ, shown from both; empty when they are the same.
std::string first_difference(const char *what, const std::string &a, const std::string &b)
{
    if (a == b) {
        return {};
    }
    std::istringstream x(a);
    std::istringstream y(b);
    std::string line_a;
    std::string line_b;
    for (unsigned line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(x, line_a));
        const bool more_b = static_cast<bool>(std::getline(y, line_b));
        if (!more_a || !more_b || line_a != line_b) {
            return std::string(what) + " line " + std::to_string(line) + ": \"" +
                   (more_a ? line_a : "(end)") + "\" without the shortcuts, \"" +
                   (more_b ? line_b : "(end)") + "\" with them";
        }
    }
}

std::string violations_text(const scenario::RunResult &r)
{
    std::string text;
    for (const rules::Violation &v : r.violations) {
        text += v.rule + " at " + std::to_string(v.cycle) + ": " + v.detail + "\n";
    }
    return text;
}

std::string figures_text(const scenario::RunResult &r)
{
    return "exit " + std::to_string(r.exit_code) + ", " + std::to_string(r.cycles) +
           " cycles, " + std::to_string(r.passes) + " passes, " + std::to_string(r.interrupts) +
           " interrupts, expects " + std::to_string(r.passed) + " passed " +
           std::to_string(r.failed) + " failed " + std::to_string(r.not_reached) +
           " not reached, rows " + std::to_string(r.rows_reached) + "\n";
}

std::string difference(const Outcome &reference, const Outcome &other)
{
    for (const std::string &d :
         {first_difference("summary", figures_text(reference.result), figures_text(other.result)),
          first_difference("timeline", reference.timeline, other.timeline),
          first_difference("violations", violations_text(reference.result),
                           violations_text(other.result)),
          first_difference("record", reference.record, other.record),
          first_difference("VCD", reference.vcd, other.vcd)}) {
        if (!d.empty()) {
            return d;
        }
    }
    return {};
}

}  // namespace

const std::vector<Variant> &variants(bool image)
{
    static const std::vector<Variant> host = {
        {"none", false, none, false, false, false},
        {"fast-forward", true, none, false, false, false},
        {"fast-forward with visible RAM only", true, visible_only, false, false, false},
        {"converter memo", false, memo_only, false, false, false},
        {"all", true, sim::Shortcuts{}, true, true, true},
    };
    static const std::vector<Variant> emulated = {
        {"none", false, none, false, false, false},
        {"fast-forward", true, none, false, false, false},
        {"fast-forward with the resume after interrupts at boundaries", true, none, true, false, false},
        {"fast-forward with the resume after interrupts, in the pass too", true, none, true, true, false},
        {"converter memo", false, memo_only, false, false, false},
        {"handler memo", false, none, false, false, true},
        {"all", true, sim::Shortcuts{}, true, true, true},
    };
    return image ? emulated : host;
}

const ConversionRuns &conversion_runs(bool image)
{
    static constexpr ConversionRuns host{.first_us = 2161, .period_us = 2000};
    static constexpr ConversionRuns emulated{.first_us = 2411, .period_us = 2000};
    return image ? emulated : host;
}

Comparison compare_shortcuts(const std::string &text, const std::string &name,
                             const std::string &image_path, const std::string &scratch_dir)
{
    Comparison c;
    const scenario::ParseResult parsed = scenario::parse_scenario(text, name);
    if (!parsed.ok()) {
        c.difference = name + ":" + std::to_string(parsed.errors.at(0).line) + ": " +
                       parsed.errors.at(0).message;
        return c;
    }
    const std::vector<Variant> &all = variants(!image_path.empty());
    const Outcome reference = run_variant(parsed.scenario, all.front(), image_path, scratch_dir);
    c.reference = reference.result;
    c.runs = 1;
    for (std::size_t v = 1; v < all.size() && c.difference.empty(); ++v) {
        const Outcome other = run_variant(parsed.scenario, all[v], image_path, scratch_dir);
        ++c.runs;
        c.conversion_replays += other.result.conversion_replays;
        c.handler_replays += other.result.handler_replays;
        const std::string d = difference(reference, other);
        if (!d.empty()) {
            c.difference = std::string(all[v].name) + ": " + d;
        }
    }
    return c;
}

}  // namespace campaign
