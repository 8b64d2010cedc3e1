// The debug port against the real programs: Debian's openocd with the project's configuration
// for the emulated board, and gdb-multiarch through OpenOCD's GDB server, in front of the fake
// target.
#include "fake_target.h"
#include "jtag_target.h"
#include "process.h"
#include "remote_bitbang_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using debug_test::FakeTarget;

// The fake board served on a free port, run by a thread of its own: one tick of the fake core
// per pass, between the bytes it acts on.
class Board {
public:
    Board() : jtag_(fake_), server_(jtag_, 0) {
        if (const char *path = std::getenv("FLUIDISER_DEBUG_TRACE")) {
            trace_ = std::make_unique<std::ofstream>(path);
            jtag_.core_debug().set_trace([this](bool write, std::uint32_t address, unsigned size,
                                                std::uint32_t value, bool ok) {
                char line[64];
                std::snprintf(line, sizeof line, "%c%u %08x %08x%s\n", write ? 'W' : 'R', size,
                              address, value, ok ? "" : " fault");
                *trace_ << line;
            });
        }
        loop_ = std::thread([this] {
            while (!stop_) {
                server_.wait(1);
                std::lock_guard lock(mutex_);
                server_.poll(4096);
                fake_.tick();
            }
        });
    }
    ~Board() {
        stop_ = true;
        loop_.join();
    }

    std::uint16_t port() const { return server_.port(); }
    template <typename F> auto with_target(F f) {
        std::lock_guard lock(mutex_);
        return f(fake_);
    }

private:
    FakeTarget fake_;
    debug::JtagTarget jtag_;
    debug::RemoteBitbangServer server_;
    std::unique_ptr<std::ofstream> trace_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

std::string log_path(const char *name) {
    return std::string(::testing::TempDir()) + "fluidiser-debug-" + std::to_string(::getpid()) + "-" + name + ".log";
}

// The words of an "mdw ADDRESS" answer.
std::uint32_t word_at(const std::string &mdw) {
    const auto colon = mdw.find(':');
    return static_cast<std::uint32_t>(std::stoul(mdw.substr(colon + 1), nullptr, 16));
}

std::uint32_t register_value(const std::string &reg) {
    const auto x = reg.find("0x");
    return static_cast<std::uint32_t>(std::stoul(reg.substr(x), nullptr, 16));
}

class OpenOcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!debug_test::program_available("openocd"))
            GTEST_SKIP() << "openocd is not installed (scripts/setup.sh installs it)";
        openocd_ = std::make_unique<debug_test::OpenOcd>(FLUIDISER_SIM_CFG, board_.port(),
                                                         log_path(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }

    std::string run(const std::string &command) {
        return openocd_->command("capture {" + command + "}");
    }
    std::uint32_t counter() {
        return word_at(run("mdw " + std::to_string(FakeTarget::counter_address)));
    }
    std::uint32_t pc() { return register_value(run("reg pc")); }
    // OpenOCD learns of a change of state at its next poll.
    bool reaches_state(const std::string &state) {
        for (int i = 0; i < 50; ++i) {
            if (run("targets").find(state) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Board board_;
    std::unique_ptr<debug_test::OpenOcd> openocd_;
};

TEST_F(OpenOcdTest, ExaminesTheCoreAsACortexM4WithBreakpointAndWatchpointUnits) {
    const std::string log = openocd_->log();
    EXPECT_NE(log.find("Cortex-M4 r0p1 processor detected"), std::string::npos) << log;
    EXPECT_NE(log.find("6 breakpoints, 4 watchpoints"), std::string::npos) << log;
    EXPECT_NE(run("targets").find("running"), std::string::npos);
    // The ROM table, walked and named as on the chip.
    const std::string info = openocd_->command("tm4c123gh6pm.dap info 0");
    for (const char *component : {"MEM-AP AHB3", "Cortex-M4 ROM", "Cortex-M4 SCS", "Cortex-M3 DWT",
                                  "Cortex-M3 FPB", "Cortex-M3 ITM"})
        EXPECT_NE(info.find(component), std::string::npos) << component << "\n" << info;
}

TEST_F(OpenOcdTest, HaltsStepsAndResumesTheCoreAndReachesMemoryWhileItRuns) {
    // While it runs: the count moves, and a write lands without stopping it.
    const std::uint32_t first = counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(counter(), first);
    run("mww 0x20000200 0xcafe0001");
    EXPECT_EQ(word_at(run("mdw 0x20000200")), 0xcafe0001u);
    EXPECT_NE(run("targets").find("running"), std::string::npos);

    run("halt");
    EXPECT_NE(run("targets").find("halted"), std::string::npos);
    EXPECT_NE(openocd_->log().find("due to debug-request"), std::string::npos);
    const std::uint32_t stopped = counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter(), stopped);
    run("mww 0x20000204 0x12345678");
    EXPECT_EQ(word_at(run("mdw 0x20000204")), 0x12345678u);
    EXPECT_NE(run("mdb 0x20000204 4").find("78 56 34 12"), std::string::npos);

    // Registers, through DCRSR/DCRDR.
    EXPECT_EQ(register_value(run("reg sp")), FakeTarget::reset_sp);
    board_.with_target([](FakeTarget &t) { return t.registers[4] = 0x44; });
    run("halt");  // already halted: no new register read
    run("reg r5 0x55aa55aa");
    run("reg d1 0x3f80000040000000");  // s3:s2
    EXPECT_EQ(register_value(run("reg r5")), 0x55aa55aau);

    // One instruction per step; the registers OpenOCD changed go back to the core first.
    const std::uint32_t at = pc();
    run("step");
    EXPECT_EQ(pc(), FakeTarget::next_pc(at));
    EXPECT_EQ(counter(), stopped + 1);
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.registers[5]; }), 0x55aa55aau);
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.registers[64 + 2]; }), 0x40000000u);
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.registers[64 + 3]; }), 0x3f800000u);
    EXPECT_EQ(register_value(run("reg r4")), 0x44u);  // read afresh after the step

    run("resume");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(counter(), stopped + 1);
    EXPECT_NE(run("targets").find("running"), std::string::npos);
}

TEST_F(OpenOcdTest, StopsAtABreakpointAndAtAWatchpoint) {
    run("halt");
    const std::uint32_t breakpoint = FakeTarget::loop_start + 0x10;
    run("bp " + std::to_string(breakpoint) + " 2 hw");
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.breakpoints; }),
              std::vector<std::uint32_t>{breakpoint});
    run("resume");
    run("wait_halt 2000");
    EXPECT_EQ(pc(), breakpoint);
    EXPECT_NE(openocd_->log().find("due to breakpoint"), std::string::npos);
    run("rbp " + std::to_string(breakpoint));
    EXPECT_TRUE(board_.with_target([](FakeTarget &t) { return t.breakpoints.empty(); }));

    run("wp " + std::to_string(FakeTarget::counter_address) + " 4 w");
    run("resume");
    run("wait_halt 2000");
    EXPECT_NE(openocd_->log().find("due to watchpoint"), std::string::npos) << openocd_->log();
    run("rwp " + std::to_string(FakeTarget::counter_address));
    EXPECT_TRUE(board_.with_target([](FakeTarget &t) { return t.watchpoints.empty(); }));
}

TEST_F(OpenOcdTest, ResetHaltStopsAtTheResetVector) {
    run("reset halt");
    EXPECT_NE(run("targets").find("halted"), std::string::npos);
    EXPECT_EQ(pc(), FakeTarget::loop_start);
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.resets; }), 1u);
    EXPECT_NE(openocd_->log().find("due to debug-request"), std::string::npos);
    run("reset run");
    EXPECT_TRUE(reaches_state("running"));
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.resets; }), 2u);
    // The whole system was reset, not only the core.
    EXPECT_EQ(openocd_->log().find("Only resetting the Cortex-M core"), std::string::npos);
}

TEST_F(OpenOcdTest, AnAbsentAddressFaultsAndTheNextAccessWorks) {
    EXPECT_NE(openocd_->command("catch {mdw 0x50000000}"), "0");  // the command failed
    // The AHB-AP's TAR has moved past the faulting word, as a Cortex-M4's does.
    EXPECT_NE(openocd_->log().find("Failed to read memory at 0x50000004"), std::string::npos);
    run("mww 0x20000300 0x600d");
    EXPECT_EQ(word_at(run("mdw 0x20000300")), 0x600du);
}

// gdb-multiarch through OpenOCD's GDB server, as an engineer connects.
TEST_F(OpenOcdTest, GdbReadsAndWritesMemoryStopsAtABreakpointStepsAndResets) {
    if (!debug_test::program_available("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    board_.with_target([](FakeTarget &t) {
        t.ram[0x400] = 0x78;
        t.ram[0x401] = 0x56;
        t.ram[0x402] = 0x34;
        t.ram[0x403] = 0x12;
        return 0;
    });
    const std::string output = std::string(::testing::TempDir()) + "fluidiser-debug-" + std::to_string(::getpid()) + "-gdb.txt";
    debug_test::ChildProcess gdb({"gdb-multiarch", "-batch", "-nx",
                                  "-ex", "set architecture armv7e-m",
                                  "-ex", "target extended-remote :" + std::to_string(openocd_->gdb_port()),
                                  "-ex", "monitor halt",
                                  "-ex", "x/1xw 0x20000400",
                                  "-ex", "set {int}0x20000404 = 0x2468",
                                  "-ex", "p/x $sp",
                                  "-ex", "break *0x110",
                                  "-ex", "continue",
                                  "-ex", "p/x $pc",
                                  "-ex", "stepi",
                                  "-ex", "p/x $pc",
                                  "-ex", "monitor reset halt",
                                  "-ex", "maintenance flush register-cache",
                                  "-ex", "p/x $pc"},
                                 output);
    EXPECT_EQ(gdb.wait(std::chrono::seconds(60)), 0);
    const std::string text = debug_test::read_file(output);
    EXPECT_NE(text.find("0x20000400:\t0x12345678"), std::string::npos) << text;
    EXPECT_NE(text.find("$1 = 0x20008000"), std::string::npos) << text;
    EXPECT_NE(text.find("Breakpoint 1, 0x00000110"), std::string::npos) << text;
    EXPECT_NE(text.find("$2 = 0x110"), std::string::npos) << text;
    EXPECT_NE(text.find("$3 = 0x112"), std::string::npos) << text;
    EXPECT_NE(text.find("$4 = 0x100"), std::string::npos) << text;  // the reset vector
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.ram[0x404] | t.ram[0x405] << 8; }), 0x2468);
}

std::vector<std::uint8_t> write_test_image(const std::string &path, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

TEST_F(OpenOcdTest, TheFlashDriverNamesTheChipAndProgramsTheFlashThroughItsController) {
    run("halt");
    EXPECT_NE(run("flash probe 0").find("flash 'stellaris' found at 0x00000000"), std::string::npos);
    const std::string info = run("flash info 0");
    EXPECT_NE(info.find("TM4C123GH6PM"), std::string::npos) << info;
    EXPECT_NE(info.find("class 5 (Blizzard/TM4C123x)"), std::string::npos) << info;
    EXPECT_NE(info.find("ramsize: 32k, flashsize: 256k"), std::string::npos) << info;

    // Over two pages, ending in a part word: the driver pads it with erased bytes.
    constexpr std::uint32_t at = 0x10000;
    const std::string image = std::string(::testing::TempDir()) + "fluidiser-debug-" + std::to_string(::getpid()) + "-image.bin";
    const auto bytes = write_test_image(image, 2 * 1024 + 7);
    board_.with_target([](FakeTarget &t) { t.flash[at + 2500] = 0; return 0; });  // to be erased
    const std::string written =
        openocd_->command("flash write_image erase " + image + " " + std::to_string(at) + " bin");
    EXPECT_NE(written.find("wrote 3072 bytes"), std::string::npos) << written << openocd_->log();
    const std::string verified = openocd_->command("verify_image " + image + " " + std::to_string(at) + " bin");
    EXPECT_NE(verified.find("verified 2055 bytes"), std::string::npos) << verified << openocd_->log();
    board_.with_target([&](FakeTarget &t) {
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), t.flash.begin() + at));
        EXPECT_EQ(t.flash[at + bytes.size()], 0xFF);
        EXPECT_EQ(t.flash[at + 2500], 0xFF);
        return 0;
    });
}

// OpenOCD's own "program": erase, write, verify, then a reset that lets the core run.
TEST_F(OpenOcdTest, ProgramVerifiesAndResetsAndAWriteOverUnerasedFlashFailsVerification) {
    const std::string image = std::string(::testing::TempDir()) + "fluidiser-debug-" + std::to_string(::getpid()) + "-program.bin";
    write_test_image(image, 1024);
    const std::string programmed = run("program " + image + " 0x10000 verify reset");
    EXPECT_NE(programmed.find("** Verified OK **"), std::string::npos) << programmed;
    EXPECT_NE(programmed.find("** Resetting Target **"), std::string::npos) << programmed;
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.resets; }), 2u);  // halt, then run
    EXPECT_TRUE(reaches_state("running"));

    // Without erasing first, the flash keeps only the bits both images clear.
    run("halt");
    const std::string other = std::string(::testing::TempDir()) + "fluidiser-debug-" + std::to_string(::getpid()) + "-other.bin";
    std::ofstream(other, std::ios::binary) << std::string(1024, '\x5a');
    run("flash write_image " + other + " 0x10000 bin");
    EXPECT_NE(openocd_->command("catch {verify_image " + other + " 0x10000 bin}"), "0")
        << openocd_->log();
    EXPECT_EQ(board_.with_target([](FakeTarget &t) { return t.flash[0x10001]; }), 7 & 0x5a);
}

TEST_F(OpenOcdTest, AProtectedPageRefusesItsWrite) {
    run("halt");
    run("flash probe 0");
    run("flash protect 0 64 65 on");  // the 2 KB block at 0x10000
    const std::string info = run("flash info 0");
    EXPECT_NE(info.find("# 64: 0x00010000 (0x400 1kB) protected"), std::string::npos) << info;
    EXPECT_NE(info.find("# 65: 0x00010400 (0x400 1kB) protected"), std::string::npos) << info;
    EXPECT_NE(info.find("# 66: 0x00010800 (0x400 1kB) not protected"), std::string::npos) << info;
    const std::string image = std::string(::testing::TempDir()) + "fluidiser-debug-" + std::to_string(::getpid()) + "-small.bin";
    write_test_image(image, 256);
    const std::string written = run("flash write_image " + image + " 0x10000 bin");
    EXPECT_NE(written.find("error writing to flash"), std::string::npos) << written;
    EXPECT_TRUE(board_.with_target([](FakeTarget &t) { return t.flash[0x10000] == 0xFF; }));
}

}  // namespace
