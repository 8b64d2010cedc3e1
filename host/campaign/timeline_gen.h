// Random timelines for the machine, drawn with RapidCheck: inputs with bounces and glitches,
// values at and next to the thresholds, bench commands, output-test mode, resets, EEPROM faults
// and current readings. The draws follow a rough model of the operating state, so that every
// state and every transition is asked for, not left to chance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

struct TimedLine {
    uint64_t at_ms;
    std::string command;  // a scenario line without its time
};

struct Timeline {
    std::vector<TimedLine> lines;
    uint64_t end_ms = 0;
};

// Draws one timeline (inside a RapidCheck property; the draws shrink).
Timeline draw_timeline();

// The timeline as a scenario file that fluidiser-sim --rules runs.
std::string scenario_text(const Timeline &timeline);

}  // namespace campaign
