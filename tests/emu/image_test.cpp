// The image loader, and the firmware's own start-up on the emulated core.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "cortex_m4.h"
#include "fake_bus.h"
#include "emu/image.h"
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

std::vector<char> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t field(const std::vector<char> &bytes, std::size_t at, std::size_t size)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, size);
    return value;
}

// Fields of an ELF32 header and its tables, where the format puts them.
constexpr std::size_t e_phoff = 0x1C, e_shoff = 0x20, e_shentsize = 0x2E, e_shnum = 0x30;
constexpr std::size_t p_offset = 4, p_filesz = 16, sh_type = 4, sh_offset = 16, sh_size = 20;
constexpr uint32_t sht_symtab = 2;

TEST(ImageLoader, RefusesWhatIsNotAnArmExecutable)
{
    const std::string text = testing::TempDir() + "emu_not_elf_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(text) << "not an image\n";
    // The firmware's image, damaged one way per case, each just past what a whole file holds.
    const std::vector<char> elf = file_bytes(FIRMWARE_ELF);
    const auto size = static_cast<uint32_t>(elf.size());
    const uint32_t shoff = field(elf, e_shoff, 4);
    const uint32_t shnum = field(elf, e_shnum, 2);
    ASSERT_EQ(shoff + 40 * shnum, size);  // the section header table ends the file
    uint32_t symtab = 0;
    for (uint32_t i = 0; i < shnum; ++i) {
        symtab = field(elf, shoff + 40 * i + sh_type, 4) == sht_symtab ? i : symtab;
    }
    ASSERT_NE(symtab, 0u);
    const std::size_t symtab_header = shoff + 40 * symtab;
    const std::size_t segment0 = field(elf, e_phoff, 4);
    int written = 0;
    auto damaged = [&](std::size_t length, std::vector<std::pair<std::size_t, uint32_t>> words,
                       std::size_t width = 4) {
        std::vector<char> bytes(elf.begin(), elf.begin() + static_cast<std::ptrdiff_t>(length));
        for (const auto &[at, value] : words) {
            std::memcpy(bytes.data() + at, &value, width);
        }
        const std::string path = testing::TempDir() + "emu_damaged_" + std::to_string(::getpid()) + "_" + std::to_string(++written) + ".elf";
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    const std::string n = std::to_string(size);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/fluidiser.elf", "cannot open"},
        {text, "not an ELF file"},
        {"/proc/self/exe", "not a 32-bit ELF file"},  // this test program, x86-64
        {testing::TempDir(), "is a directory, not an ELF file"},
        {"/dev/zero", "is not a regular file"},
        {damaged(51, {}), "truncated: 51 bytes, less than an ELF header"},
        {damaged(size - 1, {}), "truncated or damaged: the section header table (" + std::to_string(shnum) +
                                    " entries) ends at byte " + n + ", past the end of the file (" +
                                    std::to_string(size - 1) + " bytes)"},
        {damaged(size, {{e_shoff, size + 1}}),
         "truncated or damaged: the section header table starts at byte " + std::to_string(size + 1) + ", past the end of the file"},
        {damaged(size, {{e_shnum, shnum + 1}}, 2), "truncated or damaged: the section header table (" + std::to_string(shnum + 1) +
                                                       " entries) ends at byte " + std::to_string(size + 40)},
        {damaged(size, {{e_shentsize, 39}}, 2), "bad section headers: entries of 39 bytes, not 40"},
        {damaged(size, {{symtab_header + sh_offset, size - field(elf, symtab_header + sh_size, 4) + 1}}),
         "truncated or damaged: section " + std::to_string(symtab) + " ends at byte " + std::to_string(size + 1) + ", past the end"},
        {damaged(size, {{segment0 + p_offset, size - field(elf, segment0 + p_filesz, 4) + 1}}),
         "truncated or damaged: segment 0 ends at byte " + std::to_string(size + 1) + ", past the end of the file"},
    };
    for (const Case &c : cases) {
        const std::string error = load_error(c.path);
        EXPECT_NE(error.find(c.path + ": " + c.message), std::string::npos) << error;
    }
    std::remove(text.c_str());
    for (int i = 1; i <= written; ++i) {
        std::remove((testing::TempDir() + "emu_damaged_" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".elf").c_str());
    }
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
