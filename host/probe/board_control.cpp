#include "board_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "errors.h"
#include "peer_text.h"
#include "record_view.h"
#include "scenario.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;
// The board's replies are a line of its own making: a longer one is not its reply.
constexpr std::size_t max_reply = 4096;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Closes the socket however the exchange ends.
struct Socket {
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

BoardControl::BoardControl(const Image &image, uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout)
{
    for (const InputRow &row : input_rows(image)) {
        names_.push_back(row.name);
    }
}

std::vector<std::string> BoardControl::names() const { return names_; }

void BoardControl::set(const std::string &name, bool high)
{
    send("input " + name + (high ? " high" : " low"));
}

void BoardControl::send(const std::string &line)
{
    if (const std::string reply = exchange(line); reply != "ok") {
        throw malformed(line, reply);
    }
}

std::uint32_t BoardControl::send_at(std::uint32_t cycles, const std::string &line)
{
    const std::string timed = "at " + std::to_string(cycles) + " " + line;
    const std::string reply = exchange(timed);
    if (reply == "ok") {
        return 0;
    }
    constexpr std::string_view late = "ok late ";
    std::uint32_t lateness = 0;
    std::string error;
    if (!reply.starts_with(late) ||
        !scenario::parse_number(std::string_view(reply).substr(late.size()), 0xFFFF'FFFFu, lateness, error)) {
        throw malformed(timed, reply);
    }
    return lateness;
}

std::string BoardControl::where() const
{
    return "the board's control connection at 127.0.0.1:" + std::to_string(port_);
}

ProbeError BoardControl::malformed(const std::string &line, const std::string &reply) const
{
    return ProbeError(Failure::malformed, where() + " answered '" + line + "' with '" + scenario::excerpt(reply) + "'");
}

std::string BoardControl::exchange(const std::string &line)
{
    const std::string where = this->where();
    const auto deadline = Clock::now() + timeout_;
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        throw ProbeError(Failure::refused, "nothing listens at 127.0.0.1:" + std::to_string(port_) +
                                               ": is fluidiser-sim running with --control " +
                                               std::to_string(port_) + "?");
    }
    const std::string request = line + "\n";
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw ProbeError(Failure::closed, where + " closed before taking '" + line + "'");
    }
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
            throw ProbeError(Failure::timeout, where + " did not answer '" + line + "' within " +
                                                   std::to_string(timeout_.count()) + " ms");
        }
        char buffer[512];
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            throw ProbeError(Failure::closed, where + " closed without answering '" + line + "'");
        }
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > max_reply && reply.find('\n') == std::string::npos) {
            throw malformed(line, reply);
        }
    }
    reply.erase(reply.find('\n'));
    if (reply.starts_with("error: ")) {
        throw ProbeError(Failure::usage, "the board refused '" + line + "': " + peer_text(reply.substr(7), 400));
    }
    return reply;
}

}  // namespace probe
