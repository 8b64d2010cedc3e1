// The debug port against the real programs: Debian's openocd with the project's configuration
// for the emulated board, and gdb-multiarch through OpenOCD's GDB server, in front of the fake
// target.
#include "fake_target.h"
#include "jtag_target.h"
#include "process.h"
#include "remote_bitbang_server.h"

#include <gtest/gtest.h>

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
    return std::string(::testing::TempDir()) + "fluidiser-debug-" + name + ".log";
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

    Board board_;
    std::unique_ptr<debug_test::OpenOcd> openocd_;
};

TEST_F(OpenOcdTest, ExaminesTheCoreAsACortexM4WithBreakpointAndWatchpointUnits) {
    const std::string log = openocd_->log();
    EXPECT_NE(log.find("Cortex-M4 r0p1 processor detected"), std::string::npos) << log;
    EXPECT_NE(log.find("6 breakpoints, 4 watchpoints"), std::string::npos) << log;
    EXPECT_NE(run("targets").find("running"), std::string::npos);
}

}  // namespace
