// The record, one row per refresh, in the columns of fluidiser-sim --record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

#include "probe/target.h"

namespace probe {

void write_record_header(std::ostream &out, const Image &image);
void write_record_row(std::ostream &out, const Image &image, std::chrono::nanoseconds time,
                      const Snapshot &record);

// Notices each record refresh by the firmware's heartbeat counter, which the loop advances once
// per refresh period, 150 ms after the refresh: the record then holds that refresh's values.
class RefreshWatcher {
public:
    explicit RefreshWatcher(Target &target);
    // One poll: the record when a refresh has gone by since the previous poll.
    std::optional<Snapshot> poll();

private:
    Target &target_;
    std::optional<uint32_t> last_;
};

// Writes rows until `rows` are written (0: no limit), `limit` has passed or `stop` says so.
std::size_t record_rows(Target &target, std::ostream &out, std::size_t rows,
                        std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                        const std::function<bool()> &stop);

}  // namespace probe
