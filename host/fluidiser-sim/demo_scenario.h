#pragma once

namespace scenario {

// The built-in demonstration, examples/demonstration.scenario as it was at build time.
const char *demo_scenario_text();
constexpr const char *demo_scenario_name = "demonstration.scenario";

}  // namespace scenario
