// What can go wrong between the tool, OpenOCD and the target, each with its own exit status.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace probe {

enum class Failure : uint8_t {
    not_confirmed = 1,   // the firmware did not do what a command asked, in time
    usage = 2,           // unknown command, member or name; value out of range
    image = 3,           // the ELF cannot be read or lacks what the tool needs
    wrong_image = 4,     // the target's flash does not hold the ELF's image
    refused = 5,         // nothing listening, or the host cannot be reached
    timeout = 6,         // no (complete) reply in time
    closed = 7,          // the connection was closed, possibly mid-reply
    malformed = 8,       // a reply that is not what the command returns
    target_error = 9,    // OpenOCD answered with an error (the target could not be read, ...)
};

class ProbeError : public std::runtime_error {
public:
    ProbeError(Failure failure, const std::string &message)
        : std::runtime_error(message), failure_(failure) {}
    Failure failure() const { return failure_; }
    int exit_status() const { return static_cast<int>(failure_); }

private:
    Failure failure_;
};

}  // namespace probe
