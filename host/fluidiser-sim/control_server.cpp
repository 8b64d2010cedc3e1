#include "control_server.h"

#include "loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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

// False when the client cannot take the reply: it has gone, or leaves its replies unread until
// the kernel's buffer is full. Either way it is dropped.
bool send_line(int fd, const std::string &text)
{
    const std::string line = text + "\n";
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(line.size());
}

// Reads what the client sent unread before closing: a close with bytes unread resets the
// connection, and the reset may cost the client the reply just sent.
void close_draining(int fd)
{
    char buffer[4096];
    for (int i = 0; i < 16 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A keyword as the scenario's are: in any case.
bool same_word(std::string_view word, std::string_view keyword)
{
    return word.size() == keyword.size() &&
           std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// In a time that does not tell how much of a guess was right.
bool same_token(std::string_view given, std::string_view token)
{
    if (given.size() != token.size()) {
        return false;
    }
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        differ |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return differ == 0;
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
    // The connection has no file of its own that an include could be taken relative to, nor
    // would its lines be one line's reply.
    const std::string_view word = line.substr(first, line.find_first_of(" \t", first) - first);
    if (same_word(word, "include")) {
        error = "a control line cannot include a file: send the file's lines one by one";
        return false;
    }
    const FileReader no_includes = [](const std::string &, std::string &, std::string &message) {
        message = "cannot include a file on the control connection";
        return false;
    };
    const char *sets_what = "a control line sets the board: input, current, probe, eeprom, eeprom-fail or reset";
    // Said before the parser's errors, which would judge an expect as a scenario's line.
    const std::string verb = machine::lower(line.substr(first, line.find_first_of(" \t#", first) - first));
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

bool looks_like_http(std::string_view line)
{
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    // A request line: METHOD TARGET HTTP/1.1.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && space > 0 &&
        std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(space), upper)) {
        const std::size_t last = line.rfind(' ');
        if (last > space && line.substr(last + 1).starts_with("HTTP/")) {
            return true;
        }
    }
    // A header: Name: value. No scenario line has a colon in its first word.
    const std::size_t colon = line.find(':');
    return colon != std::string_view::npos && colon > 0 && letter(line[0]) &&
           std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), name_char);
}

bool parse_control_line(std::string_view line, ControlLine &parsed, std::string &error)
{
    parsed = ControlLine{};
    // The connection's lines end in LF, or CR LF; the parser would take either byte for a file's
    // fault.
    if (const std::size_t bad = line.find_first_of(std::string_view("\0\r", 2)); bad != std::string_view::npos) {
        error = std::string(line[bad] == '\0' ? "a NUL byte" : "a CR byte") + " at column " +
                std::to_string(bad + 1) + ": a control line is text, one line ended by LF or CR LF";
        return false;
    }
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
    using Clock = std::chrono::steady_clock;
    struct Client {
        int fd = -1;
        std::string received;
        bool waiting = false;      // its line is queued for the run; the next waits for its reply
        bool admitted = false;     // its token line taken
        bool input_ended = false;  // it sent its end of input: it holds no slot
        bool eof_read = false;     // and everything before that end has been read
        uint64_t ended = 0;        // the order its input ended in
        Clock::time_point deadline;  // for its token line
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

    ControlOptions options;
    int listener = -1;
    int wake[2] = {-1, -1};
    uint16_t port = 0;

    std::mutex mutex;  // guards pending, replies and stop
    std::deque<Pending> pending;
    std::vector<Reply> replies;
    bool stop = false;

    std::map<uint64_t, Client> clients;  // the server thread's own
    uint64_t next_client = 1;
    uint64_t next_ended = 1;
    std::thread thread;

    std::vector<Queued> queued;  // the run's own, in order of arrival

    void wake_up() const
    {
        const char byte = 1;
        (void)::write(wake[1], &byte, 1);
    }
    void log(const std::string &message) const
    {
        if (options.log) {
            options.log(message);
        }
    }
    void serve();
    void read_from(uint64_t id, Client &client, short revents, std::vector<uint64_t> &to_close);
    void take_lines(uint64_t id, Client &client, std::vector<uint64_t> &to_close);
    bool admit(uint64_t id, Client &client, std::string_view line, std::vector<uint64_t> &to_close);
    void refuse(uint64_t id, Client &client, const std::string &reply, std::vector<uint64_t> &to_close);
    bool accept_client();  // false when none was waiting
    void drop(uint64_t id);
    void apply_due(uint32_t count, const std::function<void(const Command &)> &apply);
    std::string take(ControlLine &line, std::optional<uint32_t> count,
                     const std::function<void(const Command &)> &apply);
};

void ControlServer::State::refuse(uint64_t id, Client &client, const std::string &reply,
                                  std::vector<uint64_t> &to_close)
{
    (void)send_line(client.fd, "error: " + reply + "; the connection closes");
    to_close.push_back(id);
}

// The client's first line: its token, or its connection ends.
bool ControlServer::State::admit(uint64_t id, Client &client, std::string_view line, std::vector<uint64_t> &to_close)
{
    const std::string_view words = trimmed(line);
    const std::size_t blank = std::min(words.find_first_of(" \t"), words.size());
    const std::string_view keyword = words.substr(0, blank);
    if (!same_word(keyword, "token")) {
        log("refused a client whose first line was not its token ('" + excerpt(line) + "')");
        refuse(id, client,
               "the first line is 'token TOKEN', with the token from the file that fluidiser-sim's "
               "'control: token in FILE' line names",
               to_close);
        return false;
    }
    if (!same_token(trimmed(words.substr(blank)), options.token)) {
        log("refused a client with a wrong token");
        refuse(id, client, "wrong token (is it from an earlier run's file?)", to_close);
        return false;
    }
    client.admitted = true;
    if (!send_line(client.fd, "ok")) {
        to_close.push_back(id);
        return false;
    }
    return true;
}

void ControlServer::State::take_lines(uint64_t id, Client &client, std::vector<uint64_t> &to_close)
{
    while (!client.waiting) {
        std::size_t end = client.received.find('\n');
        if (end == std::string::npos && client.received.size() <= max_control_line) {
            if (!client.eof_read || client.received.empty()) {
                return;
            }
            end = client.received.size();  // the last line, ended by the client's end of input
        }
        if (end > max_control_line) {
            refuse(id, client, "a line longer than " + std::to_string(max_control_line) + " bytes", to_close);
            return;
        }
        std::string line = client.received.substr(0, end);
        client.received.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (looks_like_http(line)) {
            log("refused a client that spoke HTTP ('" + excerpt(line) + "'), as a web page's request does");
            refuse(id, client, "this is fluidiser-sim's control connection, not a web server: HTTP is refused", to_close);
            return;
        }
        if (!client.admitted) {
            if (!admit(id, client, line, to_close)) {
                return;
            }
            continue;
        }
        ControlLine parsed;
        std::string error;
        bool sent = true;
        if (!parse_control_line(line, parsed, error)) {
            sent = send_line(client.fd, "error: " + error);
        } else if (parsed.commands.empty()) {
            sent = send_line(client.fd, "ok");
        } else {
            client.waiting = true;
            std::lock_guard lock(mutex);
            pending.push_back(Pending{id, std::move(parsed)});
        }
        if (!sent) {
            to_close.push_back(id);
            return;
        }
    }
}

// What the client sent since, up to the backlog; its end of input; or its going.
void ControlServer::State::read_from(uint64_t id, Client &client, short revents, std::vector<uint64_t> &to_close)
{
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        to_close.push_back(id);  // reset: a client that has gone, not one that is done sending
        return;
    }
    if ((revents & POLLIN) != 0) {
        char buffer[max_control_backlog];
        const std::size_t room = max_control_backlog - std::min(client.received.size(), max_control_backlog);
        const ssize_t n = ::recv(client.fd, buffer, room, MSG_DONTWAIT);
        if (n > 0) {
            client.received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            client.input_ended = true;
            client.eof_read = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            to_close.push_back(id);
            return;
        }
    }
    if ((revents & POLLRDHUP) != 0) {
        client.input_ended = true;
    }
    if (client.input_ended && client.ended == 0) {
        client.ended = next_ended++;
    }
    take_lines(id, client, to_close);
}

bool ControlServer::State::accept_client()
{
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const auto live = static_cast<std::size_t>(
        std::count_if(clients.begin(), clients.end(), [](const auto &c) { return !c.second.input_ended; }));
    if (live >= max_control_clients) {
        (void)send_line(fd, "error: " + std::to_string(max_control_clients) + " control connections already");
        close_draining(fd);
        return true;
    }
    Client &client = clients[next_client++];
    client.fd = fd;
    client.deadline = Clock::now() + options.token_wait;
    return true;
}

// Its connection closed and what it sent that the run has not taken yet dropped.
void ControlServer::State::drop(uint64_t id)
{
    const auto it = clients.find(id);
    if (it == clients.end()) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        std::erase_if(pending, [id](const Pending &p) { return p.client == id; });
    }
    close_draining(it->second.fd);
    clients.erase(it);
}

void ControlServer::State::serve()
{
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        std::vector<uint64_t> ids;
        auto wait = std::chrono::milliseconds::max();
        const auto now = Clock::now();
        for (const auto &[id, client] : clients) {
            short events = 0;
            if (!client.eof_read && client.received.size() < max_control_backlog) {
                events |= POLLIN;
            }
            if (!client.input_ended) {
                events |= POLLRDHUP;
            }
            fds.push_back({client.fd, events, 0});
            ids.push_back(id);
            if (!client.admitted) {
                wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                               std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now)));
            }
        }
        const int timeout = wait == std::chrono::milliseconds::max()
                                ? -1
                                : static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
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
                    it->second.waiting = false;
                    if (!send_line(it->second.fd, reply.text)) {
                        to_close.push_back(reply.client);  // gone: its lines after this one with it
                        continue;
                    }
                    take_lines(reply.client, it->second, to_close);
                }
            }
            if (stopping) {
                return;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            const auto it = clients.find(ids[i - 2]);
            if (fds[i].revents != 0 && it != clients.end() &&
                std::find(to_close.begin(), to_close.end(), it->first) == to_close.end()) {
                read_from(it->first, it->second, fds[i].revents, to_close);
            }
        }
        const auto later = Clock::now();
        std::vector<std::pair<uint64_t, uint64_t>> ended;  // (order, client)
        for (auto &[id, client] : clients) {
            if (std::find(to_close.begin(), to_close.end(), id) != to_close.end()) {
                continue;
            }
            if (!client.admitted && later >= client.deadline) {
                log("refused a client that sent no token within " + std::to_string(options.token_wait.count()) + " ms");
                refuse(id, client, "no token within " + std::to_string(options.token_wait.count()) + " ms", to_close);
            } else if (client.eof_read && !client.waiting && client.received.empty()) {
                to_close.push_back(id);  // all it sent is answered
            } else if (client.input_ended) {
                ended.emplace_back(client.ended, id);
            }
        }
        // Ended clients may be gone without a word: the longest ended make room for the rest.
        std::sort(ended.begin(), ended.end());
        for (std::size_t i = 0; i + max_ended_control_clients < ended.size(); ++i) {
            to_close.push_back(ended[i].second);
        }
        for (const uint64_t id : to_close) {
            drop(id);
        }
        // Every connection waiting, up to a bound: a burst of them (the listener's backlog full)
        // would otherwise wait for the kernel's retry, a second later.
        for (int i = 0; (fds[0].revents & POLLIN) != 0 && i < 64 && accept_client(); ++i) {
        }
    }
}

ControlServer::ControlServer(uint16_t port, ControlOptions options) : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.options = std::move(options);
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("control: pipe");
    }
    const net::LoopbackListener listener = net::listen_on_loopback(port, 16, "control");
    s.listener = listener.fd;
    ::fcntl(s.listener, F_SETFL, ::fcntl(s.listener, F_GETFL) | O_NONBLOCK);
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
    // After the join no other thread touches the state, so the rest needs no lock. Lines still
    // queued get an error in place of their "ok".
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
