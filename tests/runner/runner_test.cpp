#include "firmware_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

extern uint32_t fixture_passes;
extern uint32_t fixture_starts;
uint8_t fixture_scratch_byte(uint32_t i);

namespace {

bool inside_firmware_ram(const void *p)
{
    auto *begin = static_cast<const char *>(firmware_runner::firmware_ram_begin());
    auto *q = static_cast<const char *>(p);
    return q >= begin && q < begin + firmware_runner::firmware_ram_size();
}

TEST(FirmwareRunner, ResumeRunsOnePassPerYield)
{
    firmware_runner::power_on();
    for (int i = 0; i < 5; ++i) {
        firmware_runner::resume();
    }
    EXPECT_EQ(fixture_starts, 1u);
    EXPECT_EQ(fixture_passes, 5u);
    EXPECT_FALSE(firmware_runner::in_firmware());
}

TEST(FirmwareRunner, PowerOnClearsRamAndRestartsMain)
{
    firmware_runner::power_on();
    for (int i = 0; i < 7; ++i) {
        firmware_runner::resume();
    }
    ASSERT_EQ(fixture_passes, 7u);
    ASSERT_EQ(fixture_scratch_byte(3), 0xA5);

    firmware_runner::power_on();
    EXPECT_EQ(fixture_passes, 0u);
    EXPECT_EQ(fixture_starts, 0u);
    EXPECT_EQ(fixture_scratch_byte(3), 0u);

    firmware_runner::resume();
    EXPECT_EQ(fixture_starts, 1u);
    EXPECT_EQ(fixture_passes, 1u);
}

TEST(FirmwareRunner, FirmwareVariablesLieInTheClearedBlock)
{
    EXPECT_TRUE(inside_firmware_ram(&fixture_passes));
    EXPECT_TRUE(inside_firmware_ram(&fixture_starts));
    static int host_variable;
    EXPECT_FALSE(inside_firmware_ram(&host_variable));
}

}  // namespace
