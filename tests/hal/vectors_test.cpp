// The vector table entry by entry, and the zeroed RAM that main() starts from.
#include <set>

#include "firmware_runner.h"
#include "hal_fixture.h"
#include "startup.h"

namespace {

using namespace hal_fixture;
using vector_t = void (*)(void);

bool reserved(unsigned entry)
{
    static const std::set<unsigned> entries = [] {
        std::set<unsigned> s = {7, 8, 9, 10, 13, 57, 58, 68, 69, 123, 124, 130, 131};
        for (unsigned e = 80; e <= 83; ++e) {
            s.insert(e);
        }
        for (unsigned e = 88; e <= 107; ++e) {
            s.insert(e);
        }
        return s;
    }();
    return entries.count(entry) != 0;
}

vector_t expected_entry(unsigned entry)
{
    switch (entry) {
    case 1: return ResetISR;
    case 2: return NmiSR;
    case 3: return FaultISR;
    case 30: case 31: case 32: case 33: return hal_adc_int_handler;
    case 37: case 112: return hal_timer1_int_handler;
    default: return reserved(entry) ? nullptr : IntDefaultHandler;
    }
}

TEST(VectorTable, EveryEntryIsAsTabled)
{
    ASSERT_EQ(VECTOR_COUNT, 155u);
    EXPECT_EQ(reinterpret_cast<const void *>(g_pfnVectors[0]), static_cast<const void *>(__STACK_TOP));
    for (unsigned entry = 1; entry < VECTOR_COUNT; ++entry) {
        EXPECT_EQ(g_pfnVectors[entry], expected_entry(entry)) << "entry " << entry;
    }
}

// Every firmware variable reads 0 when main() starts, even after a run that wrote them.
// Read byte by byte past the sanitizer's redzones between globals, as the reset clears them.
__attribute__((no_sanitize("address")))
bool firmware_ram_is_zero()
{
    auto *begin = static_cast<const volatile unsigned char *>(firmware_runner::firmware_ram_begin());
    for (std::size_t i = 0; i < firmware_runner::firmware_ram_size(); ++i) {
        if (begin[i] != 0) {
            return false;
        }
    }
    return true;
}

class HalReset : public HalTest {};

TEST_F(HalReset, MainStartsFromZeroedRam)
{
    bool zero_at_start = false;
    firmware().startup = [&] {
        zero_at_start = firmware_ram_is_zero();
        hal_init();
        hal_eeprom_init();
        hal_adc_start();
    };
    power_up();
    run_adc_interrupts(20);
    hal_output_set(OUT3_2, 1);
    ASSERT_FALSE(firmware_ram_is_zero());

    zero_at_start = false;
    power_up();
    EXPECT_TRUE(zero_at_start);
}

}  // namespace
