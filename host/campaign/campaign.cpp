// One worker of the reliability campaign: random timelines, drawn and shrunk by RapidCheck, run
// on the firmware with the safety rules (the host core's build, or a chip image on the emulated
// core), until the simulated minutes asked for are done. Each violation is shrunk and written
// out as a scenario file that reproduces it.
#include <CLI/CLI.hpp>
#include <rapidcheck.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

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

scenario::RunResult run_timeline(const std::string &text, const std::string &image_path)
{
    const scenario::ParseResult parsed = scenario::parse_scenario(text, "timeline");
    if (!parsed.ok()) {
        // Text that does not parse comes back as exit code 2 with no violations, so the property
        // fails on it as on a broken rule instead of passing unnoticed.
        scenario::RunResult broken;
        broken.exit_code = 2;
        return broken;
    }
    std::ostringstream sink;
    scenario::RunOptions options;
    options.out = &sink;
    options.err = &sink;
    options.quiet = true;
    options.rules = true;
    options.image_path = image_path;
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
    CLI11_PARSE(app, argc, argv);

    // Asks whether the option was given, not for its value, because a mask of 0 is valid and lists
    // each row as missed. A mask of 5 marks rows 0 and 2 as reached.
    if (app.count("--list-rows") > 0) {
        const auto &rows = rules::transition_rows();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::cout << ((list_rows >> r) & 1u ? "  reached  " : "  MISSED   ") << rows[r] << '\n';
        }
        return 0;
    }

    Totals totals;
    int violations = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    // The minutes are checked between batches only, so the worker finishes the batch in hand and
    // may run past the target. Each timeline lasts at least 100 ms, so the total keeps growing.
    for (uint64_t batch = 0; totals.simulated_minutes < minutes; ++batch) {
        campaign::Timeline failing;
        scenario::RunResult failing_result;
        const auto property = [&] {
            const campaign::Timeline timeline = campaign::draw_timeline();
            const scenario::RunResult result =
                run_timeline(campaign::scenario_text(timeline), image_path);
            // Counted before the assertion, which leaves the property by an exception when the run
            // failed; placed after it, failing runs would be missing from the totals. A timeline
            // that ends at 90000 ms adds 1.5 minutes.
            totals.simulated_minutes += static_cast<double>(timeline.end_ms) / 60000.0;
            ++totals.runs;
            totals.rule_checks += result.rule_checks;
            totals.rows |= result.rows_reached;
            if (result.exit_code != 0) {
                failing = timeline;  // shrinking ends on the smallest that still fails
                failing_result = result;
            }
            RC_ASSERT(result.exit_code == 0);
        };
        rc::detail::TestParams params;
        // Keeps the batches of neighbouring seeds apart: seed 2, batch 3 gives 2000009, and seed 1
        // would need batch 1000006 to reach the same number. The result also names the violation
        // file, so one seed stands for one batch.
        params.seed = seed * 1'000'003u + batch;
        params.maxSuccess = batch_size;
        params.maxSize = 100;
        params.disableShrinking = no_shrink;
        const rc::detail::TestResult result =
            rc::detail::checkProperty(rc::detail::toProperty(property),
                                      rc::detail::TestMetadata{}, params);
        // By now the captured timeline and result are those of the last failing run, so a failing
        // batch yields one file, however many runs failed while shrinking.
        if (result.is<rc::detail::FailureResult>()) {
            ++violations;
            const std::string file =
                out_dir + "/violation-" + std::to_string(params.seed) + ".scenario";
            std::ofstream scenario_file(file);
            // The broken rules go in as # lines ahead of the timeline, so the file stays a
            // scenario that can be run.
            for (const rules::Violation &v : failing_result.violations) {
                scenario_file << "# rule " << v.rule << " broken at "
                              << scenario::format_time(v.cycle)
                              << ": " << v.detail << '\n';
            }
            scenario_file << "# reproduce: fluidiser-sim --rules "
                          << (image_path.empty() ? "" : "--image " + image_path + " ") << file
                          << '\n';
            scenario_file << campaign::scenario_text(failing);
            // Used when the run failed without breaking a rule, as with exit code 2 for text that
            // did not parse; otherwise the first violation replaces it.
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
    // One line of name and value pairs; `rows` is the decimal mask that --list-rows takes.
    std::cout << "worker: minutes " << totals.simulated_minutes << " runs " << totals.runs
              << " rule_checks " << totals.rule_checks << " rows " << totals.rows << " violations "
              << violations << " wall " << wall << '\n';
    return violations > 0 ? 1 : 0;
}
