// Running a scenario from its text in a test, and reading what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "code_map.h"
#include "coverage_file.h"
#include "test_coverage.h"
#include "image_core.h"
#include "scenario.h"
#include "scenario_run.h"

namespace scenario {

struct Outcome {
    RunResult result;
    std::string out;
    std::string err;
};

inline std::string temp_path(const std::string &name)
{
    return (std::filesystem::temp_directory_path() /
            ("fluidiser-sim-test-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The core the scenario tests run on: the host build of the firmware, or the chip image on the
// emulated Cortex-M4F when FLUIDISER_TEST_IMAGE names it (CTest runs them on both).
inline RunOptions on_test_core(RunOptions options = {})
{
    if (const char *image = std::getenv("FLUIDISER_TEST_IMAGE")) {
        options.image_path = image;
        const char *folder = std::getenv("FLUIDISER_TEST_IMAGE_COVERAGE");
        if (folder != nullptr && !options.attach) {
            static TestCoverage collected(image);
            collected.folder = folder;
            options.attach = [](sim::Processor *processor, std::string &) {
                if (auto *core = dynamic_cast<image_core::ImageCore *>(processor)) {
                    core->core().set_coverage(&collected.coverage);
                }
                return true;
            };
        }
    }
    return options;
}

inline Outcome run(const std::string &text, RunOptions options = {})
{
    options = on_test_core(options);
    const ParseResult parsed = parse_scenario(text, "t.scenario");
    EXPECT_TRUE(parsed.ok()) << parsed.errors.at(0).message;
    std::ostringstream out;
    std::ostringstream err;
    options.out = &out;
    options.err = &err;
    Outcome outcome;
    outcome.result = run_scenario(parsed.scenario, options);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

inline const char *power_up = "input estop_a6 high\n"
                              "input not_blower_mode_switch_a4 high\n"
                              "@0.2s input pto_fault_b6 high\n"
                              "@0.5s input fcv_start_a2 high\n";

// The example that runs minutes of simulated time.
constexpr const char *long_example = "estop-override.scenario";

// What a run of an example leaves for the engineer: the timeline, the VCD and the record.
struct Outputs {
    std::string timeline;
    std::string vcd;
    std::string record;
};

// The scenario `text` (named `name` in messages) run to its end: every expect held.
inline Outputs run_text(const std::string &text, const std::string &name, RunOptions options)
{
    const ParseResult parsed = parse_scenario(text, name);
    EXPECT_TRUE(parsed.ok()) << name << ": " << parsed.errors.at(0).message;
    std::ostringstream out;
    options.out = &out;
    options.err = &out;
    options.vcd_path = temp_path("ff.vcd");
    options.record_path = temp_path("ff.csv");
    const RunResult result = run_scenario(parsed.scenario, options);
    EXPECT_EQ(result.exit_code, 0) << out.str();
    Outputs o{out.str(), read_file(options.vcd_path), read_file(options.record_path)};
    std::filesystem::remove(options.vcd_path);
    std::filesystem::remove(options.record_path);
    return o;
}

inline Outputs run_example(const std::string &example, RunOptions options)
{
    const std::string path = std::string(FLUIDISER_EXAMPLES_DIR) + "/" + example;
    Outputs o = run_text(read_file(path), example, options);
    EXPECT_GT(o.vcd.size(), 1000u) << example;
    EXPECT_GT(o.record.size(), 1000u) << example;
    return o;
}

inline void expect_same(const Outputs &a, const Outputs &b, const std::string &what)
{
    EXPECT_EQ(a.timeline, b.timeline) << what;
    EXPECT_TRUE(a.vcd == b.vcd) << what << ": the VCDs differ";
    EXPECT_TRUE(a.record == b.record) << what << ": the records differ";
}

}  // namespace scenario
