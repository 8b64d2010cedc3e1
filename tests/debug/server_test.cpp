// The remote_bitbang server on a real loopback socket: answers, malformed bytes, dropped
// connections, and the bytes acted on per poll.
#include "fake_target.h"
#include "jtag_driver.h"
#include "remote_bitbang_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using debug_test::bits_of;
using debug_test::JtagStream;

// The probe's side of the connection, in the same thread as the server. The server advances when
// the test polls it, so a blocking wait here without polling would stall both. The constructor's
// connect can still succeed, because the kernel completes the handshake for a listening socket
// before it is accepted.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~Client() { close(); }
    void send_bytes(const std::string &bytes) {
        // With MSG_NOSIGNAL a connection closed by the server shows up as a failed expectation,
        // not as a SIGPIPE that ends the test program.
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Waits (while the server is polled) for `count` answer bytes, or for the end of the stream.
    std::string receive(debug::RemoteBitbangServer &server, std::size_t count, bool *closed = nullptr) {
        std::string answers;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
            // Serves the server first, then waits at most 1 ms for an answer, so neither side
            // holds up the other.
            server.poll(4096);
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 1) <= 0) continue;
            char buffer[256];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            answers.append(buffer, static_cast<std::size_t>(n));
        }
        return answers;
    }
    // Resetting fd_ makes a second call harmless: a test may close early and the destructor closes
    // again.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Resets the TAP and scans 32 data bits without loading an instruction, since a JTAG reset already
// selects IDCODE. It starts from a reset, so it works whatever state an earlier connection left.
std::string idcode_scan() {
    JtagStream s;
    s.reset_to_idle();
    s.scan_dr(0, 32);
    return s.bytes;
}

// The member order matters: jtag refers to fake and server to jtag, so they are built in this
// order and destroyed in reverse. Port 0 lets the system choose, and the tests ask server.port()
// for the result.
class ServerTest : public ::testing::Test {
protected:
    debug_test::FakeTarget fake;
    debug::JtagTarget jtag{fake};
    debug::RemoteBitbangServer server{jtag, 0};

    // A connection that reads the IDCODE: the server is answering properly.
    void expect_idcode() {
        Client client(server.port());
        client.send_bytes(idcode_scan());
        EXPECT_EQ(bits_of(client.receive(server, 32)), debug::JtagTap::idcode);
    }
};

TEST_F(ServerTest, AnswersReadsWithTheTdoLevel) {
    EXPECT_NE(server.port(), 0);
    expect_idcode();
    Client client(server.port());
    client.send_bytes("B");
    // This request brings no answer to wait for, so the loop polls until the LED changes, at most
    // 1000 times.
    for (int i = 0; i < 1000 && !server.led(); ++i) {
        server.wait(1);
        server.poll(16);
    }
    EXPECT_TRUE(server.led());
}

TEST_F(ServerTest, AMalformedByteDropsTheConnectionAndTheNextOneIsServed) {
    {
        Client client(server.port());
        // The newline is the malformed byte, 0x0a. Asking for one answer keeps receive() polling
        // until the connection closes.
        client.send_bytes("0404\n0404");
        bool closed = false;
        client.receive(server, 1, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(server.last_close_reason(), "malformed byte 0x0a");
    }
    expect_idcode();
    EXPECT_EQ(server.connections_dropped(), 1u);
}

TEST_F(ServerTest, AConnectionDroppedMidScanLeavesTheServerReadyForTheNext) {
    {
        Client client(server.port());
        const std::string bytes = idcode_scan();
        // Half the stream leaves the TAP in the middle of a scan when the client goes away.
        client.send_bytes(bytes.substr(0, bytes.size() / 2));
        client.receive(server, 10);
        client.close();
    }
    for (int i = 0; i < 100 && server.connected(); ++i) server.poll(4096);
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(server.last_close_reason(), "closed by the probe");
    expect_idcode();
}

TEST_F(ServerTest, QuitClosesTheConnection) {
    Client client(server.port());
    client.send_bytes("Q");
    bool closed = false;
    client.receive(server, 1, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.last_close_reason(), "quit");
}

TEST_F(ServerTest, EachPollActsOnAtMostTheBytesItIsGiven) {
    Client client(server.port());
    client.send_bytes(std::string(100, '0'));
    std::size_t done = 0;
    // 100 bytes at ten per poll need at least ten polls. Polls that find nothing yet add 0, hence
    // the wider limit.
    for (int i = 0; i < 1000 && done < 100; ++i) {
        const std::size_t n = server.poll(10);
        EXPECT_LE(n, 10u);
        done += n;
    }
    EXPECT_EQ(done, 100u);
}

TEST_F(ServerTest, APortInUseIsReported) {
    // The fixture's server still holds the port, so a second one cannot bind it.
    EXPECT_THROW(debug::RemoteBitbangServer(jtag, server.port()), std::system_error);
}

}  // namespace
