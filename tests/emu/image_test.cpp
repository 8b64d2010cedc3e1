// The image loader, and the firmware's own start-up on the emulated core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "cortex_m4.h"
#include "fake_bus.h"
#include "image.h"
#include "stub_chip.h"

namespace {

std::string load_error(const std::string &path)
{
    try {
        emu::load_image(path);
    } catch (const emu::ImageError &error) {
        return error.what();
    }
    return "";
}

TEST(ImageLoader, RefusesWhatIsNotAnArmExecutable)
{
    const std::string text = testing::TempDir() + "emu_not_elf.txt";
    std::ofstream(text) << "not an image\n";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/fluidiser.elf", "cannot open"},
        {text, "not an ELF file"},
        {"/proc/self/exe", "not a 32-bit ELF file"},  // this test program, x86-64
    };
    for (const Case &c : cases) {
        const std::string error = load_error(c.path);
        EXPECT_NE(error.find(c.path + ": " + c.message), std::string::npos) << error;
    }
    std::remove(text.c_str());
}

TEST(ImageLoader, ReadsSegmentsAndSymbols)
{
    const emu::Image image = emu::load_image(FIRMWARE_ELF);
    const auto vectors = std::find_if(image.segments.begin(), image.segments.end(),
                                      [](const emu::Segment &s) { return s.address == 0; });
    ASSERT_NE(vectors, image.segments.end());
    ASSERT_GE(vectors->bytes.size(), 620U);
    uint32_t reset = 0;
    std::memcpy(&reset, vectors->bytes.data() + 4, 4);
    EXPECT_EQ(reset, image.address_of("ResetISR") | 1U);  // functions without the Thumb bit
    EXPECT_TRUE(image.find("main")->function);
    EXPECT_EQ(image.find("app_state")->size, 152U);
    EXPECT_THROW(image.address_of("no_such_symbol"), emu::ImageError);
}

// The firmware from reset to main: the start-up's stack, .bss clearing and FPU enable, as far
// as a bus that answers nothing of the chip allows (hal_init, next, waits for the chip).
TEST(FirmwareStartUp, ReachesMainWithStackBssAndFpuSetUp)
{
    const emu::Image image = emu::load_image(FIRMWARE_ELF);
    emu_test::FakeBus bus;
    bus.cpacr_value = 0;  // reset value: FPU off
    emu::CortexM4 core(image, bus);
    core.set_sram_paint(0xA5);
    core.on_thread_entry(image.address_of("main"), [&] { bus.stop = true; });
    core.power_on();
    const uint32_t stack_top = image.address_of("__STACK_TOP");
    EXPECT_EQ(core.reg(emu::Reg::sp), stack_top);
    EXPECT_EQ(core.reg(emu::Reg::pc), image.address_of("ResetISR"));
    const uint32_t bss_begin = image.address_of("__bss_start__");
    const uint32_t bss_end = image.address_of("__bss_end__");
    ASSERT_GT(bss_end, bss_begin);
    EXPECT_EQ(core.read_word(bss_begin), 0xA5A5A5A5U);

    ASSERT_EQ(core.run(), emu::Stop::bus) << core.stop_message();
    EXPECT_EQ(core.reg(emu::Reg::pc), image.address_of("main"));
    EXPECT_EQ(core.reg(emu::Reg::sp), stack_top);
    EXPECT_EQ(core.reg(emu::Reg::primask), 0U);
    EXPECT_EQ(core.reg(emu::Reg::r0), 0U);  // main(argc = 0, argv = null)
    EXPECT_EQ(core.reg(emu::Reg::r1), 0U);
    EXPECT_EQ(bus.cpacr_value & 0x00F0'0000U, 0x00F0'0000U);
    for (uint32_t at = bss_begin; at < bss_end; at += 4) {
        ASSERT_EQ(core.read_word(at), 0U) << "at " << std::hex << at;
    }
    EXPECT_EQ(core.read_word(bss_end), 0xA5A5A5A5U);  // nothing beyond .bss
    EXPECT_GT(core.counters().instructions, 100U);
    EXPECT_EQ(core.counters().cycles, bus.now);
}

// The firmware's main loop and its two interrupts, 2 ms apart, for 50 ticks: the interrupts
// land wherever the loop is, in blocks Unicorn has chained, and never derail it.
TEST(FirmwareOnStubChip, RunsItsLoopAndInterrupts)
{
    const emu::Image image = emu::load_image(FIRMWARE_ELF);
    emu_test::StubChip chip;
    chip.cpacr_value = 0;
    emu::CortexM4 core(image, chip);
    uint64_t passes = 0;
    core.on_thread_entry(image.address_of("hal_timer_update"), [&] { ++passes; });
    core.power_on();
    chip.end = 50 * 80'000 + 40'000;
    ASSERT_EQ(core.run(), emu::Stop::bus) << core.stop_message();
    EXPECT_EQ(std::count(chip.entered.begin(), chip.entered.end(), 37U), 50);
    EXPECT_EQ(std::count(chip.entered.begin(), chip.entered.end(), 30U), 50);
    EXPECT_EQ(chip.returned.size(), chip.entered.size());
    EXPECT_GT(passes, 1000U);
    const uint32_t stack_top = image.address_of("__STACK_TOP");
    EXPECT_LT(core.counters().lowest_sp, stack_top);
    EXPECT_GE(core.counters().lowest_sp, stack_top - 512);
    EXPECT_EQ(core.counters().unlocated_accesses, 0U);
}

// A batch read is the registers read one by one, also inside an entry callback, where the
// pass snapshot takes it, and across more registers than one call into Unicorn carries.
TEST(FirmwareOnStubChip, BatchRegisterReadMatchesSingleReads)
{
    const emu::Image image = emu::load_image(FIRMWARE_ELF);
    emu_test::StubChip chip;
    chip.cpacr_value = 0;
    emu::CortexM4 core(image, chip);
    using emu::Reg;
    const Reg one_set[] = {Reg::r0,  Reg::r1,  Reg::r2,      Reg::r3,      Reg::r4,
                           Reg::r5,  Reg::r6,  Reg::r7,      Reg::r8,      Reg::r9,
                           Reg::r10, Reg::r11, Reg::r12,     Reg::sp,      Reg::lr,
                           Reg::pc,  Reg::xpsr, Reg::msp,    Reg::psp,     Reg::primask,
                           Reg::control, Reg::fpscr, Reg::basepri, Reg::faultmask};
    std::vector<Reg> regs;
    for (int copy = 0; copy < 3; ++copy) {  // 72 registers and S0-S31: two calls and a half
        regs.insert(regs.end(), std::begin(one_set), std::end(one_set));
    }
    unsigned checked = 0;
    std::vector<uint32_t> values(regs.size() + 32);
    core.on_thread_entry(image.address_of("hal_timer_update"), [&] {
        std::fill(values.begin(), values.end(), 0xDEADBEEFU);
        core.read_registers(regs.data(), static_cast<unsigned>(regs.size()), true, values.data());
        for (std::size_t i = 0; i < regs.size(); ++i) {
            ASSERT_EQ(values[i], core.reg(regs[i])) << "register " << i;
        }
        for (unsigned n = 0; n < 32; ++n) {
            ASSERT_EQ(values[regs.size() + n], core.sreg(n)) << "S" << n;
        }
        ++checked;
    });
    core.power_on();
    chip.end = 3 * 80'000;
    ASSERT_EQ(core.run(), emu::Stop::bus) << core.stop_message();
    EXPECT_GT(checked, 100U);
}

}  // namespace
