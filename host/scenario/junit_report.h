// The run's expects as a JUnit XML report, for CI servers: one test case per expect and wait.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace scenario {

struct ExpectOutcome {
    enum class Status : uint8_t { passed, failed, not_reached };
    std::string name;  // "FILE:LINE: expect ..."
    Status status = Status::not_reached;
    std::string message;  // of a failure
    uint64_t cycle = 0;   // when it was decided
};

void write_junit(std::ostream &out, const std::string &suite, const std::vector<ExpectOutcome> &outcomes,
                 double wall_seconds);

std::string xml_escaped(std::string_view text);

}  // namespace scenario
