#include "record_csv.h"

#include <cstdio>
#include <cstring>

#include "names.h"
#include "scenario.h"

namespace scenario {

uint32_t member_value(const void *record, std::size_t offset, uint8_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(record) + offset;
    if (size == 1) {
        return *bytes;
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void RecordCsv::header()
{
    out_ << "time";
    for (const MemberInfo &member : members()) {
        out_ << ',' << member.name;
    }
    out_ << '\n';
}

void RecordCsv::row(uint64_t cycle, const void *record)
{
    // The time column keeps the cycle's full precision: 25 ns steps, in seconds.
    const uint64_t ns = cycle * 25;
    char time[32];
    std::snprintf(time, sizeof time, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000u),
                  static_cast<unsigned long long>(ns % 1'000'000'000u));
    out_ << time;
    for (const MemberInfo &member : members()) {
        out_ << ',' << member_value(record, member.offset, member.size);
    }
    out_ << '\n';
}

}  // namespace scenario
