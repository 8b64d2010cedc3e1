// The flash controller: programming only clears bits, erase works on 1 KB pages, protection
// refuses both, and the write buffer programs 32 words at once.
#include "flash_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using debug::FlashController;

constexpr std::uint32_t fma = FlashController::registers_base + 0x000;
constexpr std::uint32_t fmd = FlashController::registers_base + 0x004;
constexpr std::uint32_t fmc = FlashController::registers_base + 0x008;
constexpr std::uint32_t fcris = FlashController::registers_base + 0x00C;
constexpr std::uint32_t fcim = FlashController::registers_base + 0x010;
constexpr std::uint32_t fcmisc = FlashController::registers_base + 0x014;
constexpr std::uint32_t fmc2 = FlashController::registers_base + 0x020;
constexpr std::uint32_t fwbval = FlashController::registers_base + 0x030;
constexpr std::uint32_t fwb0 = FlashController::registers_base + 0x100;
constexpr std::uint32_t fsize = FlashController::registers_base + 0xFC0;
constexpr std::uint32_t fmppe0 = FlashController::system_control_base + 0x400;
constexpr std::uint32_t key = 0xA442'0000;
constexpr std::uint32_t write_cmd = 1, erase_cmd = 2, mass_erase_cmd = 4, commit_cmd = 8;

class FlashControllerTest : public ::testing::Test {
protected:
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(256 * 1024, 0xFF);
    FlashController controller{flash};

    std::uint32_t reg(std::uint32_t address) {
        std::uint32_t value = 0;
        EXPECT_TRUE(controller.read(address, value)) << std::hex << address;
        return value;
    }
    void set(std::uint32_t address, std::uint32_t value) {
        EXPECT_TRUE(controller.write(address, value)) << std::hex << address;
    }
    std::uint32_t word(std::uint32_t address) const {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(flash[address + i]) << (8 * i);
        return value;
    }
    void program(std::uint32_t address, std::uint32_t value, std::uint32_t command_key = key) {
        set(fma, address);
        set(fmd, value);
        set(fmc, command_key | write_cmd);
    }
    void erase(std::uint32_t address) {
        set(fma, address);
        set(fmc, key | erase_cmd);
    }
};

TEST_F(FlashControllerTest, ProgrammingNeedsTheKeyAndCanOnlyClearBits) {
    program(0x100, 0x1234'5678, 0x71D5'0000);  // the other key: ignored
    EXPECT_EQ(word(0x100), 0xFFFF'FFFFu);
    program(0x102, 0x1234'5678);  // FMA's low bits are ignored
    EXPECT_EQ(word(0x100), 0x1234'5678u);
    EXPECT_EQ(reg(fcris), FlashController::programming_done);
    EXPECT_EQ(reg(fmc), 0u);  // finished at once
    program(0x100, 0xFFFF'0000);  // asks to set bits that are clear
    EXPECT_EQ(word(0x100), 0x1234'0000u);
    EXPECT_NE(reg(fcris) & FlashController::invalid_data, 0u);
}

TEST_F(FlashControllerTest, EraseClearsOneKilobytePage) {
    program(0x3FC, 0);
    program(0x400, 0);
    program(0x7FC, 0);
    program(0x800, 0);
    erase(0x5A4);
    EXPECT_EQ(word(0x3FC), 0u);
    EXPECT_EQ(word(0x400), 0xFFFF'FFFFu);
    EXPECT_EQ(word(0x7FC), 0xFFFF'FFFFu);
    EXPECT_EQ(word(0x800), 0u);
    set(fmc, key | mass_erase_cmd);
    EXPECT_EQ(word(0x3FC), 0xFFFF'FFFFu);
    EXPECT_EQ(word(0x800), 0xFFFF'FFFFu);
}

TEST_F(FlashControllerTest, AProtectedBlockRefusesProgrammingAndEraseWithAnAccessViolation) {
    program(0x1000, 0xAAAA'AAAA);
    set(fmppe0, ~(1u << 2));  // the 2 KB block at 0x1000
    set(fcmisc, 0xFFFF'FFFF);
    program(0x1004, 0);
    erase(0x1400);
    set(fmc, key | mass_erase_cmd);  // with a block protected, nothing is erased
    EXPECT_EQ(reg(fcris), FlashController::access_violation);
    EXPECT_EQ(word(0x1000), 0xAAAA'AAAAu);
    EXPECT_EQ(word(0x1004), 0xFFFF'FFFFu);
    program(0x1800, 0x5555'5555);  // the next block is open
    EXPECT_EQ(word(0x1800), 0x5555'5555u);
    set(fmppe0, 0xFFFF'FFFF);  // protection is not lifted by writing ones
    EXPECT_EQ(reg(fmppe0), ~(1u << 2));
}

TEST_F(FlashControllerTest, UncommittedProtectionIsLostAtResetAndCommittedProtectionKept) {
    set(fmppe0, ~1u);
    controller.reset();
    EXPECT_EQ(reg(fmppe0), 0xFFFF'FFFFu);
    set(fmppe0 + 4, ~1u);  // FMPPE1
    set(fma, 3);           // commit FMPPE1
    set(fmc, key | commit_cmd);
    controller.reset();
    EXPECT_EQ(reg(fmppe0 + 4), ~1u);
    set(fma, 9);  // nothing to commit there
    set(fmc, key | commit_cmd);
    EXPECT_NE(reg(fcris) & FlashController::access_violation, 0u);
}

TEST_F(FlashControllerTest, TheWriteBufferProgramsItsValidWordsIntoOneAlignedBlock) {
    set(fwb0 + 4 * 1, 0x1111'1111);
    set(fwb0 + 4 * 31, 0x3131'3131);
    EXPECT_EQ(reg(fwbval), (1u << 1) | (1u << 31));
    set(fma, 0x2010);  // anywhere in the 128-byte block at 0x2000
    set(fmc2, key | 1);
    EXPECT_EQ(word(0x2000), 0xFFFF'FFFFu);
    EXPECT_EQ(word(0x2004), 0x1111'1111u);
    EXPECT_EQ(word(0x207C), 0x3131'3131u);
    EXPECT_EQ(reg(fwbval), 0u);
}

TEST_F(FlashControllerTest, TheMaskedStatusDrivesTheInterruptAndClearsByWritingOne) {
    program(0, 0);
    EXPECT_FALSE(controller.interrupt());
    set(fcim, FlashController::programming_done);
    EXPECT_TRUE(controller.interrupt());
    EXPECT_EQ(reg(fcmisc), FlashController::programming_done);
    set(fcmisc, FlashController::programming_done);
    EXPECT_EQ(reg(fcris), 0u);
    EXPECT_FALSE(controller.interrupt());
}

TEST_F(FlashControllerTest, SizesFollowTheArrayAndUnknownRegistersAreNotClaimed) {
    EXPECT_EQ(reg(fsize), 0x7Fu);
    std::vector<std::uint8_t> small(64 * 1024, 0xFF);
    FlashController small_controller(small);
    std::uint32_t value = 0;
    EXPECT_TRUE(small_controller.read(fsize, value));
    EXPECT_EQ(value, 0x1Fu);
    EXPECT_FALSE(controller.owns(FlashController::registers_base + 0x040));
    EXPECT_FALSE(controller.owns(FlashController::system_control_base + 0x060));  // RCC
    EXPECT_TRUE(controller.owns(FlashController::system_control_base + 0x004));  // DID1
    small_controller.write(fma, 0x1'0000);  // past the end of the flash
    small_controller.write(fmc, key | write_cmd);
    EXPECT_TRUE(small_controller.read(fcris, value));
    EXPECT_EQ(value, FlashController::access_violation);
}

}  // namespace
