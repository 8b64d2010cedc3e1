// The firmware's memory on a running target, by the names of the image.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "probe/image.h"
#include "tcl_rpc.h"

namespace probe {

// The record's bytes as read in one go.
struct Snapshot {
    std::vector<uint8_t> bytes;
    uint32_t value(const Member &m) const;
};

class Target {
public:
    // Several threads (the dashboard's) may share one target: each access is one RPC exchange.
    Target(TclRpc &rpc, const Image &image) : rpc_(rpc), image_(image) {}

    // Refuses (wrong_image) a target whose flash does not hold every loaded byte of the image.
    void verify_image();

    Snapshot read_record();
    uint32_t read(const Member &m);
    void write(const Member &m, uint32_t value);
    // A firmware variable by name: its words (or bytes, for a byte variable).
    std::vector<uint32_t> read_variable(const std::string &name);
    uint32_t read_scalar(const std::string &name);
    bool has_variable(const std::string &name) const { return image_.find_variable(name) != nullptr; }

    const Image &image() const { return image_; }
    const std::string &where() const { return rpc_.where(); }

private:
    const Variable &variable(const std::string &name) const;

    TclRpc &rpc_;
    const Image &image_;
    std::mutex mutex_;
};

// The record's member by name; throws ProbeError(image) naming what the image lacks.
const Member &member(const Image &image, const std::string &name);

}  // namespace probe
