// The emulated board as an engineer's tools see it: fluidiser-sim serving the chip image on
// --jtag, Debian's openocd with the project's configuration, and gdb-multiarch in batch mode.
#include "fluidiser.h"
#include "fluidiser_states.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstddef>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string temp(const std::string &name) {
    // The process id keeps two builds' runs on one machine out of each other's files.
    return std::string(::testing::TempDir()) + "board-debug-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

// Powered up with the selector on blower mode and FCV start open: the machine waits in
// FSC_POWER_ON, where a bench command can choose blower mode.
// Written to the temporary folder, where an include is taken relative to that folder: the
// starting levels by their full path.
std::string blower_selector_scenario() {
    return "include " + std::filesystem::absolute(FLUIDISER_START_DIR "/every-switch-high.scenario").string() + R"(
@0.1s input pto_fault_b6 high
@1440min end
)";
}

// The symbol's address, from the image's symbol table as OpenOCD's user would find it.
std::uint32_t symbol(const std::string &name) {
    const std::string out = temp("nm.txt");
    debug_test::ChildProcess nm({"arm-none-eabi-nm", FLUIDISER_ELF}, out);
    EXPECT_EQ(nm.wait(30s), 0);
    std::smatch m;
    const std::string text = debug_test::read_file(out);
    if (!std::regex_search(text, m, std::regex("([0-9a-f]{8}) [A-Za-z] " + name + "\n")))
        throw std::runtime_error("no symbol " + name);
    return static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
}

// The address of the first instruction of `function` whose disassembly matches `instruction`.
std::uint32_t instruction_in(const std::string &function, const std::string &instruction) {
    const std::string out = temp("objdump.txt");
    debug_test::ChildProcess objdump(
        {"arm-none-eabi-objdump", "-d", "--disassemble=" + function, FLUIDISER_ELF}, out);
    EXPECT_EQ(objdump.wait(30s), 0);
    std::smatch m;
    const std::string text = debug_test::read_file(out);
    if (!std::regex_search(text, m, std::regex(R"(\n\s*([0-9a-f]+):\s+[0-9a-f ]+\s)" + instruction)))
        throw std::runtime_error("no " + instruction + " in " + function);
    return static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
}

std::uint32_t word_at(const std::string &mdw) {
    return static_cast<std::uint32_t>(std::stoul(mdw.substr(mdw.find(':') + 1), nullptr, 16));
}

// fluidiser-sim --image ... --jtag 0, and openocd attached to it.
class BoardDebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!debug_test::program_available("openocd"))
            GTEST_SKIP() << "openocd is not installed (scripts/setup.sh installs it)";
        std::ofstream(temp("scenario")) << blower_selector_scenario();
        sim_output_ = temp("sim.txt");
        record_path_ = temp("record.csv");
        std::remove(sim_output_.c_str());  // a line of an earlier run is no port of this one
        sim_ = std::make_unique<debug_test::ChildProcess>(
            std::vector<std::string>{FLUIDISER_SIM, "--image", FLUIDISER_ELF, "--jtag", "0",
                                     "--control", "0", "--control-token-file", temp("control.token"),
                                     "--record", record_path_, temp("scenario")},
            sim_output_);
        const std::regex listening("jtag: listening on 127.0.0.1:([0-9]+)");
        const std::regex control("control: listening on 127.0.0.1:([0-9]+)");
        std::smatch m;
        for (int i = 0; i < 500 && sim_->running() && (port_ == 0 || control_port_ == 0); ++i) {
            const std::string text = sim_output();
            if (std::regex_search(text, m, listening)) port_ = static_cast<std::uint16_t>(std::stoul(m[1].str()));
            if (std::regex_search(text, m, control)) control_port_ = static_cast<std::uint16_t>(std::stoul(m[1].str()));
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(port_, 0) << sim_output();
        ASSERT_NE(control_port_, 0) << sim_output();
        openocd_ = std::make_unique<debug_test::OpenOcd>(FLUIDISER_SIM_CFG, port_, temp("openocd.log"));
        app_state_ = symbol("app_state");
    }

    std::string sim_output() const { return debug_test::read_file(sim_output_); }
    // gdb-multiarch -batch connected to OpenOCD, running `commands`: its output.
    std::string gdb(const std::vector<std::string> &commands) {
        std::vector<std::string> argv{"gdb-multiarch", "-batch", "-nx", FLUIDISER_ELF, "-ex",
                                      "target extended-remote :" + std::to_string(openocd_->gdb_port())};
        for (const std::string &c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        const std::string output = temp("gdb.txt");
        debug_test::ChildProcess process(argv, output);
        EXPECT_EQ(process.wait(120s), 0) << debug_test::read_file(output);
        return debug_test::read_file(output);
    }
    std::string run(const std::string &command) { return openocd_->command("capture {" + command + "}"); }
    std::uint32_t record_word(std::size_t offset) {
        return word_at(run("mdw " + std::to_string(app_state_ + offset)));
    }
    std::uint32_t state() { return record_word(offsetof(tAppState, fsc_state)); }
    // Generous wall-clock bounds: the sanitizer builds emulate several times slower.
    bool state_becomes(std::uint32_t wanted) {
        for (int i = 0; i < 3000; ++i) {
            if (state() == wanted) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Read twice, some simulated time apart, the word has moved on.
    bool word_moves(std::uint32_t address) {
        const std::uint32_t first = word_at(run("mdw " + std::to_string(address)));
        for (int i = 0; i < 600; ++i) {
            std::this_thread::sleep_for(100ms);
            if (word_at(run("mdw " + std::to_string(address))) > first) return true;
        }
        return false;
    }

    // One line on the board's control connection, and its reply ("" when none came in time; the
    // token's when that was refused).
    std::string control_line(const std::string &line) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(control_port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        const std::string token = debug_test::read_file(temp("control.token"));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            // The run's token first, answered "ok", then the line.
            const std::string request = "token " + token.substr(0, token.find('\n')) + "\n" + line + "\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char buffer[256];
            while (std::count(reply.begin(), reply.end(), '\n') < 2 && ::poll(&p, 1, 10'000) == 1) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        if (!reply.starts_with("ok\n")) return reply.substr(0, reply.find('\n'));
        reply.erase(0, 3);
        return reply.substr(0, reply.find('\n'));
    }

    std::string sim_output_;
    std::string record_path_;
    std::unique_ptr<debug_test::ChildProcess> sim_;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    std::unique_ptr<debug_test::OpenOcd> openocd_;
    std::uint32_t app_state_ = 0;
};

// The simulated times of the session's "jtag: running at" / "halted at" lines, in order.
struct Transition {
    bool halted;
    double at;
    std::string reason;
};

std::vector<Transition> transitions(const std::string &text) {
    std::vector<Transition> out;
    const std::regex line(R"(jtag: (running|halted) at ([0-9.]+)s(?: \(([a-z ]+)\))?)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back({(*it)[1] == "halted", std::stod((*it)[2].str()), (*it)[3].str()});
    return out;
}

double state_change_at(const std::string &text, const std::string &state) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(\s([0-9.]+)s\s+state )" + state))) return -1;
    return std::stod(m[1].str());
}

TEST_F(BoardDebugTest, GdbHaltsPrintsTheRecordBreaksStepsWritesAndResets) {
    if (!debug_test::program_available("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    const std::string output = temp("gdb.txt");
    debug_test::ChildProcess gdb(
        {"gdb-multiarch", "-batch", "-nx", FLUIDISER_ELF,
         "-ex", "target extended-remote :" + std::to_string(openocd_->gdb_port()),
         "-ex", "monitor halt",
         "-ex", "print app_state",
         "-ex", "break update_app_state",
         "-ex", "continue",
         "-ex", "print/x $pc",
         "-ex", "stepi",
         "-ex", "stepi",
         "-ex", "print/x $pc",
         "-ex", "delete",
         "-ex", "set var app_state.test_blower_mode = 1",
         "-ex", "break update_app_state if app_state.fsc_state == FSC_BLOWER_MODE",
         "-ex", "continue",
         "-ex", "print (fluidiser_state) app_state.fsc_state",
         "-ex", "print app_state.test_blower_mode",
         "-ex", "delete",
         "-ex", "monitor reset halt",
         "-ex", "maintenance flush register-cache",
         "-ex", "print/x $pc",
         "-ex", "print/x *(unsigned *)4"},
        output);
    ASSERT_EQ(gdb.wait(120s), 0) << debug_test::read_file(output);
    const std::string text = debug_test::read_file(output);

    // The record with its members, by name.
    EXPECT_NE(text.find("test_blower_mode = 0"), std::string::npos) << text;
    EXPECT_NE(text.find("fsc_state = 1"), std::string::npos) << text;
    EXPECT_NE(text.find("eeprom_new = {"), std::string::npos) << text;
    EXPECT_NE(text.find("Breakpoint 1, update_app_state"), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Breakpoint 1 at (0x[0-9a-f]+))"))) << text;
    const auto breakpoint = std::stoul(m[1].str(), nullptr, 16);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$2 = (0x[0-9a-f]+)\n)"))) << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), breakpoint);
    // Two instructions on, still inside the function.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$3 = (0x[0-9a-f]+)\n)"))) << text;
    const auto stepped = std::stoul(m[1].str(), nullptr, 16);
    EXPECT_GT(stepped, breakpoint);
    EXPECT_LE(stepped, breakpoint + 8);
    EXPECT_NE(text.find("$4 = FSC_BLOWER_MODE"), std::string::npos) << text;
    EXPECT_NE(text.find("$5 = 0"), std::string::npos) << text;  // the firmware took the command
    // reset halt: at the reset vector's handler.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$6 = (0x[0-9a-f]+)\n\$7 = (0x[0-9a-f]+))"))) << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16) | 1u, std::stoul(m[2].str(), nullptr, 16));

    // In simulated time: the breakpoint within 300 ms of running on, and blower mode within
    // 300 ms of continuing after the write.
    const std::string sim = sim_output();
    const std::vector<Transition> seen = transitions(sim);
    std::vector<double> to_breakpoint;
    for (std::size_t i = 1; i < seen.size(); ++i)
        if (seen[i].halted && seen[i].reason == "breakpoint" && !seen[i - 1].halted)
            to_breakpoint.push_back(seen[i].at - seen[i - 1].at);
    ASSERT_GE(to_breakpoint.size(), 2u) << sim;
    EXPECT_LE(to_breakpoint.front(), 0.3) << sim;
    const double blower_at = state_change_at(sim, "FSC_BLOWER_MODE");
    ASSERT_GT(blower_at, 0) << sim;
    double resumed_after_write = -1;
    for (const Transition &t : seen)
        if (!t.halted && t.at <= blower_at) resumed_after_write = t.at;
    EXPECT_LE(blower_at - resumed_after_write, 0.3 + 0.001) << sim;  // the timeline shows ms
}

// stepi through the start-up's CPSID I and CPSIE I: OpenOCD steps with C_MASKINTS, which holds
// interrupts back without touching PRIMASK, so each step leaves PRIMASK as its instruction set
// it, and the firmware, continued, ticks to its first refresh. First from the reset vector
// over CPSID I into the clearing of .bss; then, after a reset, from a CPSID I that ran, over
// CPSIE I into main.
TEST_F(BoardDebugTest, SteppingTheStartUpLeavesInterruptsAsTheFirmwareSetsThem) {
    if (!debug_test::program_available("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    const std::uint32_t cpsie = instruction_in("runtime_start", "cpsie\\s+i");
    std::vector<std::string> commands{"monitor reset halt", "maintenance flush register-cache",
                                      "print/x $pc", "stepi", "stepi", "print/x $pc", "print $primask"};
    for (int i = 0; i < 12; ++i) commands.push_back("stepi");
    for (const char *c : {"print/x $pc", "print $primask", "monitor reset halt",
                          "maintenance flush register-cache"})
        commands.push_back(c);
    commands.push_back("tbreak *" + std::to_string(cpsie));
    for (const char *c : {"continue", "print/x $pc", "print $primask", "stepi", "print $primask",
                          "stepi", "stepi", "stepi", "info symbol $pc", "break update_app_state",
                          "continue", "print $primask", "delete", "monitor resume"})
        commands.push_back(c);
    const std::string text = gdb(commands);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$1 = (0x[0-9a-f]+)\n)"))) << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16) | 1u, symbol("ResetISR") | 1u);
    // ResetISR's branch, then CPSID I: masked, and it stays so over the steps after it.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$2 = (0x[0-9a-f]+)\n\$3 = (\d+)\n)"))) << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), symbol("runtime_start") + 2);
    EXPECT_EQ(m[2].str(), "1");
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$4 = (0x[0-9a-f]+)\n\$5 = (\d+)\n)"))) << text;
    EXPECT_GT(std::stoul(m[1].str(), nullptr, 16), symbol("runtime_start") + 2);
    EXPECT_LT(std::stoul(m[1].str(), nullptr, 16), cpsie);
    EXPECT_EQ(m[2].str(), "1");
    // At CPSIE I after running from the reset: masked by the start-up; unmasked by the step.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$6 = (0x[0-9a-f]+)\n\$7 = (\d+)\n)"))) << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), cpsie);
    EXPECT_EQ(m[2].str(), "1");
    EXPECT_NE(text.find("$8 = 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("main in section .text"), std::string::npos) << text;
    // The timer's interrupts came: the LED timer ran out and the state was refreshed.
    EXPECT_NE(text.find("Breakpoint 2, update_app_state"), std::string::npos) << text;
    EXPECT_NE(text.find("$9 = 0\n"), std::string::npos) << text;
    EXPECT_TRUE(word_moves(app_state_ + offsetof(tAppState, blink_count)));
}

// The fast-forward stays on with a debugger attached; a breakpoint in the loop pass the
// fast-forward would skip still stops at every pass, one pass apart in simulated time.
TEST_F(BoardDebugTest, ABreakpointInTheRepeatedLoopPassStopsAtEveryPass) {
    if (!debug_test::program_available("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    const std::string text = gdb({"monitor halt", "break hal_timer_update", "continue", "continue",
                                  "continue", "continue", "delete", "monitor resume"});
    EXPECT_NE(text.find("Breakpoint 1, hal_timer_update"), std::string::npos) << text;
    const std::vector<Transition> seen = transitions(sim_output());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < seen.size(); ++i)
        if (seen[i].halted && seen[i].reason == "breakpoint" && !seen[i - 1].halted)
            gaps.push_back(seen[i].at - seen[i - 1].at);
    ASSERT_GE(gaps.size(), 4u) << sim_output();
    for (const double gap : gaps) EXPECT_LT(gap, 0.0002) << sim_output();  // a pass: tens of us
}

// `watch` on a record member: the firmware's write of a new state halts the core after it
// (DFSR DWTTRAP, the comparator's MATCHED, which OpenOCD reads to name the watchpoint).
TEST_F(BoardDebugTest, AWatchpointOnTheRecordReportsTheStateTheBenchCommandBrings) {
    if (!debug_test::program_available("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    const std::string text = gdb({"monitor halt", "watch app_state.fsc_state",
                                  "set var app_state.test_blower_mode = 1", "continue",
                                  "print app_state.fsc_state", "delete",
                                  "rwatch app_state.test_blower_mode", "continue", "delete",
                                  "monitor resume"});
    EXPECT_NE(text.find("Hardware watchpoint 1: app_state.fsc_state"), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Old value = (\d+)\nNew value = (\d+))"))) << text;
    EXPECT_EQ(std::stoul(m[1].str()), FSC_POWER_ON);
    EXPECT_EQ(std::stoul(m[2].str()), FSC_BLOWER_MODE);
    EXPECT_NE(text.find("$1 = " + std::to_string(FSC_BLOWER_MODE)), std::string::npos) << text;
    // Each pass reads the bench command.
    EXPECT_NE(text.find("Hardware read watchpoint 2: app_state.test_blower_mode\n\nValue = 0 "),
              std::string::npos) << text;
    // Each refresh writes the state; GDB goes on silently from a write of the same value.
    const std::vector<Transition> seen = transitions(sim_output());
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const Transition &t) { return t.reason == "watchpoint"; }), 2)
        << sim_output();
    EXPECT_TRUE(state_becomes(FSC_BLOWER_MODE));  // running on after the watchpoints went
}

// A fault the debugger causes (the PC set to an address with nothing to fetch) with OpenOCD's
// vector catch of hard faults: the core halts at the handler's first instruction, the frame
// stacked with the address that faulted.
TEST_F(BoardDebugTest, AVectorCatchHaltsAtTheFaultHandler) {
    if (!debug_test::program_available("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    const std::string text = gdb({"monitor cortex_m vector_catch hard_err", "monitor halt",
                                  "set var $pc = 0x30000000", "continue", "info symbol $pc",
                                  "print/x *(unsigned *)($sp + 24)", "info registers xPSR",
                                  "monitor reset halt", "monitor cortex_m vector_catch none",
                                  "monitor resume"});
    EXPECT_NE(text.find("FaultISR in section .text"), std::string::npos) << text;
    EXPECT_NE(text.find("$1 = 0x30000000"), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(xPSR\s+0x([0-9a-f]+))"))) << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16) & 0x1FFu, 3u);  // IPSR: in HardFault
    const std::vector<Transition> seen = transitions(sim_output());
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Transition &t) { return t.reason == "vector catch"; }))
        << sim_output();
    EXPECT_TRUE(word_moves(app_state_ + offsetof(tAppState, blink_count)));  // the reset brought it back
}

TEST_F(BoardDebugTest, WhileTheCoreRunsTheRecordIsReadAndABenchCommandIsActedOn) {
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    EXPECT_TRUE(word_moves(app_state_ + offsetof(tAppState, blink_count)));
    EXPECT_NE(run("targets").find("running"), std::string::npos);

    run("mwb " + std::to_string(app_state_ + offsetof(tAppState, test_blower_mode)) + " 1");
    EXPECT_TRUE(state_becomes(FSC_BLOWER_MODE));
    EXPECT_EQ(word_at(run("mdb " + std::to_string(app_state_ + offsetof(tAppState, test_blower_mode)))), 0u);
    EXPECT_EQ(transitions(sim_output()).size(), 0u) << "the core was never halted";
}

// What a timing tool does through OpenOCD: TRCENA, CYCCNTENA, then DWT_CYCCNT read as it runs.
TEST_F(BoardDebugTest, TheCycleCounterRunsWithTheCoreAndStandsWhileItIsHalted) {
    constexpr std::uint32_t cyccnt = 0xE000'1004;
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    run("mww 0xE000EDFC 0x01000000");
    run("mww 0xE0001000 1");
    run("mww 0xE0001004 0");
    EXPECT_TRUE(word_moves(cyccnt));
    run("halt");
    const std::uint32_t halted_at = word_at(run("mdw " + std::to_string(cyccnt)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(word_at(run("mdw " + std::to_string(cyccnt))), halted_at);
    run("resume");
    EXPECT_TRUE(word_moves(cyccnt));
    EXPECT_EQ(word_at(run("mdw 0xE0001000")) & 1u, 1u) << "the halt and resume kept CYCCNTENA";
}

// What a tool judging the board in its own time does: the counter enabled through OpenOCD, then
// timed lines on the control connection. One behind the counter is applied at once and says by
// how much; one 50 ms ahead waits for it. The two moments are as far apart in the timeline as
// their counts at 40 MHz.
TEST_F(BoardDebugTest, TimedControlLinesFollowTheCycleCounterOpenOcdEnables) {
    const std::string cyccnt = "mdw " + std::to_string(0xE000'1004u);
    ASSERT_TRUE(state_becomes(FSC_POWER_ON));
    EXPECT_EQ(control_line("at 5 input fcv_start_a2 low"),
              "error: the cycle counter is not counting (DEMCR.TRCENA and DWT_CTRL.CYCCNTENA)");
    run("mww 0xE000EDFC 0x01000000");
    run("mww 0xE0001000 1");
    const std::uint32_t before = word_at(run(cyccnt));
    const std::uint32_t behind = before - 1000;
    const std::string late = control_line("at " + std::to_string(behind) + " input fcv_start_a2 low");
    const std::uint32_t after = word_at(run(cyccnt));
    ASSERT_TRUE(late.starts_with("ok late ")) << late;
    const auto lateness = static_cast<std::uint32_t>(std::stoul(late.substr(8)));
    EXPECT_GE(lateness, before - behind);
    EXPECT_LE(lateness, after - behind);

    const std::uint32_t ahead = word_at(run(cyccnt)) + 2'000'000;
    EXPECT_EQ(control_line("at " + std::to_string(ahead) + " input fcv_start_a2 low"), "ok");
    bool passed = false;
    for (int i = 0; i < 3000 && !passed; ++i) {
        std::this_thread::sleep_for(10ms);
        passed = static_cast<std::uint32_t>(word_at(run(cyccnt)) - ahead) < 0x8000'0000u;
    }
    ASSERT_TRUE(passed);
    // The run's end writes out the timeline.
    openocd_.reset();
    sim_->signal(SIGTERM);
    EXPECT_EQ(sim_->wait(30s), 130);
    const std::string text = sim_output();
    const std::regex applied(R"(\s([0-9.]+)s\s+> input fcv_start_a2 low\n)");
    std::vector<double> at;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), applied); it != std::sregex_iterator(); ++it)
        at.push_back(std::stod((*it)[1].str()));
    ASSERT_EQ(at.size(), 2u) << text;
    const double apart = static_cast<double>(static_cast<std::uint32_t>(ahead - (behind + lateness))) / 40e6;
    EXPECT_NEAR(at[1] - at[0], apart, 0.0011) << text;  // the timeline shows ms
}

TEST_F(BoardDebugTest, ProgrammingTheImageWritesTheFlashWhichThenRuns) {
    const std::uint32_t blink = symbol("led_blink_count");
    run("halt");
    // Nothing of the old image left: what runs afterwards is what was programmed.
    run("flash erase_address 0 0x40000");
    EXPECT_EQ(word_at(run("mdw 0")), 0xFFFFFFFFu);
    const std::string info = run("flash info 0");
    EXPECT_NE(info.find("Chip is class 5 (Blizzard/TM4C123x) LM4F230H5QR/TM4C123GH6PM"), std::string::npos) << info;
    run("program " + std::string(FLUIDISER_ELF) + " verify reset");
    const std::string log = openocd_->log();
    EXPECT_NE(log.find("** Verified OK **"), std::string::npos) << log;
    EXPECT_NE(word_at(run("mdw 0")), 0xFFFFFFFFu);
    EXPECT_TRUE(word_moves(blink));
    EXPECT_NE(run("targets").find("running"), std::string::npos);
}

// Raw bytes to the remote_bitbang port, then the connection closed.
void send_and_drop(std::uint16_t port, const std::string &bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(200ms);
    close(fd);
}

TEST_F(BoardDebugTest, GarbageAndDroppedConnectionsLeaveTheRunAndItsFilesWhole) {
    openocd_.reset();  // the port is free for the bad clients
    send_and_drop(port_, "0246R\nGARBAGE\xff\x00 !");
    send_and_drop(port_, std::string(5000, '2') + "0246R13572");  // cut off mid-scan
    send_and_drop(port_, "");
    EXPECT_TRUE(sim_->running()) << sim_output();

    openocd_ = std::make_unique<debug_test::OpenOcd>(FLUIDISER_SIM_CFG, port_, temp("openocd2.log"));
    EXPECT_TRUE(state_becomes(FSC_POWER_ON));
    EXPECT_TRUE(word_moves(app_state_ + offsetof(tAppState, blink_count)));
    // An absent address is a fault response, not a stop.
    EXPECT_NE(openocd_->command("catch {mdw 0x50000000}"), "0");
    EXPECT_NE(state(), 0u);
    openocd_.reset();

    sim_->signal(SIGTERM);
    EXPECT_EQ(sim_->wait(30s), 130);
    const std::string out = sim_output();
    EXPECT_NE(out.find("summary:"), std::string::npos) << out;
    const std::string csv = debug_test::read_file(record_path_);
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    std::size_t rows = 0;
    std::size_t columns = std::string::npos;
    for (std::size_t start = 0; start < csv.size();) {
        const std::size_t end = csv.find('\n', start);
        const std::string row = csv.substr(start, end - start);
        const auto commas = static_cast<std::size_t>(std::count(row.begin(), row.end(), ','));
        if (columns == std::string::npos) columns = commas;
        EXPECT_EQ(commas, columns) << "row " << rows;
        ++rows;
        start = end + 1;
    }
    EXPECT_GT(rows, 3u);
}

}  // namespace

namespace {

// Without a scenario the board runs until stopped; with --end-on-quit, until OpenOCD quits.
TEST(BoardDebugSession, WithoutAScenarioOpenOcdsQuitEndsTheRunOnlyWhenAskedTo) {
    if (!debug_test::program_available("openocd"))
        GTEST_SKIP() << "openocd is not installed (scripts/setup.sh installs it)";
    for (const bool end_on_quit : {false, true}) {
        SCOPED_TRACE(end_on_quit ? "--end-on-quit" : "default");
        const std::string output = temp(end_on_quit ? "quit.txt" : "stay.txt");
        std::remove(output.c_str());
        std::vector<std::string> argv{FLUIDISER_SIM, "--image", FLUIDISER_ELF, "--jtag", "0"};
        if (end_on_quit) argv.push_back("--end-on-quit");
        debug_test::ChildProcess sim(argv, output);
        std::smatch m;
        std::string text;
        for (int i = 0; i < 500 && !std::regex_search(text, m, std::regex("127.0.0.1:([0-9]+)")); ++i) {
            std::this_thread::sleep_for(10ms);
            text = debug_test::read_file(output);
        }
        ASSERT_FALSE(m.empty()) << text;
        const auto port = static_cast<std::uint16_t>(std::stoul(m[1].str()));
        { debug_test::OpenOcd openocd(FLUIDISER_SIM_CFG, port, temp("quit-openocd.log")); }
        if (end_on_quit) {
            EXPECT_EQ(sim.wait(30s), 0) << debug_test::read_file(output);
        } else {
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(sim.running()) << debug_test::read_file(output);
            // The next OpenOCD finds the same board.
            debug_test::OpenOcd again(FLUIDISER_SIM_CFG, port, temp("again-openocd.log"));
            EXPECT_NE(again.command("capture targets").find("running"), std::string::npos);
        }
    }
}

}  // namespace
