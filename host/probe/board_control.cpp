#include "board_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control_token.h"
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

BoardControl::BoardControl(const Image &image, uint16_t port, std::string token_file,
                           std::chrono::milliseconds timeout)
    : port_(port), token_file_(token_file.empty() ? scenario::default_control_token_file(port) : std::move(token_file)),
      timeout_(timeout)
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
    // The connection takes lines: one holding a line end would be two.
    if (const std::size_t bad = line.find_first_of(std::string_view("\n\r\0", 3)); bad != std::string::npos) {
        throw ProbeError(Failure::usage, "a control line is one line: '" + scenario::excerpt(line) + "' holds " +
                                             (line[bad] == '\0' ? "a NUL byte" : "a line end"));
    }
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
    std::string token;
    std::string error;
    if (!scenario::read_control_token(token_file_, token, error)) {
        throw ProbeError(Failure::refused, "no token for " + where + ": " + error +
                                               " (fluidiser-sim prints the file as 'control: token in FILE'; "
                                               "another file: --board-token-file)");
    }
    const std::string request = "token " + token + "\n" + line + "\n";
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw ProbeError(Failure::closed, where + " closed before taking '" + line + "'");
    }
    std::string received;
    const auto next_reply = [&](const std::string &what) {
        while (received.find('\n') == std::string::npos) {
            pollfd p{s.fd, POLLIN, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
                throw ProbeError(Failure::timeout, where + " did not answer " + what + " within " +
                                                       std::to_string(timeout_.count()) + " ms");
            }
            char buffer[512];
            const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                throw ProbeError(Failure::closed, where + " closed without answering " + what);
            }
            received.append(buffer, static_cast<std::size_t>(n));
            if (received.size() > max_reply && received.find('\n') == std::string::npos) {
                throw malformed(line, received);
            }
        }
        std::string reply = received.substr(0, received.find('\n'));
        received.erase(0, reply.size() + 1);
        return reply;
    };
    if (const std::string admitted = next_reply("the token from " + token_file_); admitted != "ok") {
        throw ProbeError(Failure::refused, where + " refused the token from " + token_file_ + ": " +
                                               peer_text(admitted.starts_with("error: ") ? admitted.substr(7) : admitted, 400));
    }
    std::string reply = next_reply("'" + line + "'");
    if (reply.starts_with("error: ")) {
        throw ProbeError(Failure::usage, "the board refused '" + line + "': " + peer_text(reply.substr(7), 400));
    }
    return reply;
}

}  // namespace probe
