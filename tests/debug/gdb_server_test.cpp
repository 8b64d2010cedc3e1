// GDB's remote protocol in front of a stand-in board: the register layout of the target
// description, memory, breakpoints and watchpoints as the target gets them, the description
// itself, and what a hostile client sends.
#include "fake_target.h"
#include "gdb_server.h"

#include <gtest/gtest.h>

#include "rsp_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// Run control that only records what it was asked.
struct FakeControl : debug::RunControl {
    debug::Target *target = nullptr;
    int resumes = 0, steps = 0, halts = 0, resets = 0;
    bool running = false;
    bool writable_now = true;
    void resume() override { ++resumes, running = true; }
    debug::StopEvent step() override { return ++steps, debug::StopEvent{}; }
    void halt() override { ++halts, running = false; }
    bool stopped(debug::StopEvent &event) override { return event = {}, !running; }
    bool reverse_supported() const override { return true; }
    debug::StopEvent step_back() override { return {debug::StopEvent::Kind::history_begin}; }
    debug::StopEvent continue_back() override { return {debug::StopEvent::Kind::breakpoint}; }
    bool writable() const override { return writable_now; }
    void reset() override { ++resets; }
};

using debug_test::packet;

class GdbServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<debug::GdbServer>(target_, control_, 0);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        server_->poll(1);  // accepts
    }
    void TearDown() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the server answers to `bytes`, served until it goes quiet.
    std::string exchange(const std::string &bytes)
    {
        send_raw(bytes);
        std::string got;
        for (int quiet = 0; quiet < 3;) {
            server_->poll(1 << 20);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                ++quiet;
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            quiet = 0;
        }
        return got;
    }
    // The reply's payload to one packet, after its acknowledgement.
    std::string ask(const std::string &payload)
    {
        const std::string got = exchange(packet(payload));
        if (got.size() < 4 || got.substr(0, 2) != "+$") return "(no reply: " + got + ")";
        const std::string reply = got.substr(2, got.size() - 5);
        EXPECT_EQ(got.substr(1), packet(reply)) << "one packet, its checksum right";
        return reply;
    }

    debug_test::FakeTarget target_;
    FakeControl control_;
    std::unique_ptr<debug::GdbServer> server_;
    int fd_ = -1;
};

TEST_F(GdbServerTest, ConnectingHaltsAndTheFeaturesOfferReverseExecution)
{
    EXPECT_EQ(control_.halts, 1);
    const std::string features = ask("qSupported:multiprocess+;swbreak+");
    EXPECT_NE(features.find("PacketSize=1000"), std::string::npos) << features;  // hex 4096
    for (const char *f : {"qXfer:features:read+", "ReverseStep+", "ReverseContinue+", "swbreak+"})
        EXPECT_NE(features.find(f), std::string::npos) << f;
    EXPECT_EQ(ask("?"), "T05");
    EXPECT_EQ(ask("qAttached"), "1");
    EXPECT_EQ(ask("bs"), "T05replaylog:begin;");
    EXPECT_EQ(ask("bc"), "T05swbreak:;");
    EXPECT_EQ(ask("vMustReplyEmpty"), "");
}

// The target description, read in pieces as GDB reads it, is one document naming a Cortex-M
// with FP: the m-profile core registers, the doubles and FPSCR.
TEST_F(GdbServerTest, TheTargetDescriptionReadsWholeInPieces)
{
    std::string xml;
    for (int i = 0; i < 100; ++i) {
        char request[80];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,%x", xml.size(), 0x100);
        const std::string reply = ask(request);
        ASSERT_FALSE(reply.empty());
        xml += reply.substr(1);
        if (reply[0] == 'l') break;
        ASSERT_EQ(reply[0], 'm');
    }
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("</target>"), std::string::npos);
    for (const char *part : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "name=\"d15\"",
                             "name=\"fpscr\"", "name=\"xpsr\"", "name=\"msp\""})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
}

// GDB's numbering of the description: r0-r15, xpsr 16, msp 17, psp 18, primask to control
// 19-22 (one byte each of DCRSR selector 20), d0-d15 23-38 (each two S registers, low first),
// fpscr 39; little-endian hex.
TEST_F(GdbServerTest, RegistersTravelInTheDescriptionsLayout)
{
    target_.registers[0] = 0x11223344;
    target_.registers[15] = 0x00000F48;
    target_.registers[16] = 0x01000000;
    target_.registers[20] = 0x02010305;  // CONTROL 2, FAULTMASK 1, BASEPRI 3, PRIMASK 5
    target_.registers[64 + 6] = 0x3FF00000;
    target_.registers[64 + 7] = 0x40000000;
    target_.registers[33] = 0x03000000;
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), 24u * 8 + 16u * 16);
    EXPECT_EQ(all.substr(0, 8), "44332211");
    EXPECT_EQ(all.substr(15 * 8, 8), "480f0000");
    EXPECT_EQ(all.substr(16 * 8, 8), "00000001");
    EXPECT_EQ(ask("p13"), "05000000");  // primask
    EXPECT_EQ(ask("p14"), "03000000");  // basepri
    EXPECT_EQ(ask("p15"), "01000000");  // faultmask
    EXPECT_EQ(ask("p16"), "02000000");  // control
    EXPECT_EQ(ask("p1a"), "0000f03f00000040");  // d3 = s6, s7
    EXPECT_EQ(ask("p27"), "00000003");  // fpscr
    EXPECT_EQ(ask("p28"), "E01");
    EXPECT_EQ(ask("P1a=0000000011111111"), "OK");
    EXPECT_EQ(target_.registers[64 + 6], 0u);
    EXPECT_EQ(target_.registers[64 + 7], 0x11111111u);
    EXPECT_EQ(ask("P14=e0000000"), "OK");  // basepri alone
    EXPECT_EQ(target_.registers[20], 0x0201E005u) << "BASEPRI's byte, the others kept";
    EXPECT_EQ(ask("G" + all), "OK");
    EXPECT_EQ(ask("g"), all);
    control_.writable_now = false;
    EXPECT_EQ(ask("P0=00000000"), "E01");
    EXPECT_EQ(ask("G" + all), "E01");
    EXPECT_EQ(target_.registers[0], 0x11223344u);
}

TEST_F(GdbServerTest, MemoryAndBreakpointsReachTheTarget)
{
    EXPECT_EQ(ask("M20000010,5:0102030405"), "OK");
    EXPECT_EQ(ask("m2000000f,7"), "00010203040500");
    EXPECT_EQ(ask("X20000020,2:}\x03}\x04"), "OK");
    EXPECT_EQ(ask("m20000020,2"), "2324");
    EXPECT_EQ(ask("m10000000,4"), "E01");  // nothing answers there
    EXPECT_EQ(ask("m20007ffe,4"), "0000") << "what can be read, up to the end of RAM";
    EXPECT_EQ(ask("Z0,fa5,2"), "OK");
    EXPECT_EQ(ask("Z1,1000,2"), "OK");
    ASSERT_EQ(target_.breakpoints.size(), 2u);
    EXPECT_EQ(target_.breakpoints[0], 0xFA4u) << "the Thumb bit dropped";
    EXPECT_EQ(ask("z0,fa5,2"), "OK");
    EXPECT_EQ(target_.breakpoints, std::vector<std::uint32_t>{0x1000});
    // 2 bytes at an odd address: the smallest aligned power of two covering them is 4 bytes.
    EXPECT_EQ(ask("Z2,20000001,2"), "OK");
    EXPECT_EQ(ask("Z3,20000100,4"), "OK");
    ASSERT_EQ(target_.watchpoints.size(), 2u);
    EXPECT_EQ(target_.watchpoints[0].address, 0x20000000u);
    EXPECT_EQ(target_.watchpoints[0].ignored_low_bits, 2u);
    EXPECT_EQ(target_.watchpoints[0].access, debug::WatchAccess::write);
    EXPECT_EQ(target_.watchpoints[1].access, debug::WatchAccess::read);
    EXPECT_EQ(ask("Z4,20000200,1"), "OK");
    EXPECT_EQ(ask("Z4,20000300,1"), "OK");
    EXPECT_EQ(ask("Z4,20000400,1"), "E01") << "four comparators";
    EXPECT_EQ(ask("Z2,20000000,8"), "E01");
    control_.writable_now = false;
    EXPECT_EQ(ask("M20000010,1:ff"), "E01");
    EXPECT_EQ(ask("qRcmd,7265736574"), "72657365743a206e6f74207768696c65206c6f6f6b696e672061742074686520706173740a");
    control_.writable_now = true;
    EXPECT_EQ(ask("qRcmd,7265736574"), "OK");  // "reset"
    EXPECT_EQ(control_.resets, 1);
}

// Packets with random bodies, bad checksums and one past the limit never stop the server:
// each is refused ('-') and afterwards it answers as before.
TEST_F(GdbServerTest, BadPacketsLeaveItServing)
{
    std::mt19937 random(26);
    std::string noise;
    for (int i = 0; i < 200; ++i) {
        std::string body;
        for (int j = 0; j < 100; ++j) {
            const char c = static_cast<char>(random() % 256);
            body += (c == '#' || c == '$') ? 'x' : c;
        }
        noise += "$" + body + "#" + static_cast<char>(random() % 256) + static_cast<char>(random() % 256);
    }
    noise += "$" + std::string(10000, '}') + "#zz";
    noise += packet(std::string(5000, 'g'));
    exchange(noise);
    EXPECT_GT(server_->bad_packets(), 0u);
    EXPECT_TRUE(server_->connected());
    // A random checksum can end a frame early or be right: GDB resends on '-' too.
    std::string reply = ask("?");
    if (reply != "T05") reply = ask("?");
    EXPECT_EQ(reply, "T05");
}

// A web page's request reaches a loopback port too, with packets in its body: the first byte
// that is no part of the protocol ends the connection, nothing in it is served, and the board
// runs on as after a detach. A debugger can connect again.
TEST_F(GdbServerTest, AnHttpRequestIsRefused)
{
    const int resumes = control_.resumes;
    const std::string got = exchange("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 26\r\n\r\n" +
                                     packet("M20000000,4:deadbeef") + packet("c"));
    EXPECT_EQ(got, "") << "nothing answered";
    EXPECT_FALSE(server_->connected());
    EXPECT_EQ(control_.resumes, resumes + 1) << "the board runs on, and only once";
    std::uint32_t word = 0;
    ASSERT_TRUE(target_.read(0x20000000, 4, word));
    EXPECT_NE(word, 0xEFBEADDEu) << "the request's write did not happen";

    ::close(fd_);
    SetUp();
    EXPECT_EQ(ask("?"), "T05");
}

}  // namespace
