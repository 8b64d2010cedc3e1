#include "tcl_rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "errors.h"
#include "peer_text.h"

namespace probe {
namespace {

constexpr char terminator = '\x1a';
// The command's outcome travels in the reply itself: OpenOCD sends an error's message exactly
// like a result.
constexpr std::string_view ok_mark = "probe-ok ";
constexpr std::string_view error_mark = "probe-error ";
// read_memory keeps its reply in one Tcl list; long reads go in pieces, each small enough to come
// within the default timeout over a slow adapter (the emulated board's remote_bitbang reads about
// a kilobyte a second).
constexpr std::size_t max_elements_per_read = 256;
// The largest reply the tool asks for is such a read, under 3 KB ("0x12345678 " a word): a
// longer one is not a reply to it, and is not kept.
constexpr std::size_t max_reply = 64 * 1024;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int connect_one(const addrinfo &ai, Clock::time_point deadline, int &error)
{
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n == 0) {
            error = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            error = so_error;
            ::close(fd);
            return -1;
        }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool parse_element(std::string_view word, uint64_t max, uint32_t &value)
{
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    if (word.empty() || word.size() > 16) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : word) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > max) {
            return false;
        }
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// A GDB server acknowledges ('+', '-') or sends a packet ('$...#xx'); a reply to the tool's
// commands starts otherwise.
bool gdb_reply(std::string_view reply)
{
    return !reply.empty() && (reply[0] == '+' || reply[0] == '-' || reply[0] == '$');
}

// An address to print: an IPv6 host in brackets, so that its port stands apart.
std::string host_and_port(const std::string &host, uint16_t port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

void check_width(unsigned width)
{
    if (width != 8 && width != 16 && width != 32) {
        throw ProbeError(Failure::usage, "memory access width must be 8, 16 or 32 bits");
    }
}

}  // namespace

TclRpc::TclRpc(const std::string &host_text, uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout)
{
    // "[::1]" as well as "::1", as a URL writes it.
    std::string host = host_text;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    where_ = host_and_port(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        throw ProbeError(Failure::refused,
                         "cannot resolve OpenOCD's host '" + peer_text(host) + "': " + ::gai_strerror(rc));
    }
    const auto deadline = Clock::now() + timeout_;
    int error = 0;
    for (addrinfo *ai = list; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
        fd_ = connect_one(*ai, deadline, error);
    }
    ::freeaddrinfo(list);
    if (fd_ >= 0) {
        return;
    }
    if (error == ETIMEDOUT) {
        throw ProbeError(Failure::timeout, "no answer from OpenOCD at " + where_ + " within " +
                                               std::to_string(timeout_.count()) + " ms");
    }
    if (error == ECONNREFUSED) {
        throw ProbeError(Failure::refused, "nothing listens at " + where_ +
                                               ": is OpenOCD running, with its Tcl port there?");
    }
    throw ProbeError(Failure::refused,
                     "cannot connect to OpenOCD at " + where_ + ": " + std::strerror(error));
}

TclRpc::~TclRpc()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string TclRpc::exchange(const std::string &request)
{
    try {
        return exchange_once(request);
    } catch (const ProbeError &) {
        // A late, cut, overlong or foreign reply leaves the stream out of step: the rest would be
        // taken for the next command's reply. The connection is done with.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        throw;
    }
}

std::string TclRpc::exchange_once(const std::string &request)
{
    if (fd_ < 0) {
        throw ProbeError(Failure::closed, "the connection to OpenOCD at " + where_ + " was lost earlier");
    }
    const auto deadline = Clock::now() + timeout_;
    std::string out = request + terminator;
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) == 0) {
                throw ProbeError(Failure::timeout, "OpenOCD at " + where_ + " takes no command");
            }
            continue;
        }
        throw ProbeError(Failure::closed, "OpenOCD at " + where_ + " closed the connection");
    }
    std::string reply = std::move(pending_);
    pending_.clear();
    for (;;) {
        if (gdb_reply(reply)) {
            throw ProbeError(Failure::malformed,
                             "OpenOCD at " + where_ + " answered '" + peer_text(reply) +
                                 "' as a GDB server does: that is a GDB port, not the Tcl RPC port "
                                 "(6666 by default); OpenOCD halts the core for a GDB client, so it may "
                                 "be halted now: 'resume' on OpenOCD's Tcl or telnet port runs it again");
        }
        const std::size_t end = reply.find(terminator);
        if (end > max_reply && reply.size() > max_reply) {
            throw ProbeError(Failure::malformed, "OpenOCD at " + where_ + " sent more than " +
                                                     std::to_string(max_reply) +
                                                     " bytes without ending its reply (0x1a): '" +
                                                     peer_text(reply) + "'");
        }
        if (end != std::string::npos) {
            pending_ = reply.substr(end + 1);
            reply.resize(end);
            return reply;
        }
        // The deadline holds for the whole reply, however steadily its bytes come.
        if (Clock::now() >= deadline) {
            throw ProbeError(Failure::timeout,
                             "OpenOCD at " + where_ + " sent no " + (reply.empty() ? "" : "complete ") +
                                 "reply within " + std::to_string(timeout_.count()) + " ms");
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            throw ProbeError(Failure::closed, reply.empty()
                                                  ? "OpenOCD at " + where_ + " closed the connection"
                                                  : "OpenOCD at " + where_ +
                                                        " closed the connection mid-reply");
        }
    }
}

std::string TclRpc::eval(std::string_view command)
{
    std::string wrapped = "if {[catch {";
    wrapped += command;
    wrapped += "} _fluidiser_probe_r]} {set _fluidiser_probe_r \"";
    wrapped += error_mark;
    wrapped += "$_fluidiser_probe_r\"} else {set _fluidiser_probe_r \"";
    wrapped += ok_mark;
    wrapped += "$_fluidiser_probe_r\"}";
    const std::string reply = exchange(wrapped);
    if (reply.starts_with(ok_mark)) {
        return reply.substr(ok_mark.size());
    }
    if (reply.starts_with(error_mark)) {
        std::string message = reply.substr(error_mark.size());
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        throw ProbeError(Failure::target_error,
                         "OpenOCD refused '" + std::string(command) + "': " + peer_text(message, 400));
    }
    throw ProbeError(Failure::malformed, "OpenOCD at " + where_ + " sent a malformed reply to '" +
                                             std::string(command) + "': '" + peer_text(reply) + "'");
}

std::vector<uint32_t> TclRpc::read_memory(uint32_t address, unsigned width, std::size_t count)
{
    check_width(width);
    const uint64_t max = width == 32 ? 0xFFFF'FFFFu : (uint64_t{1} << width) - 1;
    const uint32_t step = width / 8;
    std::vector<uint32_t> values;
    values.reserve(count);
    while (values.size() < count) {
        const std::size_t n = std::min(count - values.size(), max_elements_per_read);
        const uint32_t at = address + static_cast<uint32_t>(values.size()) * step;
        const std::string command =
            "read_memory " + hex(at) + " " + std::to_string(width) + " " + std::to_string(n);
        const std::string reply = eval(command);
        std::istringstream words(reply);
        std::string word;
        std::size_t got = 0;
        while (words >> word) {
            uint32_t value = 0;
            if (got == n || !parse_element(word, max, value)) {
                throw ProbeError(Failure::malformed, "OpenOCD at " + where_ + " answered '" +
                                                         command + "' with '" + peer_text(reply) + "'");
            }
            values.push_back(value);
            ++got;
        }
        if (got != n) {
            throw ProbeError(Failure::malformed, "OpenOCD at " + where_ + " returned " +
                                                     std::to_string(got) + " of " +
                                                     std::to_string(n) + " values for '" + command +
                                                     "'");
        }
    }
    return values;
}

void TclRpc::write_memory(uint32_t address, unsigned width, const std::vector<uint32_t> &values)
{
    check_width(width);
    std::string command = "write_memory " + hex(address) + " " + std::to_string(width) + " {";
    for (std::size_t i = 0; i < values.size(); ++i) {
        command += (i == 0 ? "" : " ") + hex(values[i]);
    }
    command += "}";
    const std::string reply = eval(command);
    if (!reply.empty()) {
        throw ProbeError(Failure::malformed, "OpenOCD at " + where_ + " answered '" + command +
                                                 "' with '" + peer_text(reply) + "'");
    }
}

}  // namespace probe
