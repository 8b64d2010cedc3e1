#include "control_server.h"

#include "loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace scenario {
namespace {

bool sets_the_board(CommandKind kind)
{
    switch (kind) {
    case CommandKind::input:
    case CommandKind::current:
    case CommandKind::probe:
    case CommandKind::eeprom:
    case CommandKind::eeprom_fail:
    case CommandKind::reset:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void send_line(int fd, const std::string &text)
{
    const std::string line = text + "\n";
    // A client that has gone loses its reply; nothing else depends on it.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What a scenario line without its time would set.
bool parse_untimed(std::string_view line, std::vector<Command> &commands, std::string &error)
{
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') {
        return true;
    }
    if (line[first] == '@' || line[first] == '+') {
        error = "a control line is applied at once: it takes no time";
        return false;
    }
    const FileReader no_includes = [](const std::string &, std::string &, std::string &message) {
        message = "no include on the control connection";
        return false;
    };
    const char *sets_what = "a control line sets the board: input, current, probe, eeprom, eeprom-fail or reset";
    // Said before the parser's errors, which would judge an expect as a scenario's line.
    const std::string verb = lower(line.substr(first, line.find_first_of(" \t#", first) - first));
    if (verb == "expect" || verb == "wait" || verb == "end") {
        error = sets_what;
        return false;
    }
    ParseResult parsed = parse_scenario(line, "control", no_includes);
    if (!parsed.ok()) {
        error = parsed.errors.front().message;
        return false;
    }
    for (const Command &c : parsed.scenario.commands) {
        if (!sets_the_board(c.kind)) {
            error = sets_what;
            return false;
        }
    }
    commands = std::move(parsed.scenario.commands);
    return true;
}

// "at" (in any case, as the scenario's keywords) and a blank, or the line's end.
bool starts_timed(std::string_view text)
{
    return text.size() >= 2 && (text[0] == 'a' || text[0] == 'A') && (text[1] == 't' || text[1] == 'T') &&
           (text.size() == 2 || text[2] == ' ' || text[2] == '\t');
}

// Whether the counter has reached `at`: it is at most half its range past it.
bool reached(uint32_t count, uint32_t at) { return static_cast<uint32_t>(count - at) < 0x8000'0000u; }

}  // namespace

bool parse_control_line(std::string_view line, ControlLine &parsed, std::string &error)
{
    parsed = ControlLine{};
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || !starts_timed(line.substr(first))) {
        return parse_untimed(line, parsed.commands, error);
    }
    std::string_view rest = line.substr(first + 2);
    const std::size_t number_start = std::min(rest.find_first_not_of(" \t"), rest.size());
    rest.remove_prefix(number_start);
    const std::string_view number = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(number.size());
    if (number.empty() || number[0] == '#') {
        error = "at takes a DWT_CYCCNT value and a line: at 0x12345678 input estop_a6 high";
        return false;
    }
    std::string number_error;
    if (!parse_number(number, 0xFFFF'FFFFu, parsed.at, number_error)) {
        error = "at: " + number_error +
                (number_error.starts_with("bad number") ? " (a DWT_CYCCNT value, decimal or 0x hex)" : "");
        return false;
    }
    parsed.timed = true;
    if (!parse_untimed(rest, parsed.commands, error)) {
        return false;
    }
    if (parsed.commands.empty()) {
        error = "at " + std::string(number) + " has no line to apply";
        return false;
    }
    return true;
}

struct ControlServer::State {
    struct Client {
        int fd = -1;
        std::string received;
        bool waiting = false;  // its line is queued for the run; the next waits for its reply
    };
    struct Pending {
        uint64_t client = 0;
        ControlLine line;
    };
    struct Reply {
        uint64_t client = 0;
        std::string text;
    };
    struct Queued {
        uint32_t at = 0;
        std::vector<Command> commands;
    };

    int listener = -1;
    int wake[2] = {-1, -1};
    uint16_t port = 0;

    std::mutex mutex;  // guards pending, replies and stop
    std::deque<Pending> pending;
    std::vector<Reply> replies;
    bool stop = false;

    std::map<uint64_t, Client> clients;  // the server thread's own
    uint64_t next_client = 1;
    std::thread thread;

    std::vector<Queued> queued;  // the run's own, in order of arrival

    void wake_up() const
    {
        const char byte = 1;
        (void)::write(wake[1], &byte, 1);
    }
    void serve();
    void take_lines(uint64_t id, Client &client, std::vector<uint64_t> &to_close);
    void apply_due(uint32_t count, const std::function<void(const Command &)> &apply);
    std::string take(ControlLine &line, std::optional<uint32_t> count,
                     const std::function<void(const Command &)> &apply);
};

void ControlServer::State::take_lines(uint64_t id, Client &client, std::vector<uint64_t> &to_close)
{
    while (!client.waiting) {
        const std::size_t end = client.received.find('\n');
        if (end == std::string::npos || end > max_control_line) {
            if (client.received.size() > max_control_line) {
                send_line(client.fd, "error: a line longer than " + std::to_string(max_control_line) +
                                         " bytes; the connection closes");
                to_close.push_back(id);
            }
            return;
        }
        std::string line = client.received.substr(0, end);
        client.received.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ControlLine parsed;
        std::string error;
        if (!parse_control_line(line, parsed, error)) {
            send_line(client.fd, "error: " + error);
        } else if (parsed.commands.empty()) {
            send_line(client.fd, "ok");
        } else {
            client.waiting = true;
            std::lock_guard lock(mutex);
            pending.push_back(Pending{id, std::move(parsed)});
        }
    }
}

void ControlServer::State::serve()
{
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        std::vector<uint64_t> ids;
        for (const auto &[id, client] : clients) {
            if (!client.waiting) {
                fds.push_back({client.fd, POLLIN, 0});
                ids.push_back(id);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        std::vector<uint64_t> to_close;
        if ((fds[1].revents & POLLIN) != 0) {
            char drain[64];
            (void)::read(wake[0], drain, sizeof drain);
            std::vector<Reply> done;
            bool stopping = false;
            {
                std::lock_guard lock(mutex);
                done.swap(replies);
                stopping = stop;
            }
            for (const Reply &reply : done) {
                if (const auto it = clients.find(reply.client); it != clients.end()) {
                    send_line(it->second.fd, reply.text);
                    it->second.waiting = false;
                    take_lines(reply.client, it->second, to_close);
                }
            }
            if (stopping) {
                return;
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() >= max_control_clients) {
                send_line(fd, "error: " + std::to_string(max_control_clients) + " control connections already");
                ::close(fd);
            } else if (fd >= 0) {
                clients[next_client++].fd = fd;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const uint64_t id = ids[i - 2];
            Client &client = clients[id];
            char buffer[4096];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                to_close.push_back(id);
                continue;
            }
            client.received.append(buffer, static_cast<std::size_t>(n));
            take_lines(id, client, to_close);
        }
        for (const uint64_t id : to_close) {
            if (const auto it = clients.find(id); it != clients.end()) {
                ::close(it->second.fd);
                clients.erase(it);
            }
        }
    }
}

ControlServer::ControlServer(uint16_t port) : state_(std::make_unique<State>())
{
    State &s = *state_;
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("control: pipe");
    }
    const net::LoopbackListener listener = net::listen_on_loopback(port, 4, "control");
    s.listener = listener.fd;
    s.port = listener.port;
    s.thread = std::thread([&s] { s.serve(); });
}

ControlServer::~ControlServer()
{
    State &s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
    }
    s.wake_up();
    s.thread.join();
    for (const State::Pending &p : s.pending) {
        if (const auto it = s.clients.find(p.client); it != s.clients.end()) {
            send_line(it->second.fd, "error: the run has ended");
        }
    }
    for (const auto &[id, client] : s.clients) {
        ::close(client.fd);
    }
    ::close(s.listener);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
}

uint16_t ControlServer::port() const { return state_->port; }

// The due lines earliest first (the one whose moment the counter passed longest ago); the
// stable partition and sort keep ties in order of arrival.
void ControlServer::State::apply_due(uint32_t count, const std::function<void(const Command &)> &apply)
{
    const auto due = std::stable_partition(queued.begin(), queued.end(),
                                           [count](const Queued &q) { return !reached(count, q.at); });
    if (due == queued.end()) {
        return;
    }
    std::vector<Queued> ready(std::make_move_iterator(due), std::make_move_iterator(queued.end()));
    queued.erase(due, queued.end());
    std::stable_sort(ready.begin(), ready.end(), [count](const Queued &a, const Queued &b) {
        return static_cast<uint32_t>(count - a.at) > static_cast<uint32_t>(count - b.at);
    });
    for (const Queued &q : ready) {
        for (const Command &c : q.commands) {
            apply(c);
        }
    }
}

// A line the run takes, and its reply; count: the counter's value, none while it stands.
std::string ControlServer::State::take(ControlLine &line, std::optional<uint32_t> count,
                                       const std::function<void(const Command &)> &apply)
{
    if (line.timed && !count) {
        return "error: the cycle counter is not counting (DEMCR.TRCENA and DWT_CTRL.CYCCNTENA)";
    }
    if (line.timed && !reached(*count, line.at)) {
        if (queued.size() >= max_timed_lines) {
            return "error: " + std::to_string(max_timed_lines) + " timed lines are queued already";
        }
        queued.push_back(Queued{line.at, std::move(line.commands)});
        return "ok";
    }
    for (const Command &c : line.commands) {
        apply(c);
    }
    return line.timed ? "ok late " + std::to_string(static_cast<uint32_t>(*count - line.at)) : "ok";
}

std::optional<uint32_t> ControlServer::apply_pending(const std::function<void(const Command &)> &apply,
                                                     const CycleCounter &counter)
{
    State &s = *state_;
    std::deque<State::Pending> taken;
    {
        std::lock_guard lock(s.mutex);
        taken.swap(s.pending);
    }
    if (taken.empty() && s.queued.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::optional<uint32_t> count;
    if (counter && counter(value)) {
        count = value;
        // Before the lines that came during the step just run: these lines' moments fell in it.
        s.apply_due(value, apply);
    }
    std::vector<State::Reply> replies;
    for (State::Pending &p : taken) {
        replies.push_back(State::Reply{p.client, s.take(p.line, count, apply)});
    }
    if (!replies.empty()) {
        {
            std::lock_guard lock(s.mutex);
            for (State::Reply &r : replies) {
                s.replies.push_back(std::move(r));
            }
        }
        s.wake_up();
    }
    if (!count || s.queued.empty()) {
        return std::nullopt;
    }
    uint32_t next = 0xFFFF'FFFFu;
    for (const State::Queued &q : s.queued) {
        next = std::min(next, static_cast<uint32_t>(q.at - *count));
    }
    return next;
}

}  // namespace scenario
