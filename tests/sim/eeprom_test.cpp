// EEPROM controller: start-up, injected faults, programming time, addressing, persistence,
// and the data-register accesses it cannot serve.
#include "sim_fixture.h"

namespace {

using namespace simtest;

constexpr uint32_t EEBLOCK = EEPROM + 0x004u;
constexpr uint32_t EEOFFSET = EEPROM + 0x008u;
constexpr uint32_t EERDWR = EEPROM + 0x010u;
constexpr uint32_t EERDWRINC = EEPROM + 0x014u;
constexpr uint32_t EEDONE = EEPROM + 0x018u;
constexpr uint32_t EESUPP = EEPROM + 0x01Cu;

class Eeprom : public SimTest {
protected:
    // Stored words outlive a power-on, so the erase gives each test blank words that read
    // 0xFFFFFFFF, whatever an earlier test programmed.
    void SetUp() override
    {
        SimTest::SetUp();
        sim::erase_eeprom();
        clock_40mhz();
    }
    // Clock up, wait for the start-up check, and return how long WORKING stayed set.
    static uint64_t start()
    {
        hw_write32(RCGCEEPROM, 1u);
        // EEDONE is read only once the peripheral-ready bit is up. The cycle count starts after
        // this loop, so the result covers the start-up check alone, not the wait for readiness.
        while ((hw_read32(SYSCTL + 0xA58u) & 1u) == 0u) {
        }
        const uint64_t t = sim::now();
        while (hw_read32(EEDONE) & 1u) {
        }
        return sim::now() - t;
    }
    // Counts from the call, not from the write that began the work: accesses made in between are
    // missing from the result.
    static uint64_t wait_done()
    {
        const uint64_t t = sim::now();
        while (hw_read32(EEDONE) & 1u) {
        }
        return sim::now() - t;
    }
};

TEST_F(Eeprom, StartsUpBusyThenReadyWithTheSizeOfTheChip)
{
    EXPECT_GT(start(), 100u);
    EXPECT_EQ(hw_read32(EESUPP), 0u);
    // Low half 0x200 = 512 words, high half 0x20 = 32 blocks, so 16 words a block. The word
    // indexes below, block * 16 + offset, rest on this.
    EXPECT_EQ(hw_read32(EEPROM + 0x000u), 0x00200200u);
    EXPECT_EQ(hw_read32(EERDWR), 0xFFFFFFFFu);  // erased
}

TEST_F(Eeprom, InjectedFailureShowsRetryBitsAfterEveryStartUpFromTheNextPowerOn)
{
    sim::set_eeprom_fails(true);
    start();
    EXPECT_EQ(hw_read32(EESUPP), 0u);  // not before the next power-on
    sim::power_on();
    clock_40mhz();
    start();
    EXPECT_EQ(hw_read32(EESUPP), 0xCu);
    // Pulsing the reset bit makes the controller start up again without a power-on. This injected
    // failure outlasts it, whereas EepromFault::recovered is cleared by the same pulse.
    hw_write32(SREEPROM, 1u);
    hw_write32(SREEPROM, 0u);
    while ((hw_read32(SYSCTL + 0xA58u) & 1u) == 0u) {
    }
    EXPECT_GT(wait_done(), 0u);
    EXPECT_EQ(hw_read32(EESUPP), 0xCu);
}

TEST_F(Eeprom, ProgrammingTakesTimeAndTheWordSurvivesPowerOn)
{
    start();
    hw_write32(EEBLOCK, 3u);
    hw_write32(EEOFFSET, 5u);
    hw_write32(EERDWR, 0x12345678u);
    EXPECT_EQ(hw_read32(EEDONE) & 1u, 1u);
    hw_write32(EERDWR, 0xDEADBEEFu);  // refused while busy
    const uint64_t busy = wait_done();
    // At 40 MHz a cycle is 25 ns, so the bounds are 100 us and 1 ms.
    EXPECT_GT(busy, 4'000u);  // a few hundred microseconds
    EXPECT_LT(busy, 40'000u);
    EXPECT_EQ(hw_read32(EEDONE), 0x20u);  // WRBUSY reports the refused word
    // Block 3, offset 5 is word 53. It holds the first value, so the refused write neither
    // replaced it nor was queued behind it.
    EXPECT_EQ(sim::eeprom_word(3u * 16u + 5u), 0x12345678u);
    EXPECT_EQ(hw_read32(EERDWR), 0x12345678u);

    sim::power_on();
    clock_40mhz();
    start();
    hw_write32(EEBLOCK, 3u);
    hw_write32(EEOFFSET, 5u);
    EXPECT_EQ(hw_read32(EERDWR), 0x12345678u);
}

TEST_F(Eeprom, IncrementingAccessWrapsWithinTheBlockAndBadBlocksAreIgnored)
{
    start();
    for (uint32_t i = 0; i < 16; ++i) {
        sim::set_eeprom_word(2u * 16u + i, 100u + i);
    }
    hw_write32(EEBLOCK, 2u);
    hw_write32(EEBLOCK, 32u);  // no such block
    EXPECT_EQ(hw_read32(EEBLOCK), 2u);
    // Offset 15 is the block's last word: reading it gives 100 + 15 and wraps to offset 0 of the
    // same block, not to block 3. The next read gives 100 and moves to 1, so the 7 lands in word
    // 33 and leaves the offset at 2.
    hw_write32(EEOFFSET, 15u);
    EXPECT_EQ(hw_read32(EERDWRINC), 115u);
    EXPECT_EQ(hw_read32(EEOFFSET), 0u);
    EXPECT_EQ(hw_read32(EERDWRINC), 100u);
    hw_write32(EERDWRINC, 7u);
    wait_done();
    EXPECT_EQ(sim::eeprom_word(2u * 16u + 1u), 7u);
    EXPECT_EQ(hw_read32(EEOFFSET), 2u);
}

TEST_F(Eeprom, InterruptedWriteShowsRetryBitsUntilAResetRecoversIt)
{
    sim::set_eeprom_fault(sim::EepromFault::recovered);
    // The second round shows that the reset clears the retry bits only until the next power-on,
    // when the injected fault sets them again.
    for (int power_on = 0; power_on < 2; ++power_on) {
        sim::power_on();
        clock_40mhz();
        start();
        EXPECT_EQ(hw_read32(EESUPP), 0xCu) << "power-on " << power_on;
        hw_write32(SREEPROM, 1u);
        hw_write32(SREEPROM, 0u);
        while ((hw_read32(SYSCTL + 0xA58u) & 1u) == 0u) {
        }
        EXPECT_GT(wait_done(), 0u);
        EXPECT_EQ(hw_read32(EESUPP), 0u) << "power-on " << power_on;
    }
}

TEST_F(Eeprom, InjectedProgramErrorsRefuseEveryWordAndKeepTheStoredOne)
{
    struct Case {
        sim::EepromFault fault;
        uint32_t done;
    };
    for (const Case c :
         {Case{sim::EepromFault::noperm, 0x10u}, Case{sim::EepromFault::busy, 0x20u}}) {
        sim::set_eeprom_fault(c.fault);
        sim::power_on();
        clock_40mhz();
        start();
        EXPECT_EQ(hw_read32(EESUPP), 0u);
        hw_write32(EEBLOCK, 1u);
        hw_write32(EEOFFSET, 2u);
        hw_write32(EERDWR, 42u);
        // The whole register is compared, with no wait first: WORKING is clear at once, so a
        // refused word starts no programming.
        EXPECT_EQ(hw_read32(EEDONE), c.done);
        EXPECT_EQ(sim::eeprom_word(18u), 0xFFFFFFFFu);
        EXPECT_EQ(hw_read32(EERDWR), 0xFFFFFFFFu);
    }
}

// With one-cycle accesses the settling of a block change and the working time are not hidden.
TEST_F(Eeprom, DataRegisterIsOutOfReachWhileWorkingAndRightAfterABlockWrite)
{
    struct Case {
        const char *what;
        bool settle;       // wait after the EEBLOCK write
        bool programming;  // program a word first, and read while it is being programmed
        bool inc;          // through EERDWRINC
        const char *fault;  // empty: the read is served
    };
    const Case cases[] = {
        {"settled", true, false, false, ""},
        {"at once", false, false, false,
         "EEPROM: read of EEPROM EERDWR (0x400AF010) right after an EEBLOCK write: the new "
         "block is not in effect yet (3 cycles to go)"},
        {"at once, incrementing", false, false, true, "EERDWRINC (0x400AF014) right after"},
        {"while programming", true, true, false,
         "EEPROM: read of EEPROM EERDWR (0x400AF010) while the controller is working "
         "(EEDONE.WORKING set)"},
    };
    sim::Costs quick;
    quick.register_access = 1;
    for (const Case &c : cases) {
        sim::set_costs(sim::Costs{});
        sim::power_on();
        clock_40mhz();
        start();
        // Start-up runs at the default costs; one-cycle accesses begin only here, just before the
        // accesses under test.
        sim::set_costs(quick);
        if (c.programming) {
            hw_write32(EERDWR, 7u);
        }
        hw_write32(EEBLOCK, 0u);
        if (c.settle) {
            // Four one-cycle reads outlast the 3 cycles still to go in the message above, yet are
            // far shorter than programming. In the last case the block has therefore settled and
            // WORKING alone stops the read.
            for (int i = 0; i < 4; ++i) {
                (void)hw_read32(EEBLOCK);
            }
        }
        const uint32_t value = hw_read32(c.inc ? EERDWRINC : EERDWR);
        if (*c.fault == '\0') {
            EXPECT_FALSE(sim::faulted()) << c.what << ": " << sim::fault_message();
            EXPECT_EQ(value, 0xFFFFFFFFu) << c.what;
            continue;
        }
        EXPECT_NE(sim::fault_message().find(c.fault), std::string::npos)
            << c.what << ": " << sim::fault_message();
    }
}

}  // namespace
