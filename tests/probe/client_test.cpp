// The Tcl RPC client's failures, each with its own kind: against the fake, a port with nothing
// behind it, and the real OpenOCD's Tcl server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "errors.h"
#include "fake_openocd.h"
#include "tcl_rpc.h"

// Declared by hand, as POSIX leaves it to the program; posix_spawn below passes it on as the
// child's environment.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using probe::Failure;

// Loaded on the first call and shared by all the tests after it, so the image file is parsed once
// per process.
const probe::Image &image()
{
    static const probe::Image loaded = probe::load_image(PROBE_ELF);
    return loaded;
}

// sin_port stays 0, so the kernel picks the port and getsockname reads it back. Closing the socket
// frees it again: the number is not reserved, only unused at that moment.
uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Gives the kind of a ProbeError, or nullopt if the call went through. Any other exception passes
// on and fails the test.
template <typename Call>
std::optional<Failure> failure_of(Call call)
{
    try {
        call();
    } catch (const probe::ProbeError &e) {
        return e.failure();
    }
    return std::nullopt;
}

TEST(ProbeClient, ReadsAndWritesThroughTheFake)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    probe::TclRpc rpc("127.0.0.1", fake.port(), 1000ms);
    const uint32_t address = image().record.address;
    rpc.write_memory(address + 3, 8, {0xA5});
    rpc.write_memory(address + 44, 32, {0x12345678});
    EXPECT_EQ(rpc.read_memory(address + 3, 8, 1), std::vector<uint32_t>{0xA5});
    EXPECT_EQ(rpc.read_memory(address + 44, 32, 1), std::vector<uint32_t>{0x12345678});
    // The word written above read back as two halves, the low one first, as the little-endian
    // target stores it: 0x12345678 gives 0x5678, then 0x1234.
    EXPECT_EQ(rpc.read_memory(address + 44, 16, 2), (std::vector<uint32_t>{0x5678, 0x1234}));
    // More than one reply's worth comes in pieces.
    EXPECT_EQ(rpc.read_memory(0, 32, 3000).size(), 3000u);
}

TEST(ProbeClient, EachFailureHasItsKind)
{
    const uint16_t nobody = free_port();
    // The constructor itself connects, so making the object is enough to fail.
    EXPECT_EQ(failure_of([&] { probe::TclRpc("127.0.0.1", nobody, 500ms); }), Failure::refused);

    struct Case {
        FakeOpenOcd::Fault fault;
        Failure expected;
    };
    const Case cases[] = {
        {FakeOpenOcd::Fault::silent, Failure::timeout},
        {FakeOpenOcd::Fault::close_mid_reply, Failure::closed},
        {FakeOpenOcd::Fault::malformed, Failure::malformed},
        {FakeOpenOcd::Fault::error_reply, Failure::target_error},
    };
    FakeOpenOcd fake(PROBE_BIN, image());
    for (const Case &c : cases) {
        // Each case needs its own client because a timeout or a closed connection ends the client
        // for good. The fault is set only after connecting, so that it strikes the read and not
        // the constructor.
        probe::TclRpc rpc("127.0.0.1", fake.port(), 300ms);
        fake.set_fault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { rpc.read_memory(0x20000000, 32, 4); }), c.expected)
            << static_cast<int>(c.fault);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the timeout bounds every reply";
        fake.set_fault(FakeOpenOcd::Fault::none);
        // A late reply to the timed-out command must not pass for the next one's.
        const bool lost = c.expected == Failure::timeout || c.expected == Failure::closed;
        // The fault is off by now. After a timeout or a close the client still reports closed and
        // does not use the connection again; after a malformed or an error reply the same
        // connection serves the next read, which gives nullopt.
        EXPECT_EQ(failure_of([&] { rpc.read_memory(0x20000000, 32, 1); }),
                  lost ? std::optional(Failure::closed) : std::nullopt)
            << static_cast<int>(c.fault);
    }
}

TEST(ProbeClient, RefusesAReadWithTheWrongNumberOfValues)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    probe::TclRpc rpc("127.0.0.1", fake.port(), 500ms);
    // Outside the chip's memory the fake, like OpenOCD, answers with an error.
    EXPECT_EQ(failure_of([&] { rpc.read_memory(0x10000000, 32, 1); }), Failure::target_error);
    // 12 is no access width in bits, unlike the 8, 16 and 32 used above, and is reported as the
    // caller's mistake, not the target's.
    EXPECT_EQ(failure_of([&] { rpc.read_memory(0, 12, 1); }), Failure::usage);
}

// OpenOCD itself, with no target behind it: its Tcl server runs the commands, and a failing one
// must come back as OpenOCD's error, not as a result.
class RealOpenOcd {
public:
    // The GDB and telnet servers are disabled so that their default ports cannot clash with
    // another OpenOCD on the host.
    RealOpenOcd() : port_(free_port())
    {
        const std::string tcl = "tcl_port " + std::to_string(port_);
        std::vector<std::string> args = {PROBE_OPENOCD, "-c", "adapter driver dummy", "-c",
                                         "transport select jtag", "-c", tcl, "-c", "gdb_port disabled",
                                         "-c", "telnet_port disabled", "-c", "bindto 127.0.0.1",
                                         "-l", "/dev/null"};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn. The null pointer at the end marks the end of the list.
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, PROBE_OPENOCD, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~RealOpenOcd()
    {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal. waitpid then reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }
    // Tells that a process was created, not that its port is open yet.
    bool started() const { return pid_ > 0; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};

TEST(ProbeClient, RealOpenOcdErrorsComeBackAsErrors)
{
    RealOpenOcd openocd;
    ASSERT_TRUE(openocd.started());
    std::unique_ptr<probe::TclRpc> rpc;
    // OpenOCD needs a moment to open its port, so refused connections are retried, 100 times with
    // 50 ms between them, or about five seconds.
    for (int i = 0; i < 100 && !rpc; ++i) {
        try {
            rpc = std::make_unique<probe::TclRpc>("127.0.0.1", openocd.port(), 2000ms);
        } catch (const probe::ProbeError &) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(rpc) << "OpenOCD did not open its Tcl port";
    // Shows that the connection works before the failing command, so the error below is the
    // command's own.
    EXPECT_EQ(rpc->eval("expr {6 * 7}"), "42");
    try {
        rpc->read_memory(0x20000000, 32, 2);
        // Reached only if the read returned without throwing.
        ADD_FAILURE() << "read_memory without a target succeeded";
    } catch (const probe::ProbeError &e) {
        EXPECT_EQ(e.failure(), Failure::target_error);
        EXPECT_NE(std::string(e.what()).find("read_memory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rpc->eval("expr {1 + 1}"), "2") << "the connection survives an error";
}

}  // namespace
