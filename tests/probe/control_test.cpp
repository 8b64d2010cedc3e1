// fluidiser-sim's control connection and the probe's client of it, without a run: the lines it
// takes, its replies and their order, timed lines against a counter the test sets, and clients
// that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "board_control.h"
#include "control_server.h"
#include "control_token.h"
#include "errors.h"

namespace {

using namespace std::chrono_literals;

TEST(ControlLine, TakesWhatSetsTheBoardAndRefusesTheRest)
{
    using namespace std::string_view_literals;
    struct Case {
        std::string_view line;
        bool ok;
        std::size_t commands;
        const char *error;
        bool timed = false;
        uint32_t at = 0;
    };
    const Case cases[] = {
        {"input estop_a6 high", true, 1, ""},
        {"  input IN_PTO_FAULT_B6 low   # the PTO off", true, 1, ""},
        {"current hyd_pto 1234", true, 1, ""},
        {"probe test_blower_mode 1", true, 1, ""},
        {"eeprom-fail worn", true, 1, ""},
        {"reset", true, 1, ""},
        {"", true, 0, ""},
        {"   # only a comment", true, 0, ""},
        {"@1s input estop_a6 high", false, 0, "applied at once"},
        {" +200ms input estop_a6 high", false, 0, "applied at once"},
        {"expect state FSC_POWER_ON", false, 0, "sets the board"},
        {"wait state FSC_BLOWER_MODE timeout 1s", false, 0, "sets the board"},
        {"end", false, 0, "sets the board"},
        {"eeprom 0 1500", true, 1, ""},
        {"include other.scenario", false, 0, "a control line cannot include a file: send the file's lines one by one"},
        {"  INCLUDE other.scenario", false, 0, "cannot include a file"},
        {"input estop_a6\0 high"sv, false, 0, "a NUL byte at column 15: a control line is text"},
        {"\0"sv, false, 0, "a NUL byte at column 1"},
        {"input estop_a6 high\rreset", false, 0, "a CR byte at column 20"},
        {"input no_such_input high", false, 0, "unknown input 'no_such_input'"},
        {"current hyd_pto 5000", false, 0, "5000"},
        {"input estop_a6 \x01\xff", false, 0, "not UTF-8 text: byte \\xFF"},
        // The timed form: a 32-bit DWT_CYCCNT value, then any of the lines above.
        {"at 1000 input estop_a6 high", true, 1, "", true, 1000},
        {"  AT 0xFFFFFFFF\treset  # the counter's last value", true, 1, "", true, 0xFFFF'FFFFu},
        {"at 0 probe test_blower_mode 1", true, 1, "", true, 0},
        {"at 4294967296 reset", false, 0, "out of range"},
        {"at 0x100000000 reset", false, 0, "out of range"},
        {"at -1 reset", false, 0, "bad number '-1'"},
        {"at 1e3 reset", false, 0, "bad number '1e3'"},
        {"at 12\xff reset", false, 0, "bad number '12\\xFF'"},
        {"at reset", false, 0, "bad number 'reset'"},
        {"at", false, 0, "at takes a DWT_CYCCNT value and a line"},
        {"at # a comment", false, 0, "at takes a DWT_CYCCNT value and a line"},
        {"at 1000", false, 0, "no line to apply"},
        {"at 1000   # only a comment", false, 0, "no line to apply"},
        {"at 1000 at 2000 reset", false, 0, "unknown command 'at'"},
        {"at 1000 @1s reset", false, 0, "applied at once"},
        {"at 1000 expect state FSC_POWER_ON", false, 0, "sets the board"},
        {"at 1000 input no_such_input high", false, 0, "unknown input 'no_such_input'"},
        {"at 1000 include other.scenario", false, 0, "a control line cannot include a file"},
        {"attach 1000 reset", false, 0, "unknown command 'attach'"},
    };
    for (const Case &c : cases) {
        scenario::ControlLine parsed;
        std::string error;
        const std::string shown = scenario::excerpt(c.line);
        EXPECT_EQ(scenario::parse_control_line(c.line, parsed, error), c.ok) << shown << ": " << error;
        EXPECT_EQ(parsed.commands.size(), c.commands) << shown;
        EXPECT_NE(error.find(c.error), std::string::npos) << shown << ": " << error;
        if (c.ok) {
            EXPECT_EQ(parsed.timed, c.timed) << shown;
            EXPECT_EQ(parsed.at, c.at) << shown;
        }
    }
}

// What a browser or another HTTP client sends first, against what a control client sends.
TEST(ControlLine, HttpRequestAndHeaderLinesAreTold)
{
    const std::pair<const char *, bool> cases[] = {
        {"POST / HTTP/1.1", true},
        {"GET /events?x=1 HTTP/1.0", true},
        {"OPTIONS * HTTP/1.1", true},
        {"PRI * HTTP/2.0", true},
        {"Host: 127.0.0.1:4444", true},
        {"Content-Type: text/plain;charset=UTF-8", true},
        {"sec-fetch-mode:no-cors", true},
        {"input estop_a6 high", false},
        {"INPUT ESTOP_A6 HIGH", false},
        {"at 0x100 reset", false},
        {"token 0123456789abcdef0123456789abcdef", false},
        {"input estop_a6 high # note: HTTP/1.1", false},
        {"#: a comment", false},
        {"+200ms: input estop_a6 high", false},
        {":", false},
        {"", false},
    };
    for (const auto &[line, http] : cases) {
        EXPECT_EQ(scenario::looks_like_http(line), http) << line;
    }
}

// The run's side: lines applied every few milliseconds, as the run's steps would, with a cycle
// counter that stands unless the test sets it counting.
class FakeRun {
public:
    explicit FakeRun(scenario::ControlServer &server, std::chrono::microseconds step = 5ms)
        : thread_([this, &server, step] {
              while (!stop_) {
                  if (applying_) {
                      server.apply_pending(
                          [this](const scenario::Command &c) {
                              std::lock_guard lock(mutex_);
                              applied_.push_back(c.text);
                          },
                          [this](uint32_t &count) {
                              count = count_;
                              return counting_.load();
                          });
                  }
                  std::this_thread::sleep_for(step);
              }
          })
    {
    }
    ~FakeRun()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> applied()
    {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    std::atomic<bool> applying_{true};
    std::atomic<bool> counting_{false};
    std::atomic<uint32_t> count_{0};

private:
    std::mutex mutex_;
    std::vector<std::string> applied_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The servers' token: any 32 hex digits do.
const std::string token = "0123456789abcdef0123456789abcdef";

// The server's log lines, as fluidiser-sim prints them.
class Log {
public:
    std::function<void(const std::string &)> sink()
    {
        return [this](const std::string &line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string &line : lines_) {
            all += line + "\n";
        }
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

scenario::ControlOptions with_token(Log *log = nullptr, std::chrono::milliseconds token_wait = 10s)
{
    scenario::ControlOptions options;
    options.token = token;
    options.token_wait = token_wait;
    if (log != nullptr) {
        options.log = log->sink();
    }
    return options;
}

class Client {
public:
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~Client()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void send(const std::string &bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Its token line, answered "ok" when the server takes it.
    std::string admit()
    {
        send("token " + token + "\n");
        return reply();
    }
    // Done sending, still reading, as `nc -N` after its input.
    void end_input() { ::shutdown(fd_, SHUT_WR); }
    // Gone at once, its connection reset, as by a process that dies with replies unread.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }
    // Gone, closed as a program that exits closes it.
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }
    // The next reply line; "" when the connection closed or nothing came within the wait.
    std::string reply(std::chrono::milliseconds wait = 5s)
    {
        while (received_.find('\n') == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
                return "";
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return "";
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string line = received_.substr(0, received_.find('\n'));
        received_.erase(0, line.size() + 1);
        return line;
    }
    // The server closed the connection; a reset counts, since the server may close with bytes of
    // the client's unread.
    bool closed()
    {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 5000) != 1) {
            return false;
        }
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
    std::string received_;
};

// The run held by the test: applies what the server has taken, once it has taken a line.
bool apply_next(scenario::ControlServer &server, std::vector<std::string> &applied)
{
    const std::size_t before = applied.size();
    for (int i = 0; i < 5000 && applied.size() == before; ++i) {
        server.apply_pending([&](const scenario::Command &c) { applied.push_back(c.text); });
        if (applied.size() == before) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return applied.size() > before;
}

// Where the token is kept: a directory only its user can enter, or none.
TEST(ControlToken, IsKeptWhereOnlyTheUserCanReadIt)
{
    const std::string uid = std::to_string(::geteuid());
    const std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") != nullptr ? std::getenv("XDG_RUNTIME_DIR") : "";
    const std::string saved_tmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    const std::tuple<const char *, const char *, std::string> places[] = {
        {"/run/user/1000", nullptr, "/run/user/1000/fluidiser-sim/control-4444.token"},
        {nullptr, nullptr, "/tmp/fluidiser-sim-" + uid + "/control-4444.token"},
        {"run/user/1000", "/var/tmp", "/var/tmp/fluidiser-sim-" + uid + "/control-4444.token"},  // not absolute
        {"", "tmp", "/tmp/fluidiser-sim-" + uid + "/control-4444.token"},
    };
    for (const auto &[runtime, tmp, path] : places) {
        runtime != nullptr ? ::setenv("XDG_RUNTIME_DIR", runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        tmp != nullptr ? ::setenv("TMPDIR", tmp, 1) : ::unsetenv("TMPDIR");
        EXPECT_EQ(scenario::default_control_token_file(4444), path);
    }
    saved_runtime.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    saved_tmp.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", saved_tmp.c_str(), 1);

    const std::filesystem::path base = std::filesystem::path(PROBE_OUTPUT_DIR) / "token-dirs";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const auto dir = [&](const char *name, mode_t mode) {
        const std::string path = (base / name).string();
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string linked = (base / "linked").string();
    std::filesystem::create_directory_symlink(dir("private", 0700), linked);
    const std::string file = (base / "file").string();
    std::ofstream(file) << "x";
    struct Case {
        std::string dir;
        const char *error;  // "": taken
    };
    std::vector<Case> cases = {
        {(base / "absent").string(), ""},
        {dir("private", 0700), ""},
        {dir("open", 0755), "has mode 0755, open to others"},
        {dir("group", 0710), "has mode 0710, open to others"},
        {linked, "is not a directory (a link?)"},
        {file, "is not a directory"},
        {(base / "absent-parent" / "dir").string(), "cannot make"},
    };
    if (::geteuid() == 0) {
        const std::string foreign = dir("foreign", 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign, "belongs to user 65534"});
    }
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(scenario::make_private_dir(c.dir, error), c.error[0] == '\0') << c.dir << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.dir << ": " << error;
        if (c.error[0] == '\0') {
            struct stat info {};
            ASSERT_EQ(::lstat(c.dir.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.dir;
        }
    }

    // Written in place of a link, not through it; never open to others.
    const std::string target = (base / "elsewhere").string();
    std::ofstream(target) << "kept\n";
    const std::string token_file = (base / "private" / "control-1.token").string();
    std::filesystem::create_symlink(target, token_file);
    std::string error;
    ASSERT_TRUE(scenario::write_control_token(token_file, token, error)) << error;
    struct stat info {};
    ASSERT_EQ(::lstat(token_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string kept;
    std::getline(std::ifstream(target), kept);
    EXPECT_EQ(kept, "kept") << "written through the link";
    std::string read;
    ASSERT_TRUE(scenario::read_control_token(token_file, read, error)) << error;
    EXPECT_EQ(read, token);
    scenario::remove_control_token(token_file, "fedcba9876543210fedcba9876543210");
    EXPECT_TRUE(std::filesystem::exists(token_file)) << "another run's token removed";
    scenario::remove_control_token(token_file, token);
    EXPECT_FALSE(std::filesystem::exists(token_file));
    EXPECT_FALSE(scenario::write_control_token((base / "private").string(), token, error));
    EXPECT_NE(error.find("cannot write the control token to " + (base / "private").string()), std::string::npos) << error;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(base)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary file left: " << entry.path();
    }
}

TEST(ControlServer, AnswersEachLineInOrderOnceItIsApplied)
{
    scenario::ControlServer server(0, with_token());
    std::vector<std::string> applied;
    Client client(server.port());
    ASSERT_EQ(client.admit(), "ok");
    client.send("input estop_a6 low\nbogus\r\n\ncurrent fan 100\n");
    EXPECT_EQ(client.reply(100ms), "") << "answered before the run applied it";
    ASSERT_TRUE(apply_next(server, applied));
    EXPECT_EQ(applied, std::vector<std::string>{"input estop_a6 low"}) << "a later line taken before the first was answered";
    EXPECT_EQ(client.reply(), "ok");
    EXPECT_EQ(client.reply(), "error: unknown command 'bogus'");
    EXPECT_EQ(client.reply(), "ok");
    ASSERT_TRUE(apply_next(server, applied));
    EXPECT_EQ(client.reply(), "ok");
    EXPECT_EQ(applied, (std::vector<std::string>{"input estop_a6 low", "current fan 100"}));
}

TEST(ControlServer, MisbehavingClientsHarmNeitherTheRunNorOtherClients)
{
    scenario::ControlServer server(0, with_token());
    FakeRun run(server);
    Client steady(server.port());
    ASSERT_EQ(steady.admit(), "ok");
    for (const bool admitted : {false, true}) {
        Client flood(server.port());
        if (admitted) {
            ASSERT_EQ(flood.admit(), "ok");
        }
        flood.send(std::string(scenario::max_control_line + 1, 'x'));
        EXPECT_EQ(flood.reply(), "error: a line longer than 256 bytes; the connection closes") << admitted;
        EXPECT_TRUE(flood.closed()) << admitted;
    }
    {
        Client closing(server.port());
        ASSERT_EQ(closing.admit(), "ok");
        closing.send("input thermostat_a3 low\n");
    }  // closed before its reply, as a program that exits
    for (int i = 0; i < 200 && run.applied().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(run.applied(), std::vector<std::string>{"input thermostat_a3 low"})
        << "a line sent before its client closed is still the board's";
    std::this_thread::sleep_for(100ms);  // for the server to see it gone
    std::vector<std::unique_ptr<Client>> crowd;
    for (std::size_t i = 1; i < scenario::max_control_clients; ++i) {
        crowd.push_back(std::make_unique<Client>(server.port()));
    }
    Client one_too_many(server.port());
    EXPECT_EQ(one_too_many.reply(), "error: " + std::to_string(scenario::max_control_clients) + " control connections already");
    crowd.clear();
    steady.send("reset\n");
    EXPECT_EQ(steady.reply(), "ok");
    EXPECT_EQ(run.applied().back(), "reset");
}

// Until its first line is the token, a client sets nothing; a line that HTTP would send ends any
// connection, as a web page's request to the port must.
TEST(ControlServer, TakesLinesOnlyAfterTheTokenAndRefusesHttp)
{
    Log log;
    scenario::ControlServer server(0, with_token(&log, 300ms));
    FakeRun run(server);
    const std::string http_refused =
        "error: this is fluidiser-sim's control connection, not a web server: HTTP is refused; the connection closes";
    const std::string not_token =
        "error: the first line is 'token TOKEN', with the token from the file that fluidiser-sim's 'control: token "
        "in FILE' line names; the connection closes";
    const std::string wrong = "error: wrong token (is it from an earlier run's file?); the connection closes";
    struct Case {
        const char *what;
        std::string sent;
        std::vector<std::string> replies;
        const char *logged;  // "": taken
    };
    const Case cases[] = {
        {"a web page's POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\nprobe test_estop_mode 1\n",
         {http_refused}, "refused a client that spoke HTTP ('POST / HTTP/1.1'), as a web page's request does"},
        {"a GET", "GET /events HTTP/1.1\r\n\r\n", {http_refused}, "spoke HTTP ('GET /events HTTP/1.1')"},
        {"a line before the token", "input estop_a6 low\ntoken " + token + "\n", {not_token},
         "first line was not its token ('input estop_a6 low')"},
        {"a blank line before the token", "\ntoken " + token + "\ninput estop_a6 low\n", {not_token}, "first line was not its token ('')"},
        {"another token", "token fedcba9876543210fedcba9876543210\ninput estop_a6 low\n", {wrong}, "a wrong token"},
        {"a digit short", "token " + token.substr(1) + "\ninput estop_a6 low\n", {wrong}, "a wrong token"},
        {"a digit more", "token " + token + "0\ninput estop_a6 low\n", {wrong}, "a wrong token"},
        {"the token and more", "token " + token + " x\ninput estop_a6 low\n", {wrong}, "a wrong token"},
        {"no token after the keyword", "token\ninput estop_a6 low\n", {wrong}, "a wrong token"},
        {"a header after the token", "token " + token + "\r\nHost: evil.example\r\ninput estop_a6 low\n", {"ok", http_refused},
         "spoke HTTP ('Host: evil.example')"},
        {"nothing within the token's wait", "", {"error: no token within 300 ms; the connection closes"},
         "refused a client that sent no token within 300 ms"},
        {"the token, its keyword in capitals", "TOKEN \t" + token + " \r\ninput estop_a6 low\n", {"ok", "ok"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server.port());
        client.send(c.sent);
        for (const std::string &reply : c.replies) {
            EXPECT_EQ(client.reply(), reply);
        }
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(client.closed());
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
    EXPECT_EQ(run.applied(), std::vector<std::string>{"input estop_a6 low"});
}

// A client that ends its input (`printf LINE | nc -N`) is answered for every line it sent
// before, the last one even without its line end, and then closed.
TEST(ControlServer, ALastLineEndedByTheClientsEndOfInputIsTakenAndAnswered)
{
    scenario::ControlServer server(0, with_token());
    FakeRun run(server);
    struct Case {
        std::string sent;
        std::vector<std::string> replies;
        std::vector<std::string> applied;
    };
    const Case cases[] = {
        {"input estop_a6 low", {"ok"}, {"input estop_a6 low"}},
        {"input estop_a6 high\r", {"ok"}, {"input estop_a6 high"}},
        {"input thermostat_a3 low\ncurrent fan 7", {"ok", "ok"}, {"input thermostat_a3 low", "current fan 7"}},
        {"bogus", {"error: unknown command 'bogus'"}, {}},
        {"input estop_a6 low\n", {"ok"}, {"input estop_a6 low"}},
        {"   # only a comment", {"ok"}, {}},
        {"", {}, {}},
        {std::string(257, 'x'), {"error: a line longer than 256 bytes; the connection closes"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(scenario::excerpt(c.sent));
        const std::vector<std::string> before = run.applied();
        Client client(server.port());
        client.send("token " + token + "\n" + c.sent);
        client.end_input();
        EXPECT_EQ(client.reply(), "ok");
        for (const std::string &reply : c.replies) {
            EXPECT_EQ(client.reply(), reply);
        }
        EXPECT_TRUE(client.closed());
        const std::vector<std::string> after = run.applied();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()), c.applied);
    }
    // The token line itself, ended so.
    Client client(server.port());
    client.send("token " + token);
    client.end_input();
    EXPECT_EQ(client.reply(), "ok");
    EXPECT_TRUE(client.closed());
}

// Clients that go while the run stands (a halted core) hold no slot: one reset is dropped at
// once with the lines it sent; one that closed keeps the line it had sent until the board finds
// it gone, at most 8 such clients, the longest closed dropped first.
TEST(ControlServer, ClientsThatGoFreeTheirSlotsAtOnce)
{
    scenario::ControlServer server(0, with_token());
    FakeRun run(server);
    run.applying_ = false;
    for (int i = 0; i < 400; ++i) {
        Client client(server.port());
        ASSERT_EQ(client.admit(), "ok") << "client " << i;
        client.send(i % 2 == 0 ? "input thermostat_a3 low\ninput thermostat_a3 high\n" : "input estop_a6 low\nreset\n");
        if (i % 2 == 0) {
            client.reset();
        } else {
            client.close();
        }
    }
    std::this_thread::sleep_for(100ms);  // for the server to see the last ones go
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(std::make_unique<Client>(server.port()));
        EXPECT_EQ(crowd.back()->admit(), "ok") << "client " << i << " after those that went";
    }
    Client one_too_many(server.port());
    EXPECT_EQ(one_too_many.reply(), "error: 8 control connections already");
    run.applying_ = true;
    crowd.front()->send("current fan 9\n");
    EXPECT_EQ(crowd.front()->reply(), "ok");
    const std::vector<std::string> applied = run.applied();
    EXPECT_EQ(std::count(applied.begin(), applied.end(), "current fan 9"), 1);
    EXPECT_EQ(std::count(applied.begin(), applied.end(), "input thermostat_a3 low"), 0) << "a reset client's line applied";
    EXPECT_EQ(std::count(applied.begin(), applied.end(), "input estop_a6 low"), 8)
        << "not the 8 closed clients' lines, the last to close";
    EXPECT_LE(std::count(applied.begin(), applied.end(), "reset"), 8);
}

// A page of another loopback origin, in Debian's headless Chromium, posts lines to the port as any
// page the engineer has open could: the run takes none of them.
TEST(ControlServer, APageInHeadlessChromiumSetsNothing)
{
    Log log;
    scenario::ControlServer server(0, with_token(&log));
    // Steps far shorter than the browser takes to give up on a reply that is not HTTP: a line
    // the server took would be applied.
    FakeRun run(server, 100us);
    const std::string command = "node " PROBE_BROWSER_DIR "/control_check.mjs " + std::to_string(server.port());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::this_thread::sleep_for(100ms);  // the run's next steps, which would apply what was taken
    EXPECT_EQ(run.applied(), std::vector<std::string>{});
    EXPECT_NE(log.text().find("refused a client that spoke HTTP ('POST / HTTP/1.1')"), std::string::npos) << log.text();
}

TEST(ControlServer, LinesNotAppliedWhenTheRunEndsAreAnsweredSo)
{
    auto server = std::make_unique<scenario::ControlServer>(0, with_token());
    Client client(server->port());
    ASSERT_EQ(client.admit(), "ok");
    // In one piece: the read that answers the blank line takes the line after it too, which
    // then waits for a run that never applies it.
    client.send("\ninput estop_a6 low\n");
    ASSERT_EQ(client.reply(), "ok");
    server.reset();
    EXPECT_EQ(client.reply(), "error: the run has ended");
}

// The run held by the test, its counter at `count` (none: standing): takes lines until the
// client has a reply, and gives it with what apply_pending returned last.
struct TimedRun {
    scenario::ControlServer &server;
    std::vector<std::string> applied;
    std::optional<uint32_t> count;
    std::optional<uint32_t> due;

    void step()
    {
        due = server.apply_pending([this](const scenario::Command &c) { applied.push_back(c.text); },
                                   [this](uint32_t &value) {
                                       value = count.value_or(0);
                                       return count.has_value();
                                   });
    }
    std::string answer(Client &client)
    {
        for (int i = 0; i < 5000; ++i) {
            step();
            if (std::string reply = client.reply(1ms); !reply.empty()) {
                return reply;
            }
        }
        return "";
    }
};

// A timed line is due once (DWT_CYCCNT - CYCLES) mod 2^32 < 2^31: at most 2^31 cycles ahead,
// across the counter's wrap; the due lines go in order of CYCLES, then of arrival.
TEST(ControlServer, TimedLinesWaitForTheCounterAndGoInOrderOfTheirCycles)
{
    scenario::ControlServer server(0, with_token());
    TimedRun run{server, {}, std::nullopt, std::nullopt};
    Client client(server.port());
    ASSERT_EQ(client.admit(), "ok");
    client.send("at 5 input estop_a6 high\n");
    EXPECT_EQ(run.answer(client), "error: the cycle counter is not counting (DEMCR.TRCENA and DWT_CTRL.CYCCNTENA)");

    run.count = 0xFFFF'FF00u;
    const std::pair<const char *, const char *> lines[] = {
        {"at 0x100 input thermostat_a3 high", "ok"},  // 0x200 ahead, past the wrap
        {"at 0x80 input estop_a6 high", "ok"},        // 0x180 ahead
        {"at 256 reset", "ok"},                       // the first one's moment, come later
        {"at 0x7FFFFF00 current fan 1", "ok"},        // 2^31 ahead: the farthest it waits
        {"at 0x7FFFFF01 current fan 2", "ok late 2147483647"},  // 2^31 - 1 passed
        {"at 0xFFFFFF00 current fan 3", "ok late 0"},
        {"current fan 4", "ok"},
    };
    for (const auto &[line, reply] : lines) {
        client.send(std::string(line) + "\n");
        EXPECT_EQ(run.answer(client), reply) << line;
    }
    EXPECT_EQ(run.applied, (std::vector<std::string>{"current fan 2", "current fan 3", "current fan 4"}));
    EXPECT_EQ(run.due, 0x180u);

    run.count = 0x7Fu;  // one short of the earliest
    run.step();
    EXPECT_EQ(run.applied.size(), 3u);
    EXPECT_EQ(run.due, 1u);
    run.count = 0x105u;  // a step that overran three moments
    run.step();
    EXPECT_EQ(run.applied, (std::vector<std::string>{"current fan 2", "current fan 3", "current fan 4",
                                                     "input estop_a6 high", "input thermostat_a3 high", "reset"}));
    EXPECT_EQ(run.due, 0x7FFF'FF00u - 0x105u);
    run.count = 0x7FFF'FF00u;
    run.step();
    EXPECT_EQ(run.applied.back(), "current fan 1");
    EXPECT_EQ(run.due, std::nullopt);
}

TEST(ControlServer, BoundsTheQueueAndDropsWhatIsQueuedWhenTheRunEnds)
{
    auto server = std::make_unique<scenario::ControlServer>(0, with_token());
    TimedRun run{*server, {}, 1000u, std::nullopt};
    Client client(server->port());
    ASSERT_EQ(client.admit(), "ok");
    std::string lines;
    for (int i = 0; i < 257; ++i) {
        lines += "at " + std::to_string(2000 + i) + " input estop_a6 high\n";
    }
    client.send(lines + "input estop_a6 low\n");
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(run.answer(client), "ok") << "line " << i;
    }
    EXPECT_EQ(run.answer(client), "error: 256 timed lines are queued already");
    EXPECT_EQ(run.answer(client), "ok") << "an untimed line is not queued";
    EXPECT_EQ(run.applied, std::vector<std::string>{"input estop_a6 low"});
    server.reset();
    EXPECT_TRUE(client.closed()) << "a queued line, answered already, was answered again";
}

TEST(BoardControl, SendsTheSwitchAndTimedLinesAndReportsEachFailure)
{
    const probe::Image image = probe::load_image(PROBE_ELF);
    const std::string token_file = std::string(PROBE_OUTPUT_DIR) + "/control-test.token";
    std::string error;
    ASSERT_TRUE(scenario::write_control_token(token_file, token, error)) << error;
    uint16_t gone = 0;
    {
        scenario::ControlServer server(0, with_token());
        FakeRun run(server);
        probe::BoardControl board(image, server.port(), token_file, 2000ms);
        EXPECT_EQ(board.names().size(), 9u);
        EXPECT_EQ(board.names().front(), "IN_FCV_START_A2");
        board.set("IN_PTO_FAULT_B6", false);
        board.set("IN_AIR_SWITCH_A1", true);
        EXPECT_EQ(run.applied(), (std::vector<std::string>{"input IN_PTO_FAULT_B6 low", "input IN_AIR_SWITCH_A1 high"}));
        try {
            board.set("IN_NOTHING", true);
            ADD_FAILURE() << "an unknown input was taken";
        } catch (const probe::ProbeError &e) {
            EXPECT_EQ(e.failure(), probe::Failure::usage);
            EXPECT_NE(std::string(e.what()).find("unknown input 'IN_NOTHING'"), std::string::npos) << e.what();
        }
        try {
            board.send_at(1000, "input IN_ESTOP_A6 high");
            ADD_FAILURE() << "a timed line taken with the counter standing";
        } catch (const probe::ProbeError &e) {
            EXPECT_EQ(e.failure(), probe::Failure::usage);
            EXPECT_NE(std::string(e.what()).find("not counting"), std::string::npos) << e.what();
        }
        run.count_ = 5000;
        run.counting_ = true;
        EXPECT_EQ(board.send_at(5400, "input IN_ESTOP_A6 high"), 0u);
        EXPECT_EQ(board.send_at(4993, "input IN_ESTOP_A6 low"), 7u);
        EXPECT_EQ(run.applied().back(), "input IN_ESTOP_A6 low") << "a late line is applied at once";
        run.count_ = 5400;
        for (int i = 0; i < 200 && run.applied().back() != "input IN_ESTOP_A6 high"; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(run.applied().back(), "input IN_ESTOP_A6 high");
        try {
            board.send("input IN_ESTOP_A6 high\nreset");
            ADD_FAILURE() << "a second line was sent";
        } catch (const probe::ProbeError &e) {
            EXPECT_EQ(e.failure(), probe::Failure::usage);
            EXPECT_NE(std::string(e.what()).find("'input IN_ESTOP_A6 high\\x0Areset' holds a line end"), std::string::npos)
                << e.what();
        }
        // The token as the client finds it, or does not.
        const std::string other = std::string(PROBE_OUTPUT_DIR) + "/control-test-other.token";
        ASSERT_TRUE(scenario::write_control_token(other, "fedcba9876543210fedcba9876543210", error)) << error;
        const std::string garbled = std::string(PROBE_OUTPUT_DIR) + "/control-test-garbled.token";
        std::ofstream(garbled) << "not\x1b[2J a token\n";
        const std::pair<std::string, std::string> files[] = {
            {std::string(PROBE_OUTPUT_DIR) + "/no-such.token", "cannot read " PROBE_OUTPUT_DIR "/no-such.token: No such file or directory"},
            {PROBE_OUTPUT_DIR, PROBE_OUTPUT_DIR " is not a regular file"},
            {garbled, "holds no control token ('not\\x1B[2J a token', not 32 hex digits)"},
            {other, "refused the token from " + other + ": wrong token"},
        };
        const std::size_t applied = run.applied().size();
        for (const auto &[file, message] : files) {
            try {
                probe::BoardControl(image, server.port(), file, 2000ms).set("IN_ESTOP_A6", true);
                ADD_FAILURE() << file << ": taken";
            } catch (const probe::ProbeError &e) {
                EXPECT_EQ(e.failure(), probe::Failure::refused) << e.what();
                EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(run.applied().size(), applied) << "a line taken without the token";
        run.applying_ = false;
        probe::BoardControl impatient(image, server.port(), token_file, 300ms);
        try {
            impatient.set("IN_ESTOP_A6", true);
            ADD_FAILURE() << "no timeout";
        } catch (const probe::ProbeError &e) {
            EXPECT_EQ(e.failure(), probe::Failure::timeout) << e.what();
        }
        gone = server.port();
    }
    try {
        probe::BoardControl(image, gone, token_file, 1000ms).set("IN_ESTOP_A6", true);
        ADD_FAILURE() << "nothing listens, yet it was sent";
    } catch (const probe::ProbeError &e) {
        EXPECT_EQ(e.failure(), probe::Failure::refused);
        EXPECT_NE(std::string(e.what()).find("--control " + std::to_string(gone)), std::string::npos) << e.what();
    }
}

}  // namespace
