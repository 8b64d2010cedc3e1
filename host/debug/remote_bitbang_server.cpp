#include "remote_bitbang_server.h"

#include "loopback_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace debug {
namespace {

// Answers are held back while the probe does not read them; past this the input waits.
constexpr std::size_t output_limit = 64 * 1024;

void make_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

RemoteBitbangServer::RemoteBitbangServer(JtagTarget &target, std::uint16_t port)
    : target_(target) {
    const net::LoopbackListener listener = net::listen_on_loopback(port, 1, "remote_bitbang");
    listener_ = listener.fd;
    port_ = listener.port;
    make_non_blocking(listener_);
}

RemoteBitbangServer::~RemoteBitbangServer() {
    if (client_ >= 0) close(client_);
    close(listener_);
}

void RemoteBitbangServer::wait(int timeout_ms) const {
    pollfd fd{};
    fd.fd = client_ >= 0 ? client_ : listener_;
    fd.events = POLLIN;
    if (client_ >= 0 && !output_.empty()) fd.events |= POLLOUT;
    if (client_ >= 0 && input_used_ > 0) return;  // there is work already
    ::poll(&fd, 1, timeout_ms);
}

void RemoteBitbangServer::accept_client() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    client_ = fd;
    input_used_ = 0;
    output_.clear();
}

void RemoteBitbangServer::close_client(std::string reason) {
    if (client_ < 0) return;
    close(client_);
    client_ = -1;
    input_used_ = 0;
    output_.clear();
    last_close_reason_ = std::move(reason);
    ++dropped_;
}

bool RemoteBitbangServer::receive(std::size_t max_bytes) {
    if (input_used_ >= max_bytes) return true;
    if (input_.size() < max_bytes) input_.resize(max_bytes);
    const ssize_t n = recv(client_, input_.data() + input_used_, max_bytes - input_used_, 0);
    if (n > 0) {
        input_used_ += static_cast<std::size_t>(n);
        return true;
    }
    if (n == 0) {
        close_client("closed by the probe");
        return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    close_client(std::string("receive failed: ") + std::strerror(errno));
    return false;
}

// false: the connection is closed.
bool RemoteBitbangServer::act(char byte) {
    if (byte >= '0' && byte <= '7') {
        const int bits = byte - '0';
        target_.set_pins((bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0);
        return true;
    }
    if (byte >= 'r' && byte <= 'u') {
        const int bits = byte - 'r';
        target_.set_reset((bits & 2) != 0, (bits & 1) != 0);
        return true;
    }
    switch (byte) {
    case 'R': output_.push_back(target_.tdo() ? '1' : '0'); return true;
    case 'B': led_ = true; return true;
    case 'b': led_ = false; return true;
    case 'Q': close_client("quit"); return false;
    default: {
        char reason[40];
        std::snprintf(reason, sizeof reason, "malformed byte 0x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(byte)));
        close_client(reason);
        return false;
    }
    }
}

bool RemoteBitbangServer::flush() {
    while (!output_.empty()) {
        const ssize_t n = send(client_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            output_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        close_client("send failed");
        return false;
    }
    return true;
}

std::size_t RemoteBitbangServer::poll(std::size_t max_bytes) {
    if (client_ < 0) accept_client();
    if (client_ < 0 || max_bytes == 0) return 0;
    if (!flush()) return 0;
    if (output_.size() >= output_limit) return 0;
    if (!receive(max_bytes)) return 0;
    std::size_t done = 0;
    while (done < input_used_) {
        if (!act(input_[done])) return done + 1;
        ++done;
    }
    input_used_ = 0;
    flush();
    return done;
}

}  // namespace debug
