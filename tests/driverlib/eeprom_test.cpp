/*
 * Tests the EEPROM driver's start-up, programming and reading against a simulated EEPROM whose
 * words can be inspected and whose faults can be chosen. The driver calls run through
 * drvtest::run, which takes no arguments, so buffer, address and byte_count are set beforehand and
 * init_result or program_result is read afterwards. A fault is selected first and the chip powered
 * on again before the module is opened, and tests that select one set it back to none at the end.
 */
#include "driverlib/eeprom.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/tm4c123gh6pm_regs.h"
#include "sim.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>

namespace {

uint32_t init_result;
void open_eeprom(void)
{
    SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0);
    init_result = EEPROMInit();
}

// The start-up check: each look at the retry bits comes after the controller has finished its
// own work, and the module is reset between the two looks.
TEST(EEPROMInit, ChecksTheRetryBitsBeforeAndAfterASoftwareReset)
{
    drvtest::power_on();
    constexpr uint32_t EESUPP = EEPROM_BASE + EEPROM_O_EESUPP;
    constexpr uint32_t EEDONE = EEPROM_BASE + EEPROM_O_EEDONE;
    constexpr uint32_t SREEPROM = SYSCTL_BASE + SYSCTL_O_SR_GROUP + 0x58u;
    std::string trace;  // S: EESUPP read, D: EEDONE read idle, W: EEDONE busy, 1/0: SR set/clear
    // Turns the bus log into one letter per event, so that a pattern can check the order of the
    // accesses.
    for (const drvtest::Access &a : drvtest::run_logged(open_eeprom)) {
        if (!a.write && a.address == EESUPP) {
            trace += 'S';
        } else if (!a.write && a.address == EEDONE) {
            const char c = (a.value & EEPROM_EEDONE_WORKING) != 0u ? 'W' : 'D';
            // Repeated polls with the same result count once, so the trace does not depend on how
            // long the controller stays busy.
            if (trace.empty() || trace.back() != c) {
                trace += c;
            }
        } else if (a.write && a.address == SREEPROM) {
            trace += (a.value & 1u) != 0u ? '1' : '0';
        }
    }
    EXPECT_EQ(init_result, EEPROM_INIT_OK);
    // Idle, retry check, reset set and released, idle again, second check. Both WDS10WDS and
    // DS10DS match, because the busy phase may be over before the first look.
    EXPECT_TRUE(std::regex_match(trace, std::regex("W?DS10W?DS"))) << trace;
}

TEST(EEPROMInit, ReportsEachStartUpOutcome)
{
    struct Case {
        sim::EepromFault fault;
        uint32_t result;
    };
    // The noperm fault still opens normally: it refuses writes, which the last test covers, and
    // not the start-up.
    for (const Case c : {Case{sim::EepromFault::none, EEPROM_INIT_OK},
                         Case{sim::EepromFault::recovered, EEPROM_INIT_RETRY},
                         Case{sim::EepromFault::worn, EEPROM_INIT_ERROR},
                         Case{sim::EepromFault::noperm, EEPROM_INIT_OK}}) {
        drvtest::power_on();
        sim::set_eeprom_fault(c.fault);
        sim::power_on();
        drvtest::run(open_eeprom);
        EXPECT_EQ(init_result, c.result) << int(c.fault);
    }
    // The simulator's state outlives this test, so the fault must not carry over to the next one.
    sim::set_eeprom_fault(sim::EepromFault::none);
}

constexpr uint32_t untouched = 0x5A5A5A5Au;
std::array<uint32_t, 4> buffer;
uint32_t address;
uint32_t byte_count;
uint32_t program_result;
void program(void) { program_result = EEPROMProgram(buffer.data(), address, byte_count); }
void read(void)
{
    // Filled before the read, so words the driver did not deliver keep the marker.
    buffer.fill(untouched);
    EEPROMRead(buffer.data(), address, byte_count);
}

void power_on_erased_and_open()
{
    drvtest::power_on();
    sim::erase_eeprom();
    drvtest::run(open_eeprom);
    // A failed assertion leaves just this helper, and the calling test goes on.
    ASSERT_EQ(init_result, EEPROM_INIT_OK);
}

// Three words from byte 60 on: the last word of block 0 and the first two of block 1.
TEST(EEPROMProgram, RoundTripAcrossABlockBoundary)
{
    power_on_erased_and_open();
    buffer = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    // Byte 60 is word 15, the last of the 16 words in block 0. Twelve bytes then cover words 15,
    // 16 and 17, so the driver has to change block after the first word.
    address = 60;
    byte_count = 12;
    drvtest::run(program);
    EXPECT_EQ(program_result, 0u);
    // Words 14 and 18 border the transfer and must stay erased.
    EXPECT_EQ(sim::eeprom_word(14), 0xFFFFFFFFu);
    EXPECT_EQ(sim::eeprom_word(15), 0x11111111u);
    EXPECT_EQ(sim::eeprom_word(16), 0x22222222u);
    EXPECT_EQ(sim::eeprom_word(17), 0x33333333u);
    EXPECT_EQ(sim::eeprom_word(18), 0xFFFFFFFFu);

    // Starts one word earlier than the write, so the read crosses the boundary too and begins with
    // an erased word.
    address = 56;
    byte_count = 16;
    drvtest::run(read);
    EXPECT_EQ(buffer, (std::array<uint32_t, 4>{0xFFFFFFFFu, 0x11111111u, 0x22222222u,
                                                0x33333333u}));
}

// Whole words only, and nothing beyond the last word of the EEPROM.
TEST(EEPROMProgram, TransfersWholeWordsInsideTheEeprom)
{
    struct Case {
        uint32_t address, bytes, words_moved;
    };
    // Six bytes hold one whole word. The EEPROM ends at byte 2048: from 2040 two words fit out of
    // four, from 2044 one out of two, and from 2048 none.
    const Case cases[] = {{0, 6, 1}, {2040, 16, 2}, {2044, 8, 1}, {2048, 4, 0}};
    power_on_erased_and_open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        sim::erase_eeprom();
        buffer = {0xA0000001u, 0xA0000002u, 0xA0000003u, 0xA0000004u};
        address = c.address;
        byte_count = c.bytes;
        drvtest::run(program);
        // A shortened transfer is not reported as an error.
        EXPECT_EQ(program_result, 0u);
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t index = c.address / 4u + w;
            // Skips indexes past the last word, which the cases near the end would otherwise ask
            // for.
            if (index < sim::eeprom_words) {
                EXPECT_EQ(sim::eeprom_word(index), w < c.words_moved ? buffer[w] : 0xFFFFFFFFu);
            }
        }
        drvtest::run(read);
        for (uint32_t w = 0; w < 4; ++w) {
            // The expected value is computed, because read() has overwritten the buffer that held
            // the pattern.
            EXPECT_EQ(buffer[w], w < c.words_moved ? 0xA0000001u + w : untouched) << "word " << w;
        }
    }
}

// A refused word stops the transfer with the controller's error bits; the stored word stays.
TEST(EEPROMProgram, ReturnsTheErrorBitsOfARefusedWord)
{
    struct Case {
        sim::EepromFault fault;
        uint32_t result;
    };
    for (const Case c : {Case{sim::EepromFault::noperm, EEPROM_RC_NOPERM},
                         Case{sim::EepromFault::busy, EEPROM_RC_WRBUSY}}) {
        power_on_erased_and_open();
        sim::set_eeprom_fault(c.fault);
        sim::power_on();
        drvtest::run(open_eeprom);
        buffer = {1, 2, 3, 4};
        address = 0;
        // Two words are requested, so the checks below also show that nothing was stored after the
        // first refusal.
        byte_count = 8;
        drvtest::run(program);
        EXPECT_EQ(program_result, c.result) << int(c.fault);
        EXPECT_EQ(sim::eeprom_word(0), 0xFFFFFFFFu);
        EXPECT_EQ(sim::eeprom_word(1), 0xFFFFFFFFu);
    }
    sim::set_eeprom_fault(sim::EepromFault::none);
}

}  // namespace
