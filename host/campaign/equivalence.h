// The simulators' shortcuts shown exact: one scenario run with every shortcut off and then
// with each on, and the runs compared, the timeline, the record and the VCD byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario_run.h"
#include "timeline_gen.h"

namespace campaign {

// One way of running: which shortcuts are on.
struct Variant {
    const char *name;
    bool fast_forward;
    sim::Shortcuts shortcuts;
    bool resume_after_interrupts;  // the emulated core's
    bool resume_mid_pass;          // the emulated core's, with the resume after interrupts
    bool handler_memo;             // the emulated core's
};

// The first is the reference, every shortcut off; then each on its own (those of the
// fast-forward with it), and all as they ship. The host core's, or the emulated core's.
const std::vector<Variant> &variants(bool image);

// Where the conversion runs fall on each core from power-on: Timer 1's first time-out, which
// triggers them, comes after the start-up (the image's is longer), then every 2 ms.
const ConversionRuns &conversion_runs(bool image);

struct Comparison {
    std::string difference;  // empty: every variant ran the reference's run
    scenario::RunResult reference;
    uint64_t runs = 0;
    uint64_t conversion_replays = 0;  // over the variants with the converter memo
    uint64_t handler_replays = 0;     // over the variants with the handler memo
};

// Runs `text` (named `name`) under every variant; the scratch files go in `scratch_dir`.
Comparison compare_shortcuts(const std::string &text, const std::string &name,
                             const std::string &image_path, const std::string &scratch_dir);

}  // namespace campaign
