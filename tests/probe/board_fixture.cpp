#include "board_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fluidiser.h"

namespace probe_board {

using namespace std::chrono_literals;

const char *const powered_up_scenario = "include " FLUIDISER_START_DIR R"(/every-switch-high.scenario
@0.1s input pto_fault_b6 high
@0.5s input fcv_start_a2 high
@1440min end
)";

// In the build's folder: two builds, or two worktrees, running these tests at once keep apart.
// Each test program's files apart too: CTest runs the board programs at once in one folder.
std::string temp(const std::string &name)
{
    return std::string(PROBE_OUTPUT_DIR) + "/board-" + program_invocation_short_name + "-" + name;
}

// The control token where fluidiser-sim keeps it by default, and where fluidiser-probe's
// --board-control finds it: in a runtime folder of the tests' own, named before main, while no
// thread can be reading the environment.
[[maybe_unused]] const bool runtime_dir_named = [] {
    const std::string runtime = temp("runtime");
    ::mkdir(runtime.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    return ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) == 0;
}();

std::uint32_t symbol(const std::string &name)
{
    // Boards may be set up from several threads at once: one nm output per name, read once.
    static std::mutex mutex;
    static std::map<std::string, std::uint32_t> known;
    const std::lock_guard lock(mutex);
    if (const auto found = known.find(name); found != known.end()) {
        return found->second;
    }
    const std::string out = temp("nm-" + name + ".txt");
    debug_test::ChildProcess nm({PROBE_NM, PROBE_ELF}, out);
    if (nm.wait(30s) != 0) {
        throw std::runtime_error("arm-none-eabi-nm failed");
    }
    std::smatch m;
    const std::string text = debug_test::read_file(out);
    if (!std::regex_search(text, m, std::regex("([0-9a-f]{8}) [A-Za-z] " + name + "\n"))) {
        throw std::runtime_error("no symbol " + name);
    }
    return known[name] = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
}

EmulatedBoard::EmulatedBoard(const std::string &name, const std::string &scenario,
                             const std::vector<std::string> &extra)
    : name_(name), sim_output_(temp(name + "-sim.txt")), app_state_(symbol("app_state")),
      heartbeat_(symbol("led_blink_count"))
{
    std::ofstream(temp(name + ".scenario")) << scenario;
    std::remove(sim_output_.c_str());  // a port of an earlier run is none of this one's
    std::vector<std::string> argv{FLUIDISER_SIM, "--image", PROBE_ELF, "--jtag", "0", "--control", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(temp(name + ".scenario"));
    sim_ = std::make_unique<debug_test::ChildProcess>(argv, sim_output_);
    const std::regex jtag("jtag: listening on 127.0.0.1:([0-9]+)");
    const std::regex control("control: listening on 127.0.0.1:([0-9]+)");
    const std::regex token("control: token in ([^\n]+)\n");
    for (int i = 0; i < 1000 && sim_->running() && (jtag_port_ == 0 || token_file_.empty()); ++i) {
        const std::string text = sim_output();
        std::smatch m;
        if (std::regex_search(text, m, jtag)) {
            jtag_port_ = static_cast<std::uint16_t>(std::stoul(m[1].str()));
        }
        if (std::regex_search(text, m, control)) {
            control_port_ = static_cast<std::uint16_t>(std::stoul(m[1].str()));
        }
        if (std::regex_search(text, m, token)) {
            token_file_ = m[1].str();
        }
        std::this_thread::sleep_for(10ms);
    }
    if (jtag_port_ == 0 || control_port_ == 0 || token_file_.empty()) {
        throw std::runtime_error("fluidiser-sim did not listen:\n" + sim_output());
    }
    restart_openocd();
}

// The reset comes first because make_unique would otherwise start the new OpenOCD while the old
// one still held the JTAG connection. The counter gives each instance its own log, ending in
// -openocd0.log, then -openocd1.log.
void EmulatedBoard::restart_openocd()
{
    openocd_.reset();
    openocd_ = std::make_unique<debug_test::OpenOcd>(
        FLUIDISER_SIM_CFG, jtag_port_, temp(name_ + "-openocd" + std::to_string(openocds_++) + ".log"));
}

std::vector<std::uint8_t> EmulatedBoard::record()
{
    const std::string text =
        openocd_->command("capture {mdb " + std::to_string(app_state_) + " " + std::to_string(sizeof(tAppState)) + "}");
    std::vector<std::uint8_t> bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Drops the address before the colon. In a line without one, find gives npos and npos + 1
        // wraps to 0, so the whole line is parsed; an empty line adds nothing.
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word;
        while (words >> word) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        }
    }
    // A short or surplus dump is refused here, since callers index the bytes by tAppState's
    // offsets.
    if (bytes.size() != sizeof(tAppState)) {
        throw std::runtime_error("mdb gave " + std::to_string(bytes.size()) + " bytes:\n" + text);
    }
    return bytes;
}

std::uint32_t EmulatedBoard::word(std::uint32_t address)
{
    const std::string text = openocd_->command("capture {mdw " + std::to_string(address) + "}");
    // stoul skips the blanks after the colon and stops at the first character that is not a hex
    // digit. It throws if no number follows.
    return static_cast<std::uint32_t>(std::stoul(text.substr(text.find(':') + 1), nullptr, 16));
}

std::uint32_t EmulatedBoard::record_word(std::size_t offset)
{
    return word(app_state_ + static_cast<std::uint32_t>(offset));
}

std::uint32_t EmulatedBoard::record_byte(std::size_t offset)
{
    const std::string text =
        openocd_->command("capture {mdb " + std::to_string(app_state_ + static_cast<std::uint32_t>(offset)) + "}");
    return static_cast<std::uint32_t>(std::stoul(text.substr(text.find(':') + 1), nullptr, 16));
}

// Checks the condition before the count, so one that already holds returns true without waiting.
// With refreshes at 2, false comes only when a third heartbeat change has been seen and the
// condition failed again before it was counted out. Several increments between two polls count as
// one step, so the wait can span more refreshes than asked for, not fewer.
bool EmulatedBoard::within_refreshes(unsigned refreshes, const std::function<bool()> &done)
{
    std::uint32_t count = word(heartbeat_);
    unsigned steps = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        if (steps > refreshes) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
        if (const std::uint32_t now = word(heartbeat_); now != count) {
            count = now;
            ++steps;
        }
    }
    return false;
}

std::string EmulatedBoard::control(const std::string &line)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(control_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    std::string token = debug_test::read_file(token_file_);
    token = token.substr(0, token.find('\n'));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "token " + token + "\n" + line + "\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The token's "ok", then the line's reply.
        const auto replies = [&] {
            const std::size_t first = reply.find('\n');
            return first != std::string::npos && (!reply.starts_with("ok\n") || reply.find('\n', first + 1) != std::string::npos);
        };
        while (!replies()) {
            pollfd p{fd, POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, 60'000) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (reply.starts_with("ok\n")) {
        reply.erase(0, 3);
    }
    return reply.substr(0, reply.find('\n'));
}

// Puts the common options first and the caller's arguments after them, so the command comes last
// on the line.
std::vector<std::string> probe_argv(std::uint16_t tcl_port, const std::vector<std::string> &args,
                                    const std::string &elf)
{
    // The board's pace under a debugger, and under the sanitizers, is well below real time:
    // the replies get long timeouts, and the bench checks count the firmware's own refreshes.
    std::vector<std::string> argv{PROBE_TOOL, "--elf", elf, "--host", "127.0.0.1", "--port",
                                  std::to_string(tcl_port), "--timeout", "60000", "--stall", "30000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

std::atomic<int> runs = 0;

}  // namespace

ProbeRun run_probe(std::uint16_t tcl_port, const std::vector<std::string> &args, const std::string &elf)
{
    const std::string output = temp("probe-" + std::to_string(runs.fetch_add(1)) + ".txt");
    debug_test::ChildProcess probe(probe_argv(tcl_port, args, elf), output);
    ProbeRun run;
    run.status = probe.wait(300s);
    run.output = debug_test::read_file(output);
    return run;
}

std::unique_ptr<debug_test::ChildProcess> start_probe(std::uint16_t tcl_port, const std::vector<std::string> &args,
                                                      const std::string &output, const std::string &elf)
{
    std::remove(output.c_str());  // what an earlier run wrote there is not this one's
    return std::make_unique<debug_test::ChildProcess>(probe_argv(tcl_port, args, elf), output);
}

std::string image_with_other_code()
{
    std::ifstream in(PROBE_ELF, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf32_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const auto section = [&](std::size_t i) {
        Elf32_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
        return s;
    };
    const Elf32_Shdr names = section(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf32_Shdr s = section(i);
        if (std::strcmp(bytes.data() + names.sh_offset + s.sh_name, ".text") == 0) {
            bytes[s.sh_offset + s.sh_size / 2] = static_cast<char>(bytes[s.sh_offset + s.sh_size / 2] ^ 0x01);
        }
    }
    const std::string path = temp("other-code.elf");
    static std::mutex mutex;  // one writer of the file at a time
    const std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The header, where there is one, is row 0. A last line without its line end counts as a row too,
// so a caller that cares about a cut row must look at the text itself.
std::vector<std::string> csv_rows(const std::string &text)
{
    std::vector<std::string> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        rows.push_back(line);
    }
    return rows;
}

}  // namespace probe_board
