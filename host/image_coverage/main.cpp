// image-coverage: adds the object coverage of runs on the emulated core, and reports it by
// source line through the image's DWARF.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>

#include "code_map.h"
#include "rules.h"
#include "coverage_file.h"
#include "source_map.h"

static_assert(image_coverage::no_slack == rules::Checker::no_slack, "one marker for no slack");

namespace {

image_coverage::CoverageFile add_runs(const std::vector<std::string> &inputs)
{
    image_coverage::CoverageFile all = image_coverage::read_coverage_file(inputs.front());
    for (size_t i = 1; i < inputs.size(); ++i) {
        all.add(image_coverage::read_coverage_file(inputs[i]));
    }
    return all;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"The object coverage of the chip image's runs on the emulated core "
                 "(fluidiser-sim --image FILE --coverage OUT): added up, and reported by source "
                 "line.\nExit status: 0 done, 2 an input or output could not be used.",
                 "image-coverage"};
    app.require_subcommand(1);
    std::string out_path;
    std::vector<std::string> inputs;
    CLI::App *merge = app.add_subcommand("merge", "Add runs up into one file: OUT holds what any of them marked");
    merge->add_option("OUT", out_path, "The file to write")->required();
    merge->add_option("IN", inputs, "Runs to add (one at least)")->required();

    std::string image_path;
    std::string lcov_path;
    image_coverage::ReportOptions options;
    std::vector<std::string> report_inputs;
    CLI::App *report = app.add_subcommand(
        "report", "Print the totals and every branch not taken both ways; write an lcov tracefile");
    report->add_option("--image", image_path, "The image the runs ran (fluidiser.elf)")->required();
    report->add_option("--lcov", lcov_path, "Write an lcov tracefile (genhtml draws it) to FILE")
        ->type_name("FILE");
    report->add_option("--filter", options.filter,
                       "Only code whose source path contains TEXT (e.g. /firmware/)")
        ->type_name("TEXT");
    report->add_option("IN", report_inputs, "Runs (added up first)")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return 2;
    }
    try {
        if (merge->parsed()) {
            std::string error;
            if (!image_coverage::save_coverage_file(out_path, add_runs(inputs), error)) {
                std::cerr << error << '\n';
                return 2;
            }
            return 0;
        }
        const image_coverage::CoverageFile run = add_runs(report_inputs);
        const image_coverage::CodeMap code = image_coverage::load_code_map(image_path);
        if (code.fingerprint != run.fingerprint) {
            std::cerr << image_path << ": the runs were measured on other code (another build)\n";
            return 2;
        }
        const image_coverage::SourceMap source = image_coverage::load_source_map(image_path, code);
        if (!lcov_path.empty()) {
            std::ofstream lcov(lcov_path, std::ios::trunc);
            image_coverage::write_lcov(lcov, code, source, run, options);
            lcov.flush();
            if (!lcov) {
                std::cerr << lcov_path << ": cannot be written\n";
                return 2;
            }
        }
        image_coverage::write_summary(std::cout, code, source, run, options);
        // What the safety rules saw in the same runs.
        const auto &rule_names = rules::rule_list();
        if (!run.rule_checks.empty()) {
            std::cout << "rule checks:\n";
            for (size_t i = 0; i < run.rule_checks.size(); ++i) {
                std::cout << "  " << std::setw(12) << run.rule_checks[i] << "  "
                          << (i < rule_names.size() ? rule_names[i].name : "?");
                if (i < run.least_slack.size() && run.least_slack[i] != image_coverage::no_slack) {
                    // The chip's 40 MHz clock: 40 000 cycles a millisecond.
                    char slack[48];
                    std::snprintf(slack, sizeof slack, "  (closest: %.3f ms past its bound)",
                                  static_cast<double>(run.least_slack[i]) / 40'000.0);
                    std::cout << slack;
                }
                std::cout << '\n';
            }
        }
        const auto &row_names = rules::transition_rows();
        if (!run.row_counts.empty()) {
            std::cout << "transition rows reached:\n";
            for (size_t i = 0; i < run.row_counts.size(); ++i) {
                std::cout << "  " << std::setw(12) << run.row_counts[i] << "  "
                          << (i < row_names.size() ? row_names[i] : "?") << '\n';
            }
        }
    } catch (const image_coverage::CoverageError &e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    return 0;
}
