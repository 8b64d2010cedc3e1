// Settings storage on the simulated chip's EEPROM: the status word through open, transfers,
// refusals and a failed open.
#include "hal_fixture.h"
#include "hal_io_internal.h"

namespace {

using namespace hal_fixture;

constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

class HalEeprom : public HalTest {
protected:
    void SetUp() override
    {
        HalTest::SetUp();
        sim::set_eeprom_word(0, 1234);
        sim::set_eeprom_word(1, 5678);
    }

    // Both transfers are refused and the status stays at 6.
    static void expect_refused()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint32_t word = UNTOUCHED;
            hal_eeprom_read(&word, 0, 4);
            EXPECT_EQ(word, UNTOUCHED);
            EXPECT_EQ(g_ui32EEStatus, 6u);
            uint32_t value = 99;
            hal_eeprom_write(&value, 0, 4);
            EXPECT_EQ(g_ui32EEStatus, 6u);
            EXPECT_EQ(sim::eeprom_word(0), 1234u);
        }
    }
};

TEST_F(HalEeprom, TransfersBeforeOpeningAreRefused)
{
    power_up();
    EXPECT_EQ(g_ui32EEStatus, 0u);
    expect_refused();
}

TEST_F(HalEeprom, OpenReadAndWrite)
{
    power_up();
    hal_eeprom_init();
    EXPECT_EQ(g_ui32EEStatus, 1u);

    uint32_t words[2] = {UNTOUCHED, UNTOUCHED};
    hal_eeprom_read(words, 0, 8);
    EXPECT_EQ(g_ui32EEStatus, 2u);
    EXPECT_EQ(words[0], 1234u);
    EXPECT_EQ(words[1], 5678u);

    uint32_t value = 2000;
    hal_eeprom_write(&value, 4, 4);
    EXPECT_EQ(g_ui32EEStatus, 2u);
    EXPECT_EQ(sim::eeprom_word(0), 1234u);
    EXPECT_EQ(sim::eeprom_word(1), 2000u);

    uint32_t back = UNTOUCHED;
    hal_eeprom_read(&back, 4, 4);
    EXPECT_EQ(back, 2000u);
    EXPECT_EQ(g_ui32EEStatus, 2u);
}

TEST_F(HalEeprom, FailedOpenLeavesEveryTransferRefused)
{
    sim::set_eeprom_fails(true);
    power_up();
    hal_eeprom_init();
    EXPECT_EQ(g_ui32EEStatus, 0u);
    expect_refused();
}

}  // namespace
