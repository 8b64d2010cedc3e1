// GPIO: masked data, pin levels, commit protection, drive-strength exclusivity.
#include "sim_fixture.h"

namespace {

using namespace simtest;

class Gpio : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        clock_40mhz();
        enable_all_clocks();
    }
    static void make_outputs(uint32_t port, uint32_t pins)
    {
        hw_write32(port + 0x400u, hw_read32(port + 0x400u) | pins);
        hw_write32(port + 0x51Cu, hw_read32(port + 0x51Cu) | pins);
    }
};

TEST_F(Gpio, MaskedWriteChangesOnlyTheAddressedPins)
{
    make_outputs(PORTA, 0xFFu);
    hw_write32(PORTA + 0x3FCu, 0x0Fu);
    hw_write32(PORTA + (0x82u << 2), 0xFFu);  // PA1 and PA7 only
    EXPECT_EQ(hw_read32(PORTA + 0x3FCu), 0x8Fu);
    hw_write32(PORTA + (0x01u << 2), 0x00u);  // PA0 only
    EXPECT_EQ(hw_read32(PORTA + 0x3FCu), 0x8Eu);
    EXPECT_EQ(sim::port_levels('A'), 0x8Eu);
    // A read through a mask shows only the masked pins.
    EXPECT_EQ(hw_read32(PORTA + (0x03u << 2)), 0x02u);
    EXPECT_EQ(hw_read32(PORTA + 0x000u), 0x00u);
    // A write with an empty mask changes nothing.
    hw_write32(PORTA + 0x000u, 0xFFu);
    EXPECT_EQ(hw_read32(PORTA + 0x3FCu), 0x8Eu);
}

TEST_F(Gpio, ReadShowsLatchForOutputsPinForInputsAndZeroWithoutDigitalEnable)
{
    sim::set_air_switch(true);
    // PF4 input without DEN: the pin is high outside, but reads 0.
    EXPECT_TRUE(sim::pin_level('F', 4));
    EXPECT_EQ(hw_read32(PORTF + (0x10u << 2)), 0x00u);
    hw_write32(PORTF + 0x51Cu, 0x10u);
    EXPECT_EQ(hw_read32(PORTF + (0x10u << 2)), 0x10u);
    sim::set_air_switch(false);
    EXPECT_EQ(hw_read32(PORTF + (0x10u << 2)), 0x00u);

    // As an output PF4 reads and shows its latch, whatever the switch does.
    sim::set_air_switch(true);
    hw_write32(PORTF + (0x10u << 2), 0x00u);
    hw_write32(PORTF + 0x400u, 0x10u);
    EXPECT_EQ(hw_read32(PORTF + (0x10u << 2)), 0x00u);
    EXPECT_FALSE(sim::pin_level('F', 4));
    hw_write32(PORTF + (0x10u << 2), 0x10u);
    EXPECT_TRUE(sim::pin_level('F', 4));
    // An output latch without DEN does not drive the pin.
    hw_write32(PORTF + 0x51Cu, 0x00u);
    hw_write32(PORTF + (0x10u << 2), 0x00u);
    EXPECT_TRUE(sim::pin_level('F', 4));  // the switch again
}

TEST_F(Gpio, ProtectedPinsTakeCommitGatedWritesOnlyAfterUnlockAndCommit)
{
    struct Case {
        uint32_t port;
        uint32_t pin;
        uint32_t reset_cr;
    };
    for (const Case c : {Case{PORTF, 0x01u, 0xFEu}, Case{PORTD, 0x80u, 0x7Fu}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(hw_read32(c.port + 0x524u), c.reset_cr);
        EXPECT_EQ(hw_read32(c.port + 0x520u), 1u);  // locked
        for (uint32_t reg : {0x420u, 0x510u, 0x514u, 0x51Cu}) {
            hw_write32(c.port + reg, 0xFFu);
            EXPECT_EQ(hw_read32(c.port + reg) & c.pin, 0u) << std::hex << reg;
        }
        // Not commit-gated: DIR, AMSEL.
        hw_write32(c.port + 0x400u, c.pin);
        EXPECT_EQ(hw_read32(c.port + 0x400u), c.pin);

        hw_write32(c.port + 0x524u, 0xFFu);  // ignored while locked
        EXPECT_EQ(hw_read32(c.port + 0x524u), c.reset_cr);
        hw_write32(c.port + 0x520u, 0x4C4F434Bu);
        EXPECT_EQ(hw_read32(c.port + 0x520u), 0u);
        hw_write32(c.port + 0x524u, c.pin);
        EXPECT_EQ(hw_read32(c.port + 0x520u), 1u);  // the CR write locks again
        // The unprotected pins stay committed.
        EXPECT_EQ(hw_read32(c.port + 0x524u), 0xFFu);
        hw_write32(c.port + 0x51Cu, c.pin);
        EXPECT_EQ(hw_read32(c.port + 0x51Cu), c.pin);
    }
}

TEST_F(Gpio, UnprotectedPinsNeedNoCommitAndJtagPinsComeUpAsJtag)
{
    hw_write32(PORTF + 0x51Cu, 0x1Eu);
    EXPECT_EQ(hw_read32(PORTF + 0x51Cu), 0x1Eu);
    constexpr uint32_t PORTC = 0x40006000u;
    EXPECT_EQ(hw_read32(PORTC + 0x420u), 0x0Fu);
    EXPECT_EQ(hw_read32(PORTC + 0x51Cu), 0x0Fu);
    EXPECT_EQ(hw_read32(PORTC + 0x510u), 0x0Fu);
    EXPECT_EQ(hw_read32(PORTC + 0x524u), 0xF0u);
    hw_write32(PORTC + 0x420u, 0x00u);
    EXPECT_EQ(hw_read32(PORTC + 0x420u), 0x0Fu);
}

TEST_F(Gpio, SettingOneDriveStrengthOrPullClearsTheOthers)
{
    EXPECT_EQ(hw_read32(PORTA + 0x500u), 0xFFu);  // 2 mA at reset
    hw_write32(PORTA + 0x504u, 0x03u);
    hw_write32(PORTA + 0x508u, 0x06u);
    EXPECT_EQ(hw_read32(PORTA + 0x500u), 0xF8u);
    EXPECT_EQ(hw_read32(PORTA + 0x504u), 0x01u);
    EXPECT_EQ(hw_read32(PORTA + 0x508u), 0x06u);
    hw_write32(PORTA + 0x500u, 0xFFu);
    EXPECT_EQ(hw_read32(PORTA + 0x504u), 0x00u);
    EXPECT_EQ(hw_read32(PORTA + 0x508u), 0x00u);

    hw_write32(PORTA + 0x510u, 0x0Fu);
    hw_write32(PORTA + 0x514u, 0x03u);
    EXPECT_EQ(hw_read32(PORTA + 0x510u), 0x0Cu);
    EXPECT_EQ(hw_read32(PORTA + 0x514u), 0x03u);
}

TEST_F(Gpio, PinChangesAreReportedWithTheirCycle)
{
    std::vector<sim::PinChange> log;
    sim::on_pin_change([&](const sim::PinChange &c) { log.push_back(c); });
    make_outputs(PORTA, 0x03u);
    ASSERT_TRUE(log.empty());  // the latch is 0: no level changes
    const uint64_t before = sim::now();
    hw_write32(PORTA + (0x03u << 2), 0x03u);
    hw_write32(PORTA + (0x03u << 2), 0x03u);  // same level: nothing new
    hw_write32(PORTA + (0x02u << 2), 0x00u);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cycle, before + 10u);
    EXPECT_EQ(log[0].port, 'A');
    EXPECT_EQ(log[0].pin, 0u);
    EXPECT_TRUE(log[0].level);
    EXPECT_EQ(log[1].pin, 1u);
    EXPECT_EQ(log[2].cycle, before + 30u);
    EXPECT_EQ(log[2].pin, 1u);
    EXPECT_FALSE(log[2].level);

    // A power-on returns the pins to their reset levels, and says so.
    sim::power_on();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].pin, 0u);
    EXPECT_FALSE(log[3].level);
}

}  // namespace
