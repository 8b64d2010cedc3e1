// Runs a scenario: the firmware's real main() on the simulated board, from power-on.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rules.h"
#include "scenario.h"

namespace scenario {

struct RunOptions {
    std::ostream *out = nullptr;  // timeline, failures and summary
    std::ostream *err = nullptr;  // problems that stop the run before it starts
    bool quiet = false;
    std::string vcd_path;
    std::string eeprom_path;
    std::string record_path;
    bool fast_forward = true;  // the simulated chip's exact skip over repeated loop passes
    bool rules = false;        // check the safety rules at every loop pass and pin change
};

struct RunResult {
    int exit_code = 0;  // 0 every expect held, 1 some failed (or the chip faulted), 2 not run
    uint64_t cycles = 0;
    uint64_t passes = 0;
    uint64_t interrupts = 0;
    int passed = 0;
    int failed = 0;
    double wall_seconds = 0;
    uint64_t rule_checks = 0;
    uint32_t rows_reached = 0;  // bit n: rules::transition_rows()[n]
    std::vector<rules::Violation> violations;
};

RunResult run_scenario(const Scenario &scenario, const RunOptions &options);

void print_summary(std::ostream &out, const RunResult &result);

}  // namespace scenario
