// app_state as CSV: one row per record refresh, one column per member. The header names what
// a member shows by its controller name too (output[5]:OUT_HYD_PTO, input_A6_EStop:IN_ESTOP_A6),
// and the state has a second column with its name.
#pragma once

#include <cstdint>
#include <ostream>

namespace scenario {

class RecordCsv {
public:
    explicit RecordCsv(std::ostream &out) : out_(out) {}
    void header();
    // `record` is the bytes of a tAppState.
    void row(uint64_t cycle, const void *record);

private:
    std::ostream &out_;
};

// A member's value in a record's bytes.
uint32_t member_value(const void *record, std::size_t offset, uint8_t size);

}  // namespace scenario
