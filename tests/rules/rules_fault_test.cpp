// Each safety rule fires on the firmware fault that breaks what it guards, and none fires on
// the firmware as it ships, over one run that takes every rule through its case.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "firmware_faults.h"
#include "rules.h"
#include "scenario.h"
#include "scenario_run.h"

namespace {

// Blower mode with the fan, the valves and the ECU sequence; hydraulic and auger mode; a bench
// command; the PTO dropping; output-test mode.
constexpr const char *tour = R"(
input estop_a6 high
input blower_stop_button_a9 high
input not_blower_mode_switch_a4 high
input thermostat_a3 low
input air_switch_a1 high
input digital_pressure_a5 low
@0.2s input pto_fault_b6 high
@0.5s input fcv_start_a2 high
@1.5s input thermostat_a3 high
@8s   input not_blower_mode_switch_a4 low
@9s   input fcv_start_a2 low
@10s  probe test_hydraulic_mode 1
@11s  input pto_fault_b6 low
@12s  probe output_test_mode 1
@13s  probe output[9] 1
@14s  end
)";

std::vector<std::string> broken_rules(FirmwareFault fault, uint64_t &checks)
{
    set_firmware_fault(fault);
    const scenario::ParseResult parsed = scenario::parse_scenario(tour, "tour");
    EXPECT_TRUE(parsed.ok());
    std::ostringstream out;
    scenario::RunOptions options;
    options.out = &out;
    options.err = &out;
    options.quiet = true;
    options.rules = true;
    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    set_firmware_fault(FirmwareFault::none);
    checks = result.rule_checks;
    std::vector<std::string> names;
    for (const rules::Violation &v : result.violations) {
        if (std::find(names.begin(), names.end(), v.rule) == names.end()) {
            names.push_back(v.rule);
        }
    }
    return names;
}

TEST(SafetyRules, HoldOnTheFirmwareAsItShips)
{
    uint64_t checks = 0;
    EXPECT_EQ(broken_rules(FirmwareFault::none, checks), std::vector<std::string>{});
    EXPECT_GT(checks, 1000u);
}

struct FaultCase {
    FirmwareFault fault;
    const char *rule;
};

// GoogleTest would print the case as its bytes, a pointer among them, and CTest's test names
// carry that print: the rule's name keeps them the same from build to build.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.rule;
}

class SafetyRuleFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SafetyRuleFault, FiresOnTheFaultItGuardsAgainst)
{
    uint64_t checks = 0;
    const std::vector<std::string> broken = broken_rules(GetParam().fault, checks);
    EXPECT_NE(std::find(broken.begin(), broken.end(), GetParam().rule), broken.end())
        << "broken: " << testing::PrintToString(broken);
}

INSTANTIATE_TEST_SUITE_P(
    EachRule, SafetyRuleFault,
    testing::Values(FaultCase{FirmwareFault::hyd_pto_stays_on, "pto-power-off"},
                    FaultCase{FirmwareFault::blower_stays_on, "blower-in-blower-mode"},
                    FaultCase{FirmwareFault::ecu_delay_short, "ecu-after-fcv"},
                    FaultCase{FirmwareFault::both_valves, "one-valve-open"},
                    FaultCase{FirmwareFault::fan_hold_off_short, "fan-hold-off"},
                    FaultCase{FirmwareFault::output_outside_refresh, "test-mode-refresh-only"},
                    FaultCase{FirmwareFault::command_lost, "bench-command-acted"},
                    FaultCase{FirmwareFault::record_state_wrong, "record-state"}),
    [](const testing::TestParamInfo<FaultCase> &param) {
        std::string name = param.param.rule;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
