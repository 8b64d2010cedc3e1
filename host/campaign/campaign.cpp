// One worker of the reliability campaign: random timelines, drawn and shrunk by RapidCheck, run
// on the firmware with the safety rules (the host core's build, or a chip image on the emulated
// core), until the simulated minutes asked for are done. Each violation is shrunk and written
// out as a scenario file that reproduces it. With --equivalence each timeline, with lines also
// in the middle of conversion runs, is run with every shortcut off and with each on, and the
// runs must be the same; a difference is shrunk and written out the same way.
#include <CLI/CLI.hpp>
#include <rapidcheck.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "code_map.h"
#include "coverage_file.h"
#include "equivalence.h"
#include "image_core.h"
#include "rules.h"
#include "scenario.h"
#include "scenario_run.h"
#include "timeline_gen.h"

namespace {

// Sums over every run the property makes, the reruns of shrinking included. `rows` is a mask
// gathered by OR: bit r is set once some run reached row r of rules::transition_rows().
struct Totals {
    double simulated_minutes = 0;
    uint64_t runs = 0;
    uint64_t rule_checks = 0;
    uint32_t rows = 0;
};

scenario::RunResult run_timeline(const std::string &text, const std::string &image_path,
                                 emu::ObjectCoverage *coverage)
{
    const scenario::ParseResult parsed = scenario::parse_scenario(text, "timeline");
    if (!parsed.ok()) {
        scenario::RunResult broken;
        broken.exit_code = scenario::exit_cannot_run;
        return broken;
    }
    std::ostringstream sink;
    scenario::RunOptions options;
    options.out = &sink;
    options.err = &sink;
    options.quiet = true;
    options.rules = true;
    options.image_path = image_path;
    if (coverage != nullptr) {
        options.attach = [coverage](sim::Processor *processor, std::string &) {
            if (auto *core = dynamic_cast<image_core::ImageCore *>(processor)) {
                core->core().set_coverage(coverage);
            }
            return true;
        };
    }
    return scenario::run_scenario(parsed.scenario, options);
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"One worker of the reliability campaign (scripts/campaign.sh runs several).",
                 "campaign"};
    double minutes = 10;
    uint64_t seed = 1;
    std::string out_dir = ".";
    uint32_t list_rows = 0;
    std::string image_path;
    bool no_shrink = false;
    int batch_size = 10;
    app.add_option("--minutes", minutes, "Simulated minutes to run");
    app.add_option("--seed", seed, "Seed of the first batch");
    app.add_option("--out", out_dir, "Folder for the scenario files of violations");
    app.add_option("--image", image_path,
                   "Run the timelines on this chip image on the emulated core")
        ->check(CLI::ExistingFile);
    app.add_option("--batch", batch_size, "Timelines drawn from one seed")
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-shrink", no_shrink,
                 "Write a violation's timeline as drawn (shrinking reruns it many times)");
    app.add_option("--list-rows", list_rows, "Print the transition rows of a mask and stop");
    bool equivalence = false;
    app.add_flag("--equivalence", equivalence,
                 "Run each timeline, with lines also in the middle of conversion runs, with "
                 "every shortcut off and with each on, and require the same run");
    double longest = 0;
    app.add_option("--longest", longest, "Cut each timeline at S simulated seconds (0: as drawn)")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    std::string check_file;
    app.add_option("--check", check_file,
                   "Run this scenario with every shortcut off and with each on, compare, and stop")
        ->check(CLI::ExistingFile);
    std::string coverage_path;
    app.add_option("--coverage", coverage_path,
                   "With --image: write the object coverage of all its runs (shrinking's too) to "
                   "FILE, as fluidiser-sim --coverage does")
        ->type_name("FILE")
        ->needs("--image");
    CLI11_PARSE(app, argc, argv);
    emu::ObjectCoverage coverage;
    uint64_t code_fingerprint = 0;
    if (!coverage_path.empty()) {
        try {
            const image_coverage::CodeMap code = image_coverage::load_code_map(image_path);
            coverage.it_instructions = code.it_instructions();
            code_fingerprint = code.fingerprint;
        } catch (const image_coverage::CoverageError &e) {
            std::cerr << "--coverage: " << e.what() << '\n';
            return 2;
        }
    }
    emu::ObjectCoverage *covered = coverage_path.empty() ? nullptr : &coverage;
    image_coverage::CoverageFile counted;       // the rules' counts of every run, added up
    image_coverage::CoverageFile covered_counts;

    if (!check_file.empty()) {
        std::string text;
        std::string error;
        if (!scenario::read_scenario_file(check_file, text, error)) {
            std::cerr << check_file << ": " << error << '\n';
            return 2;
        }
        const campaign::Comparison c =
            campaign::compare_shortcuts(text, check_file, image_path, out_dir);
        if (!c.difference.empty()) {
            std::cout << check_file << ": the shortcuts change the run: " << c.difference << '\n';
            return 1;
        }
        std::cout << check_file << ": the same run under every shortcut (" << c.runs
                  << " runs)\n";
        return 0;
    }

    if (app.count("--list-rows") > 0) {
        const auto &rows = rules::transition_rows();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::cout << ((list_rows >> r) & 1u ? "  reached  " : "  MISSED   ") << rows[r] << '\n';
        }
        return 0;
    }

    campaign::DrawOptions draw;
    draw.end_by_ms = static_cast<uint64_t>(longest * 1000.0);
    if (equivalence) {
        draw.runs = &campaign::conversion_runs(!image_path.empty());
    }
    Totals totals;
    uint64_t variant_runs = 0;
    uint64_t replays = 0;
    uint64_t handler_replays = 0;
    int violations = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    for (uint64_t batch = 0; totals.simulated_minutes < minutes; ++batch) {
        campaign::Timeline failing;
        scenario::RunResult failing_result;
        std::string failing_difference;
        const auto same_run = [&] {
            const campaign::Timeline timeline = campaign::draw_timeline(draw);
            const campaign::Comparison c = campaign::compare_shortcuts(
                campaign::scenario_text(timeline), "timeline", image_path, out_dir);
            totals.simulated_minutes += static_cast<double>(timeline.end_us) / 60e6;
            ++totals.runs;
            totals.rule_checks += c.reference.rule_checks;
            totals.rows |= c.reference.rows_reached;
            variant_runs += c.runs;
            replays += c.conversion_replays;
            handler_replays += c.handler_replays;
            if (!c.difference.empty()) {
                failing = timeline;
                failing_difference = c.difference;
            }
            RC_ASSERT(c.difference.empty());
        };
        const auto property = [&] {
            const campaign::Timeline timeline = campaign::draw_timeline(draw);
            const scenario::RunResult result =
                run_timeline(campaign::scenario_text(timeline), image_path, covered);
            totals.simulated_minutes += static_cast<double>(timeline.end_us) / 60e6;
            ++totals.runs;
            totals.rule_checks += result.rule_checks;
            totals.rows |= result.rows_reached;
            if (covered != nullptr) {
                covered_counts.rule_checks = result.checks_by_rule;
                covered_counts.row_counts = result.row_counts;
                covered_counts.least_slack = result.least_slack;
                counted.add(covered_counts);
            }
            if (result.exit_code != scenario::exit_expects_held) {
                failing = timeline;  // shrinking ends on the smallest that still fails
                failing_result = result;
            }
            RC_ASSERT(result.exit_code == scenario::exit_expects_held);
        };
        rc::detail::TestParams params;
        params.seed = seed * 1'000'003u + batch;
        params.maxSuccess = batch_size;
        params.maxSize = 100;
        params.disableShrinking = no_shrink;
        const rc::detail::TestResult result =
            equivalence ? rc::detail::checkProperty(rc::detail::toProperty(same_run),
                                                    rc::detail::TestMetadata{}, params)
                        : rc::detail::checkProperty(rc::detail::toProperty(property),
                                                    rc::detail::TestMetadata{}, params);
        if (result.is<rc::detail::FailureResult>() && equivalence) {
            ++violations;
            const std::string file =
                out_dir + "/difference-" + std::to_string(params.seed) + ".scenario";
            std::ofstream scenario_file(file);
            scenario_file << "# the shortcuts change the run: " << failing_difference << '\n'
                          << "# reproduce: campaign --check " << file
                          << (image_path.empty() ? "" : " --image " + image_path) << '\n'
                          << campaign::scenario_text(failing);
            std::cout << "difference: " << failing_difference << " -> " << file << '\n';
        } else if (result.is<rc::detail::FailureResult>()) {
            ++violations;
            const std::string file =
                out_dir + "/violation-" + std::to_string(params.seed) + ".scenario";
            std::ofstream scenario_file(file);
            for (const rules::Violation &v : failing_result.violations) {
                scenario_file << "# rule " << v.rule << " broken at "
                              << scenario::format_time(v.cycle)
                              << ": " << v.detail << '\n';
            }
            scenario_file << "# reproduce: fluidiser-sim --rules "
                          << (image_path.empty() ? "" : "--image " + image_path + " ") << file
                          << '\n';
            // Halted where the rule broke, for GDB to go back from (reverse-continue with a
            // watchpoint finds the write); the debugger reaches the chip image's core.
            scenario_file << "# debug: fluidiser-sim --rules --stop-on-violation --gdb 0 --image "
                          << (image_path.empty() ? "FLUIDISER.ELF" : image_path) << " " << file
                          << '\n';
            scenario_file << campaign::scenario_text(failing);
            std::string first = "the run failed (exit " +
                                std::to_string(failing_result.exit_code) + ")";
            if (!failing_result.violations.empty()) {
                const rules::Violation &v = failing_result.violations.front();
                first = "rule " + v.rule + " broken at " + scenario::format_time(v.cycle) + ": " +
                        v.detail;
            }
            std::cout << "violation: " << first << " -> " << file << '\n';
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::cout << "worker: minutes " << totals.simulated_minutes << " runs " << totals.runs
              << " rule_checks " << totals.rule_checks << " rows " << totals.rows << " violations "
              << violations << " wall " << wall << '\n';
    std::string error;
    image_coverage::CoverageFile covered_file = image_coverage::from_marks(coverage, code_fingerprint);
    covered_file.rule_checks = counted.rule_checks;
    covered_file.row_counts = counted.row_counts;
    covered_file.least_slack = counted.least_slack;
    if (covered != nullptr && !image_coverage::save_coverage_file(coverage_path, covered_file, error)) {
        std::cerr << "--coverage: " << error << '\n';
        return 2;
    }
    if (equivalence) {
        std::cout << "equivalence: " << totals.runs << " timelines, " << variant_runs
                  << " runs, " << replays << " conversion runs replayed, ";
        if (!image_path.empty()) {
            std::cout << handler_replays << " handlers replayed, ";
        }
        std::cout << violations << " changed by a shortcut\n";
    }
    return violations > 0 ? 1 : 0;
}
