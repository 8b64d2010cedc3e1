// Settings storage on the simulated chip's EEPROM: the status word through open, transfers,
// refusals, and each fault the controller can show.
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

// An interrupted write that the start-up recovers is not a success to the HAL: only an open
// that reports success lets transfers through. Refused words go unnoticed: the status is idle.
TEST_F(HalEeprom, EachControllerFaultEndsInItsStatus)
{
    struct Case {
        sim::EepromFault fault;
        uint32_t after_open;
    };
    for (const Case c : {Case{sim::EepromFault::recovered, 0u}, Case{sim::EepromFault::noperm, 1u},
                         Case{sim::EepromFault::busy, 1u}}) {
        sim::set_eeprom_fault(c.fault);
        power_up();
        hal_eeprom_init();
        EXPECT_EQ(g_ui32EEStatus, c.after_open) << int(c.fault);
        if (c.after_open == 0u) {
            expect_refused();
            continue;
        }
        uint32_t value = 99;
        hal_eeprom_write(&value, 0, 4);
        EXPECT_EQ(g_ui32EEStatus, 2u) << int(c.fault);
        EXPECT_EQ(sim::eeprom_word(0), 1234u) << int(c.fault);
        uint32_t word = UNTOUCHED;
        hal_eeprom_read(&word, 0, 4);
        EXPECT_EQ(word, 1234u) << int(c.fault);
        EXPECT_EQ(g_ui32EEStatus, 2u) << int(c.fault);
    }
}

}  // namespace
