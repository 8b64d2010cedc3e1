// The current and fan charts: waiting for one to complete, and writing it as CSV and SVG.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "probe/target.h"

namespace probe {

enum class ChartKind : uint8_t { current, fan };

struct ChartSeries {
    std::string name;  // the buffer's variable name
    std::vector<uint32_t> samples;
};

struct Chart {
    ChartKind kind = ChartKind::current;
    uint32_t channel = 0;  // the charted output (the fan's for a fan chart)
    std::string output;    // its name
    double period_ms = 0;  // between samples
    std::vector<ChartSeries> series;  // the current first
};

// Follows both charts' progress: a chart completes when its index, seen running, reaches the
// buffer length.
class ChartWatcher {
public:
    explicit ChartWatcher(Target &target);
    // One poll; returns a chart that completed since the last one.
    std::optional<Chart> poll();
    bool available(ChartKind kind) const;

private:
    Chart read(ChartKind kind);

    Target &target_;
    bool running_[2] = {false, false};
};

// Waits up to `limit` for the next chart of `kind` (either when none) to complete.
std::optional<Chart> wait_chart(Target &target, std::optional<ChartKind> kind,
                                std::chrono::milliseconds limit, std::chrono::milliseconds poll);

void write_chart_csv(std::ostream &out, const Chart &chart);
void write_chart_svg(std::ostream &out, const Chart &chart);

}  // namespace probe
