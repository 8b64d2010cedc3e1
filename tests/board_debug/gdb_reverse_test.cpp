// Reverse debugging on the emulated board as an engineer meets it: fluidiser-sim --gdb serving
// the chip image, stock gdb-multiarch in batch mode stepping and continuing both ways, and a
// raw client sending what gdb never would.
#include "process.h"

#include <gtest/gtest.h>

#include "rsp_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string temp(const std::string &name)
{
    return std::string(::testing::TempDir()) + "gdb-reverse-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

// Powered up with every switch high, then the selector on blower mode: the machine runs its
// refresh and its timers; the run lasts until the test stops it.
// The scenarios are written to the temporary folder, where an include is taken relative to that
// folder: the starting levels by their full path.
std::string start_levels()
{
    return std::filesystem::absolute(FLUIDISER_START_DIR "/every-switch-high.scenario").string();
}
std::string waiting_scenario()
{
    return "include " + start_levels() + R"(
@0.1s input pto_fault_b6 high
@1440min end
)";
}

// The address of the first instruction of `function` whose disassembly matches `instruction`,
// from arm-none-eabi-objdump: the image's own listing, not the server's view of it.
std::uint32_t instruction_in(const std::string &elf, const std::string &function, const std::string &instruction)
{
    const std::string out = temp("objdump.txt");
    debug_test::ChildProcess objdump({"arm-none-eabi-objdump", "-d", "--disassemble=" + function, elf}, out);
    EXPECT_EQ(objdump.wait(30s), 0);
    std::smatch m;
    const std::string text = debug_test::read_file(out);
    if (!std::regex_search(text, m, std::regex(R"(\n\s*([0-9a-f]+):\s+[0-9a-f ]+\s)" + instruction)))
        throw std::runtime_error("no " + instruction + " in " + function);
    return static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
}

// Lines "TAG N ..." of gdb's output, by N.
std::map<int, std::string> tagged(const std::string &output, const std::string &tag)
{
    std::map<int, std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(tag + " ", 0) == 0) {
            std::istringstream fields(line.substr(tag.size() + 1));
            int n = 0;
            fields >> n;
            std::string rest;
            std::getline(fields, rest);
            lines[n] = rest;
        }
    }
    return lines;
}

// A Python helper inside gdb: the registers (FP ones included) and a digest of all of SRAM.
constexpr const char *state_python = R"(python
import hashlib
def state(tag, n):
    names = ['r%d' % i for i in range(13)] + ['sp', 'lr', 'pc', 'xpsr', 'msp', 'psp', 'primask',
             'basepri', 'control', 'fpscr'] + ['d%d' % i for i in range(16)]
    regs = ' '.join('%x' % (int(gdb.parse_and_eval('$' + r).cast(gdb.lookup_type('long long'))) & 0xffffffffffffffff) for r in names)
    mem = bytes(gdb.selected_inferior().read_memory(0x20000000, 0x8000))
    print('%s %d %s %s' % (tag, n, regs, hashlib.sha1(mem).hexdigest()))
end
)";


// The run's standard output without the debugger's lines, the summary's wall-clock figures and
// its count of rule checks: a run paced for a debugger goes in slices of a millisecond, ended by
// the wall clock too, and the fast-forward's skips (whose passes are not checked) end with them.
std::string timeline_of(const std::string &output)
{
    std::istringstream in(output);
    std::string line;
    std::string kept;
    while (std::getline(in, line)) {
        if (line.rfind("gdb: ", 0) == 0) continue;
        line = std::regex_replace(line, std::regex(", [0-9]+ rule checks"), "");
        kept += std::regex_replace(line, std::regex(", [0-9.]+s wall, .*$"), "") + "\n";
    }
    return kept;
}

// A raw client of the server: what it is sent, and what comes back within the time given.
class RawClient {
public:
    explicit RawClient(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~RawClient() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // What arrives until `until` is seen or a second passes without anything.
    std::string receive(const std::string &until)
    {
        std::string got;
        while (got.find(until) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

using debug_test::packet;

class GdbReverseTest : public ::testing::Test {
protected:
    void start(const std::string &elf, const std::vector<std::string> &extra, const std::string &scenario_text)
    {
        const std::string file = temp("scenario");
        std::ofstream(file) << scenario_text;
        start_with_file(elf, extra, file);
    }
    void start_with_file(const std::string &elf, const std::vector<std::string> &extra, const std::string &scenario)
    {
        if (!debug_test::program_available("gdb-multiarch"))
            GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
        elf_ = elf;
        sim_output_ = temp("sim.txt");
        std::remove(sim_output_.c_str());
        std::vector<std::string> argv{FLUIDISER_SIM, "--image", elf, "--gdb", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (std::find(extra.begin(), extra.end(), "--speed") == extra.end()) {
            argv.insert(argv.end(), {"--speed", "1000"});  // only the host limits the pace
        }
        argv.push_back(scenario);
        sim_ = std::make_unique<debug_test::ChildProcess>(argv, sim_output_);
        const std::regex listening("gdb: listening on 127.0.0.1:([0-9]+)");
        std::smatch m;
        for (int i = 0; i < 1000 && sim_->running() && port_ == 0; ++i) {
            const std::string text = sim_output();
            if (std::regex_search(text, m, listening)) port_ = static_cast<std::uint16_t>(std::stoul(m[1].str()));
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(port_, 0) << sim_output();
    }
    void TearDown() override
    {
        if (sim_) {
            sim_->signal(SIGTERM);
            sim_->wait(30s);
        }
    }

    std::string sim_output() const { return debug_test::read_file(sim_output_); }
    // gdb-multiarch -batch connected to the board, running `script`: its output.
    std::string gdb(const std::string &script)
    {
        const std::string file = temp("script.gdb");
        std::ofstream(file) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port_ << "\n"
                            << state_python << script;
        const std::string output = temp("gdb.txt");
        debug_test::ChildProcess process({"gdb-multiarch", "-batch", "-nx", "-x", file, elf_}, output);
        EXPECT_EQ(process.wait(300s), 0) << debug_test::read_file(output);
        return debug_test::read_file(output);
    }

    std::string elf_;
    std::string sim_output_;
    std::unique_ptr<debug_test::ChildProcess> sim_;
    std::uint16_t port_ = 0;
};

// From two places: live, from the start of a refresh; and from a hundred instructions before
// the timer interrupt is taken, so that the steps cross its entry and run in the replay.
TEST_F(GdbReverseTest, StepsBackThroughTheSameRegistersAndMemory)
{
    start(FLUIDISER_ELF, {}, waiting_scenario());
    struct Case {
        const char *name;
        const char *to_start;
    };
    for (const Case &c : {Case{"refresh", "break update_app_state\ncontinue\ndelete\n"},
                          Case{"interrupt", "break hal_timer1_int_handler\ncontinue\ndelete\n"
                                            "python\nfor i in range(100): gdb.execute('reverse-stepi', to_string=True)\nend\n"}}) {
        SCOPED_TRACE(c.name);
        const std::string out = gdb(std::string(c.to_start) + R"(python
state('F', 0)
for i in range(1, 201):
    gdb.execute('stepi', to_string=True)
    state('F', i)
for i in range(1, 201):
    gdb.execute('reverse-stepi', to_string=True)
    state('B', i)
end
)");
        const auto forward = tagged(out, "F");
        const auto back = tagged(out, "B");
        ASSERT_EQ(forward.size(), 201u) << out;
        ASSERT_EQ(back.size(), 200u) << out;
        std::set<std::string> distinct;
        for (int i = 1; i <= 200; ++i) {
            EXPECT_EQ(back.at(i), forward.at(200 - i)) << "reverse step " << i;
            distinct.insert(forward.at(i));
        }
        EXPECT_EQ(distinct.size(), 200u) << "every step changes the state";
        if (std::string(c.name) == "interrupt") {
            // The steps cross the exception entry: IPSR (xPSR bits 8:0) goes from thread mode
            // to Timer 1A's exception number, 37 (IRQ 21, facts sheet).
            int entries = 0;
            for (int i = 1; i <= 200; ++i) {
                auto ipsr = [](const std::string &s) {
                    std::istringstream in(s);
                    std::string field;
                    for (int k = 0; k <= 16; ++k) in >> field;
                    return std::stoul(field, nullptr, 16) & 0x1FFu;
                };
                if (ipsr(forward.at(i - 1)) == 0 && ipsr(forward.at(i)) == 37) ++entries;
            }
            EXPECT_EQ(entries, 1);
        }
    }
}

// Three hits of a breakpoint going forwards, then back: the second, then the first, each the
// very state it was (registers and SRAM), and no hit in between. A watchpoint on an app_state
// member: back from after its second change, the machine stops at the store that made it, the
// member holding its value from before that change again.
TEST_F(GdbReverseTest, ReverseContinueStopsAtTheLastHitBeforeThePresent)
{
    start(FLUIDISER_ELF, {}, waiting_scenario());
    const std::string out = gdb(R"(break update_app_state
continue
python state('F', 1)
continue
python state('F', 2)
continue
python state('F', 3)
reverse-continue
python state('B', 2)
reverse-continue
python state('B', 1)
delete
watch app_state.blink_count
continue
printf "W 1 %u %u\n", app_state.blink_count, led_blink_count
continue
printf "W 2 %u %u\n", app_state.blink_count, led_blink_count
reverse-continue
printf "R 1 %u %u\n", app_state.blink_count, led_blink_count
x/i $pc
delete
)");
    const auto forward = tagged(out, "F");
    const auto back = tagged(out, "B");
    ASSERT_EQ(forward.size(), 3u) << out;
    ASSERT_EQ(back.size(), 2u) << out;
    EXPECT_NE(forward.at(1), forward.at(2));
    EXPECT_NE(forward.at(2), forward.at(3));
    EXPECT_EQ(back.at(2), forward.at(2));
    EXPECT_EQ(back.at(1), forward.at(1));

    const auto changes = tagged(out, "W");
    const auto reversed = tagged(out, "R");
    ASSERT_EQ(changes.size(), 2u) << out;
    ASSERT_EQ(reversed.size(), 1u) << out;
    unsigned first = 0, second = 0, first_count = 0, second_count = 0, back_value = 0, back_count = 0;
    std::istringstream(changes.at(1)) >> first >> first_count;
    std::istringstream(changes.at(2)) >> second >> second_count;
    std::istringstream(reversed.at(1)) >> back_value >> back_count;
    EXPECT_NE(first, second) << out;
    EXPECT_EQ(back_value, first) << "the value from before the second change";
    // The firmware's blink counter, which the member follows (divided by 3), is as the second
    // change found it: this is that change's store, not the first's.
    EXPECT_EQ(back_count, second_count);
    EXPECT_GT(back_count, first_count);
    // The stop is at the store itself (GDB steps back over it from just after it).
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(=> 0x[0-9a-f]+ <[^>]*update_app_state[^>]*>:\s+str)"))) << out;
}

// A run of the faulty image (the trailer valve opened with the truck's) halts at the broken
// rule and waits; back from there with a watchpoint on the trailer valve's pin in GPIO port C's
// data register, the machine stops at the store that drove it: the instruction the image's own
// disassembly shows in GPIOPinWrite.
TEST_F(GdbReverseTest, AViolationOpensWhereItBrokeAndTheFaultyWriteIsFoundBackwards)
{
    start(FLUIDISER_FAULTY_ELF, {"--rules", "--stop-on-violation"}, debug_test::read_file(FLUIDISER_BOTH_VALVES));
    for (int i = 0; i < 3000 && sim_output().find("gdb: halted") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    const std::regex stopped("gdb: stopped for a broken rule: .*rule one-valve-open broken at 15.450s: "
                             "both valves open\ngdb: halted at 15\\.45");
    ASSERT_TRUE(std::regex_search(sim_output(), stopped))
        << sim_output();
    // PC5: GPIO C (APB) at 0x40006000; in the DATA window address bits 9:2 mask the pins, so
    // pin 5 alone is offset 0x20 << 2 (facts sheet, section 3).
    const std::string out = gdb(R"(watch *(volatile unsigned int *)0x40006080
printf "V %u\n", *(volatile unsigned int *)0x40006080
reverse-continue
printf "P 1 %x %x %x\n", $pc, $r0, $r1
printf "V %u\n", *(volatile unsigned int *)0x40006080
delete
)");
    const auto stop = tagged(out, "P");
    ASSERT_EQ(stop.size(), 1u) << out;
    unsigned pc = 0, port = 0, pins = 0;
    std::istringstream(stop.at(1)) >> std::hex >> pc >> port >> pins;
    EXPECT_EQ(pc, instruction_in(FLUIDISER_FAULTY_ELF, "GPIOPinWrite", "str"));
    EXPECT_EQ(port, 0x40006000u);
    EXPECT_EQ(pins, 0x20u);
    EXPECT_TRUE(std::regex_search(out, std::regex("V 32\n[^]*V 0\n"))) << "on before the store, off after going back";
}

// reverse-finish from a function's first instruction stops at the call in its caller (the BL
// the disassembly shows before the return address); reverse-next from the line after a call
// goes back over the whole call to the line that made it.
TEST_F(GdbReverseTest, ReverseFinishAndReverseNextLeaveAFunctionAtItsCall)
{
    start(FLUIDISER_ELF, {}, waiting_scenario());
    const std::string out = gdb(R"(break update_app_state
continue
printf "L 1 %x\n", $lr
reverse-finish
printf "C 1 %x\n", $pc
x/i $pc
delete
break refresh_mirrors
continue
finish
printf "A 1 %x\n", $pc
reverse-next
printf "N 1 %x\n", $pc
)");
    const auto lr = tagged(out, "L");
    const auto call = tagged(out, "C");
    ASSERT_EQ(lr.size(), 1u) << out;
    ASSERT_EQ(call.size(), 1u) << out;
    const unsigned return_address = static_cast<unsigned>(std::stoul(lr.at(1), nullptr, 16)) & ~1u;
    const unsigned call_pc = static_cast<unsigned>(std::stoul(call.at(1), nullptr, 16));
    // BL is a 32-bit instruction: it ends where the call returns to.
    EXPECT_EQ(call_pc + 4, return_address) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(=> 0x[0-9a-f]+ <main[^>]*>:\s+bl\s)"))) << out;
    const auto after = tagged(out, "A");
    const auto before = tagged(out, "N");
    ASSERT_EQ(after.size(), 1u) << out;
    ASSERT_EQ(before.size(), 1u) << out;
    EXPECT_LT(std::stoul(before.at(1), nullptr, 16), std::stoul(after.at(1), nullptr, 16)) << out;
}

// The same faulty run twice: on its own, and under GDB going back and forth from the violation
// (steps, breakpoints and a watchpoint both ways, a continue to the end). The timeline, the
// record, the VCD, the verdicts and the exit status are the same.
TEST_F(GdbReverseTest, GoingBackAndForthLeavesOutputsAndVerdictsUnchanged)
{
    const std::string scenario = FLUIDISER_BOTH_VALVES;
    const std::string plain_out = temp("plain.txt");
    debug_test::ChildProcess plain({FLUIDISER_SIM, "--rules", "--image", FLUIDISER_FAULTY_ELF, "--record",
                                    temp("plain.csv"), "--vcd", temp("plain.vcd"), scenario},
                                   plain_out);
    const int plain_status = plain.wait(300s);
    start_with_file(FLUIDISER_FAULTY_ELF,
                    {"--rules", "--stop-on-violation", "--record", temp("debugged.csv"), "--vcd", temp("debugged.vcd")},
                    scenario);
    for (int i = 0; i < 3000 && sim_output().find("gdb: halted") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string out = gdb(R"(python
for i in range(50): gdb.execute('reverse-stepi', to_string=True)
end
break update_app_state
reverse-continue
reverse-continue
stepi 20
watch app_state.fsc_state
reverse-continue
continue
delete
python
for i in range(30): gdb.execute('stepi', to_string=True)
end
)");
    EXPECT_NE(out.find("Breakpoint 1, update_app_state"), std::string::npos) << out;
    ASSERT_EQ(sim_->wait(300s), plain_status) << sim_output();
    sim_.reset();
    EXPECT_EQ(timeline_of(sim_output()), timeline_of(debug_test::read_file(plain_out)));
    EXPECT_NE(timeline_of(sim_output()).find("rule one-valve-open broken at 15.450s"), std::string::npos);
    EXPECT_EQ(debug_test::read_file(temp("debugged.csv")), debug_test::read_file(temp("plain.csv")));
    EXPECT_EQ(debug_test::read_file(temp("debugged.vcd")), debug_test::read_file(temp("plain.vcd")));
}

// What GDB never sends: a bad checksum and a frame without one (answered '-'), a packet longer
// than the server takes ('-'), a malformed one with a good checksum (an error reply), binary
// garbage; then a client dropped in the middle of a packet. The next gdb is served as ever, and
// the run goes on to its end with its outputs those of a run nobody disturbed.
TEST_F(GdbReverseTest, BadPacketsAndADroppedClientLeaveTheBoardAndItsFilesWhole)
{
    const std::string scenario = temp("short.scenario");
    std::ofstream(scenario) << "include " << start_levels() << "\n@0.1s input pto_fault_b6 high\n@3s end\n";
    const std::string plain_out = temp("plain.txt");
    debug_test::ChildProcess plain({FLUIDISER_SIM, "--image", FLUIDISER_ELF, "--record", temp("plain.csv"), scenario},
                                   plain_out);
    const int plain_status = plain.wait(300s);
    start_with_file(FLUIDISER_ELF, {"--record", temp("debugged.csv"), "--speed", "1"}, scenario);
    {
        RawClient client(port_);
        client.send(packet("?"));
        EXPECT_EQ(client.receive("#"), "+" + packet("T05"));
        client.send("$qSupported#00");
        EXPECT_EQ(client.receive("-"), "-");
        client.send("$g#6");
        client.send("x");
        EXPECT_EQ(client.receive("-"), "-");
        client.send(packet(std::string(5000, 'm')));
        EXPECT_EQ(client.receive("-"), "-");
        client.send(packet("m2000000z,4"));
        EXPECT_EQ(client.receive("#"), "+" + packet("E01"));
        client.send(packet("Z2,20000000,999"));
        EXPECT_EQ(client.receive("#"), "+" + packet("E01"));
        client.send(packet("p99"));
        EXPECT_EQ(client.receive("#"), "+" + packet("E01"));
        client.send("+");  // an acknowledgement between packets: nothing to answer
        client.send(packet("m20000000,4"));
        const std::string memory = client.receive("#");
        EXPECT_TRUE(std::regex_search(memory, std::regex(R"(\+\$[0-9a-f]{8}#[0-9a-f]{2})"))) << memory;
        // Running, then the interrupt byte: halted again, with a stop reply.
        client.send(packet("c"));
        EXPECT_EQ(client.receive("+"), "+");
        client.send("\x03");
        EXPECT_EQ(client.receive("#"), packet("T05"));
        client.send("$m20000000,");  // and gone
    }
    {
        // A web page's request: refused at its first byte, its packets unserved.
        RawClient page(port_);
        page.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + packet("D"));
        EXPECT_EQ(page.receive("#"), "") << "the connection closed with nothing answered";
    }
    const std::string out = gdb("p app_state.fsc_state\nstepi\nreverse-stepi\n");
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$1 = [0-9]+)"))) << out;
    ASSERT_EQ(sim_->wait(300s), plain_status) << sim_output();
    sim_.reset();
    EXPECT_EQ(timeline_of(sim_output()), timeline_of(debug_test::read_file(plain_out)));
    EXPECT_EQ(debug_test::read_file(temp("debugged.csv")), debug_test::read_file(temp("plain.csv")));
}

// Registers and memory as GDB writes them at the live moment (an FP register through its
// double, a record member), read back; one instruction back they are as they were before the
// writes and read-only (GDB reports the failure); forwards again the writes are there.
// monitor reset halts at the reset handler's first instruction (GDB reads the registers afresh
// once told to: a monitor command's effect is not known to it).
TEST_F(GdbReverseTest, WritesTakeAtTheLiveMomentOnlyAndResetHaltsAtTheResetHandler)
{
    start(FLUIDISER_ELF, {}, waiting_scenario());
    const std::string out = gdb(R"(break update_app_state
continue
delete
set $r7 = 0x1234abcd
set $d3 = 2.5
set var app_state.diag_mux_channel = 7
printf "L 1 %x %d %d\n", $r7, (int)($d3 * 2), app_state.diag_mux_channel
reverse-stepi
printf "P 1 %x %d\n", $r7, app_state.diag_mux_channel
python
for command in ['set $r7 = 1', 'set var app_state.diag_mux_channel = 3']:
    try:
        gdb.execute(command)
        print('W 1 taken')
    except gdb.error as e:
        print('W 1 refused')
end
stepi
printf "F 1 %x %d\n", $r7, app_state.diag_mux_channel
monitor reset halt
maintenance flush register-cache
printf "R 1 %x\n", $pc
)");
    EXPECT_EQ(tagged(out, "L")[1], " 1234abcd 5 7") << out;
    const std::string past = tagged(out, "P")[1];
    EXPECT_FALSE(past.empty()) << out;
    EXPECT_EQ(past.find("1234abcd"), std::string::npos) << out;
    EXPECT_NE(past.substr(past.size() - 2), " 7") << out;
    EXPECT_EQ(out.find("W 1 taken"), std::string::npos) << out;
    EXPECT_NE(out.find("W 1 refused"), std::string::npos) << out;
    EXPECT_EQ(tagged(out, "F")[1], " 1234abcd 7") << out;
    const std::string reset = tagged(out, "R")[1];
    ASSERT_FALSE(reset.empty()) << out;
    EXPECT_EQ(std::stoul(reset, nullptr, 16), instruction_in(elf_, "ResetISR", ""));
}

}  // namespace
