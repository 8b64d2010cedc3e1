// fluidiser-sim: runs the firmware's real main() on the simulated board through a scenario and
// prints a readable timeline.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "demo_scenario.h"
#include "scenario.h"
#include "scenario_run.h"

namespace {

constexpr int exit_cannot_run = 2;

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Runs the fluidiser firmware on the simulated board, from power-on, through a "
                 "scenario, and prints a timeline.\nWithout SCENARIO it runs the built-in "
                 "demonstration.\nExit status: 0 every expect held, 1 an expect failed, 2 the "
                 "scenario cannot run.",
                 "fluidiser-sim"};
    std::string scenario_path;
    scenario::RunOptions options;
    app.add_option("SCENARIO", scenario_path, "Scenario file (default: the demonstration)");
    app.add_option("--vcd", options.vcd_path,
                   "Write a Value Change Dump of the pins, filtered inputs and state to FILE")
        ->type_name("FILE");
    app.add_option("--eeprom", options.eeprom_path,
                   "Load the EEPROM from FILE (absent: erased) and save it there at the end")
        ->type_name("FILE");
    app.add_option("--record", options.record_path,
                   "Write app_state after every refresh to FILE as CSV")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", options.quiet, "Print only failures and the summary");
    app.add_flag("--rules", options.rules,
                 "Check the machine's safety rules at every loop pass and pin change");
    bool step_every_pass = false;
    app.add_flag("--no-fast-forward", step_every_pass,
                 "Simulate every loop pass instead of skipping repeated ones (same results, slower)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return exit_cannot_run;
    }

    std::string text;
    std::string name;
    if (scenario_path.empty()) {
        text = scenario::demo_scenario_text();
        name = scenario::demo_scenario_name;
    } else {
        std::ifstream in(scenario_path);
        if (!in) {
            std::cerr << scenario_path << ": cannot read the scenario\n";
            return exit_cannot_run;
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
        name = scenario_path;
    }

    const scenario::ParseResult parsed = scenario::parse_scenario(text, name);
    if (!parsed.ok()) {
        for (const scenario::ParseError &error : parsed.errors) {
            std::cerr << name << ':' << error.line << ": " << error.message << '\n';
        }
        return exit_cannot_run;
    }

    options.fast_forward = !step_every_pass;
    options.out = &std::cout;
    options.err = &std::cerr;
    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    if (result.exit_code != exit_cannot_run) {
        scenario::print_summary(std::cout, result);
    }
    return result.exit_code;
}
