// The dashboard as a browser and a hostile page see it: the page in headless Chromium, and
// requests that must change nothing.
#include <gtest/gtest.h>

#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "control_server.h"
#include "control_token.h"
#include "fake_openocd.h"
#include "fluidiser_states.h"

extern char **environ;

namespace {

const probe::Image &image()
{
    static const probe::Image loaded = probe::load_image(PROBE_ELF);
    return loaded;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// fluidiser-probe dashboard, stopped however the test ends; its log (stderr) in `log` if given.
class DashboardProcess {
public:
    DashboardProcess(uint16_t ocd_port, bool allow_commands, uint16_t port = 0, const std::string &log = "",
                     const std::vector<std::string> &extra = {})
    {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        std::vector<std::string> args = {PROBE_TOOL, "--elf", PROBE_ELF, "--host", "127.0.0.1", "--port",
                                          std::to_string(ocd_port), "dashboard", "--port", std::to_string(port)};
        if (allow_commands) {
            args.emplace_back("--allow-commands");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (!log.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (::posix_spawn(&pid_, PROBE_TOOL, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE *banner = ::fdopen(out[0], "r");
        char line[256] = {};
        if (banner != nullptr && std::fgets(line, sizeof line, banner) != nullptr) {
            std::smatch m;
            const std::string text = line;
            if (std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) {
                port_ = static_cast<uint16_t>(std::stoi(m[1]));
            }
        }
        if (banner != nullptr) {
            std::fclose(banner);
        }
    }
    ~DashboardProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, once it has ended by itself (within seconds), or -1.
    int exit_status()
    {
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::string token() const
    {
        // Takes the token from the HTML the dashboard serves; the result is empty when the page or
        // the tag is missing.
        httplib::Client client("127.0.0.1", port_);
        const auto page = client.Get("/");
        std::smatch m;
        const std::string body = page ? page->body : "";
        return std::regex_search(body, m, std::regex(R"re(name="probe-token" content="([0-9a-f]+)")re")) ? m[1].str() : "";
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Returns -1 when no response came, so a dead dashboard can't pass for a refusal. The words go
// into the form body without escaping, so callers pass plain words.
int post(uint16_t port, const httplib::Headers &headers, const std::string &words)
{
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Post("/api/bench", headers, "words=" + words, "application/x-www-form-urlencoded");
    return res ? res->status : -1;
}

TEST(ProbeDashboard, RequestsFromElsewhereChangeNothing)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    DashboardProcess dashboard(fake.port(), true);
    ASSERT_NE(dashboard.port(), 0);
    const std::string token = dashboard.token();
    ASSERT_EQ(token.size(), 32u);
    const httplib::Headers good = {{"X-Probe-Token", token}, {"Origin", dashboard.origin()}};
    const std::string port = std::to_string(dashboard.port());
    const std::string other_port = std::to_string(dashboard.port() == 65535 ? 65534 : dashboard.port() + 1);
    struct Case {
        const char *what;
        httplib::Headers headers;
    };
    const Case cases[] = {
        {"no token", {{"Origin", dashboard.origin()}}},
        {"a wrong token", {{"X-Probe-Token", std::string(32, '0')}, {"Origin", dashboard.origin()}}},
        {"a foreign Origin", {{"X-Probe-Token", token}, {"Origin", "http://evil.example"}}},
        {"no Origin", {{"X-Probe-Token", token}}},
        {"a foreign Host", {{"X-Probe-Token", token}, {"Origin", dashboard.origin()}, {"Host", "evil.example"}}},
        // Another page on this machine, and names that only begin or end like the page's.
        {"another loopback port", {{"X-Probe-Token", token}, {"Origin", "http://127.0.0.1:" + other_port}}},
        {"the loopback name on another port", {{"X-Probe-Token", token}, {"Origin", "http://localhost:" + other_port}}},
        {"no port", {{"X-Probe-Token", token}, {"Origin", "http://127.0.0.1"}}},
        {"https", {{"X-Probe-Token", token}, {"Origin", "https://127.0.0.1:" + port}}},
        {"a host under 127.0.0.1", {{"X-Probe-Token", token}, {"Origin", "http://127.0.0.1.evil.example:" + port}}},
        {"a host after the port", {{"X-Probe-Token", token}, {"Origin", dashboard.origin() + ".evil.example"}}},
        {"a longer port", {{"X-Probe-Token", token}, {"Origin", dashboard.origin() + "0"}}},
        {"a host under localhost", {{"X-Probe-Token", token}, {"Origin", "http://localhost.evil:" + port}}},
        {"a path after the origin", {{"X-Probe-Token", token}, {"Origin", dashboard.origin() + "/"}}},
        {"a Host of another port", {{"X-Probe-Token", token}, {"Origin", dashboard.origin()}, {"Host", "127.0.0.1:" + other_port}}},
        {"a Host after the port", {{"X-Probe-Token", token}, {"Origin", dashboard.origin()}, {"Host", "127.0.0.1:" + port + ".evil.example"}}},
    };
    for (const Case &c : cases) {
        const std::size_t writes = fake.writes();
        EXPECT_EQ(post(dashboard.port(), c.headers, "estop"), 403) << c.what;
        EXPECT_EQ(fake.writes(), writes) << c.what << " reached the target";
    }
    httplib::Client client("127.0.0.1", dashboard.port());
    const std::size_t writes = fake.writes();
    const auto get = client.Get("/api/bench?words=estop", good);
    EXPECT_TRUE(get && get->status == 404) << "GET may not send a command";
    EXPECT_EQ(fake.writes(), writes);
    // The page's own request goes through, once the dashboard has connected to the target
    // (in the background: 503 until then).
    int status = 503;
    for (int tries = 0; tries < 100 && status == 503; ++tries) {
        status = post(dashboard.port(), good, "estop");
        if (status == 503) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(fake.record("fsc_state"), FSC_ESTOP);
}

// The board's switches, against a control connection of the test's: a request reaches it only
// with one of the image's input names, as the page sends them.
TEST(ProbeDashboard, BoardRequestsNameOnlyTheImagesInputs)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    scenario::ControlOptions options;
    options.token = "00112233445566778899aabbccddeeff";
    scenario::ControlServer control(0, options);
    const std::string token_file = std::string(PROBE_OUTPUT_DIR) + "/dashboard-board.token";
    std::string error;
    ASSERT_TRUE(scenario::write_control_token(token_file, options.token, error)) << error;
    std::mutex mutex;
    std::vector<std::string> applied;
    std::atomic<bool> stop{false};
    std::thread run([&] {
        while (!stop) {
            control.apply_pending([&](const scenario::Command &c) {
                std::lock_guard lock(mutex);
                applied.push_back(c.text);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    DashboardProcess dashboard(fake.port(), true, 0, "",
                               {"--board-control", std::to_string(control.port()), "--board-token-file", token_file});
    ASSERT_NE(dashboard.port(), 0);
    const httplib::Headers good = {{"X-Probe-Token", dashboard.token()}, {"Origin", dashboard.origin()}};
    httplib::Client client("127.0.0.1", dashboard.port());
    const auto post = [&](const std::string &body) {
        return client.Post("/api/board", good, body, "application/x-www-form-urlencoded");
    };
    const std::pair<const char *, const char *> refused[] = {
        {"a second line", "input=IN_ESTOP_A6%0Areset&level=high"},
        {"a second line after a CR", "input=IN_ESTOP_A6%0D%0Areset&level=high"},
        {"a level of its own and a comment", "input=IN_ESTOP_A6%20high%20%23&level=low"},
        {"a name the simulator also takes", "input=estop_a6&level=low"},
        {"a name in another case", "input=in_estop_a6&level=low"},
        {"an output", "input=OUT_FAN&level=low"},
        {"no such input", "input=IN_NOTHING&level=low"},
        {"no name", "level=low"},
        {"a second line after the level", "input=IN_ESTOP_A6&level=low%0Areset"},
    };
    for (const auto &[what, body] : refused) {
        const auto res = post(body);
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, 400) << what << ": " << res->body;
    }
    const auto injected = post(refused[0].second);
    ASSERT_TRUE(injected);
    EXPECT_NE(injected->body.find(R"(unknown board input 'IN_ESTOP_A6\\x0Areset')"), std::string::npos) << injected->body;
    const auto taken = post("input=IN_ESTOP_A6&level=low");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200) << taken->body;
    stop = true;
    run.join();
    EXPECT_EQ(applied, std::vector<std::string>{"input IN_ESTOP_A6 low"});
}

// The event stream as a page sees it, read in the background.
class EventStream {
public:
    explicit EventStream(uint16_t port)
        : reader_([this, port] {
              httplib::Client client("127.0.0.1", port);
              client.set_read_timeout(30, 0);
              client.Get(
                  "/events",
                  [this](const httplib::Response &response) {
                      status_ = response.status;
                      return true;
                  },
                  [this](const char *data, std::size_t n) {
                      std::lock_guard lock(mutex_);
                      text_.append(data, n);
                      return !stop_;
                  });
              ended_ = true;
          })
    {
    }
    ~EventStream()
    {
        stop_ = true;
        reader_.join();
    }
    // Waits for `what` after the last one found.
    bool next(const std::string &what)
    {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (const std::size_t at = text_.find(what, from_); at != std::string::npos) {
                    from_ = at + what.size();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Whether `what` came at all so far.
    bool seen(const std::string &what)
    {
        std::lock_guard lock(mutex_);
        return text_.find(what) != std::string::npos;
    }
    // The response's status, once it came (0 before).
    int status() const { return status_; }
    bool ended() const { return ended_; }

private:
    std::mutex mutex_;
    std::string text_;
    std::size_t from_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> status_{0};
    std::atomic<bool> ended_{false};
    std::thread reader_;
};

TEST(ProbeDashboard, ShowsOpenOcdGoneAndConnectsAgain)
{
    // Held by pointer so that the test can end it and start another on the same port, where the
    // dashboard has to find it.
    auto fake = std::make_unique<FakeOpenOcd>(PROBE_BIN, image());
    const uint16_t port = fake->port();
    DashboardProcess dashboard(port, false);
    ASSERT_NE(dashboard.port(), 0);
    EventStream events(dashboard.port());
    ASSERT_TRUE(events.next("\"connected\":true"));
    ASSERT_TRUE(events.next("event: record"));
    fake.reset();
    EXPECT_TRUE(events.next("{\"connected\":false,\"message\":\"OpenOCD at 127.0.0.1:" + std::to_string(port) +
                            " closed the connection"));
    fake = std::make_unique<FakeOpenOcd>(PROBE_BIN, image(), port);
    EXPECT_TRUE(events.next("\"connected\":true"));
    EXPECT_TRUE(events.next("event: record"));
}

// A target that runs another image: the dashboard says so on every attempt, never connects,
// and carries out no command.
TEST(ProbeDashboard, RefusesATargetWithoutTheImage)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    fake.write(4, 4, fake.read(4, 4) ^ 0x10u);  // the reset vector
    DashboardProcess dashboard(fake.port(), true);
    ASSERT_NE(dashboard.port(), 0);
    EventStream events(dashboard.port());
    // Three, as a new stream is also given the latest status again: two attempts at least.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(events.next("{\"connected\":false,\"message\":\"the target's flash does not hold "))
            << "refusal " << i + 1;
    }
    const httplib::Headers good = {{"X-Probe-Token", dashboard.token()}, {"Origin", dashboard.origin()}};
    EXPECT_EQ(post(dashboard.port(), good, "estop"), 503);
    EXPECT_EQ(fake.writes(), 0u);
    EXPECT_FALSE(events.seen("\"connected\":true"));
    EXPECT_FALSE(events.seen("event: record"));
}

TEST(ProbeDashboard, StartsReadOnly)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    DashboardProcess dashboard(fake.port(), false);
    ASSERT_NE(dashboard.port(), 0);
    const httplib::Headers good = {{"X-Probe-Token", dashboard.token()}, {"Origin", dashboard.origin()}};
    // Token and Origin are right, so the missing --allow-commands is what refuses this.
    EXPECT_EQ(post(dashboard.port(), good, "blower"), 403);
    EXPECT_EQ(fake.writes(), 0u);
}

TEST(ProbeDashboard, PageInHeadlessChromiumShowsTheStateAndSendsTheBlowerCommand)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    // A machine with the PTO on and the E-stop loop closed, for the screenshot.
    fake.set_record("input_B6", 1);
    fake.set_record("V_in_pto", 4095);
    fake.set_record("input_A6_EStop", 1);
    fake.set_record("V_estop", 3900);
    fake.set_record("input_A2", 1);
    fake.set_record("V_A2", 3300);
    DashboardProcess dashboard(fake.port(), true);
    ASSERT_NE(dashboard.port(), 0);
    const std::string screenshot = std::string(PROBE_OUTPUT_DIR) + "/dashboard.png";
    const std::string command = std::string("node " PROBE_BROWSER_DIR "/dashboard_check.mjs http://127.0.0.1:") +
                                std::to_string(dashboard.port()) + "/ " + screenshot;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(fake.record("fsc_state"), FSC_BLOWER_MODE);
    // The fake sets output_led[5] from output[5], and only in output test mode, so the page must
    // have switched that mode on as well.
    EXPECT_EQ(fake.record("output_led[5]"), 1u) << "the switch did not reach the target";
    bool wrote = false;
    // The command is compared whole: address, width and value. A 32-bit write of 1 could lead to
    // the same state, but would also overwrite the three bytes after this one-byte member.
    const uint32_t address = image().record.address + image().find_member("test_blower_mode")->offset;
    char expected[64];
    std::snprintf(expected, sizeof expected, "write_memory 0x%08x 8 {0x00000001}", address);
    for (const std::string &c : fake.commands()) {
        wrote = wrote || c == expected;
    }
    EXPECT_TRUE(wrote) << "the button's command did not reach the target as a byte write";
    std::printf("screenshot: %s\n", screenshot.c_str());
}

// Every response, the page's and the API's, refused or not, forbids being framed, for browsers
// of either header; the page runs only the script and style its own response names.
TEST(ProbeDashboard, EveryResponseForbidsFraming)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    DashboardProcess dashboard(fake.port(), true);
    ASSERT_NE(dashboard.port(), 0);
    httplib::Client client("127.0.0.1", dashboard.port());
    struct Case {
        const char *what;
        std::function<httplib::Result()> request;
        int status;
    };
    const Case cases[] = {
        {"the page", [&] { return client.Get("/"); }, 200},
        {"the layout", [&] { return client.Get("/api/layout"); }, 200},
        {"nothing there", [&] { return client.Get("/nothing"); }, 404},
        {"a foreign Host", [&] { return client.Get("/", {{"Host", "evil.example"}}); }, 403},
        {"a command without the token",
         [&] { return client.Post("/api/bench", {{"Origin", dashboard.origin()}}, "words=estop", "application/x-www-form-urlencoded"); },
         403},
    };
    for (const Case &c : cases) {
        const auto res = c.request();
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << c.what;
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
            << c.what;
        EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u) << c.what;
    }
    // The page's policy names a nonce its script and style carry, new with every load, and lets
    // nothing inline run without it.
    std::string nonces[2];
    for (std::string &nonce : nonces) {
        const auto page = client.Get("/");
        ASSERT_TRUE(page);
        const std::string policy = page->get_header_value("Content-Security-Policy");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([0-9a-f]{32})'"))) << policy;
        nonce = m[1];
        EXPECT_NE(policy.find("style-src 'nonce-" + nonce + "'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_NE(page->body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
        EXPECT_NE(page->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    }
    EXPECT_NE(nonces[0], nonces[1]);
}

// A page of another loopback origin frames the dashboard in headless Chromium: the browser
// refuses to show it, and nothing clicked there reaches the target.
TEST(ProbeDashboard, AFramedDashboardIsRefusedByTheBrowser)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    DashboardProcess dashboard(fake.port(), true);
    ASSERT_NE(dashboard.port(), 0);
    const std::string command = std::string("node " PROBE_BROWSER_DIR "/frame_check.mjs ") + dashboard.origin() + "/";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(fake.writes(), 0u) << "a click through the frame reached the target";
    EXPECT_NE(fake.record("fsc_state"), FSC_ESTOP);
}

// More idle event streams than the server has threads (one each while open): the page's own
// requests are still answered, every stream too much at once, and a stream's place comes back
// when its client goes.
TEST(ProbeDashboard, IdleEventStreamsLeaveThePageServed)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    DashboardProcess dashboard(fake.port(), true);
    ASSERT_NE(dashboard.port(), 0);
    const std::string token = dashboard.token();
    ASSERT_FALSE(token.empty());
    // More than cpp-httplib's threads by default: one fewer than the machine's, eight at least.
    const std::size_t count = std::max(8u, std::thread::hardware_concurrency()) + 2;
    std::vector<std::unique_ptr<EventStream>> streams;
    for (std::size_t i = 0; i < count; ++i) {
        streams.push_back(std::make_unique<EventStream>(dashboard.port()));
    }
    const auto answered = [&] {
        return std::all_of(streams.begin(), streams.end(), [](const auto &s) { return s->status() != 0; });
    };
    for (int i = 0; i < 100 && !answered(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::size_t open = 0;
    for (const auto &s : streams) {
        EXPECT_TRUE(s->status() == 200 || s->status() == 503) << s->status();
        open += s->status() == 200 && !s->ended() ? 1u : 0u;
    }
    EXPECT_GE(open, 1u);
    EXPECT_LT(open, count);

    httplib::Client client("127.0.0.1", dashboard.port());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto page = client.Get("/");
    const auto layout = client.Get("/api/layout");
    EXPECT_TRUE(page && page->status == 200) << "the page was not served";
    EXPECT_TRUE(layout && layout->status == 200) << "the layout was not served";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const httplib::Headers good = {{"X-Probe-Token", token}, {"Origin", dashboard.origin()}};
    int status = 503;
    for (int tries = 0; tries < 100 && status == 503; ++tries) {
        const auto res = client.Post("/api/bench", good, "words=estop", "application/x-www-form-urlencoded");
        status = res ? res->status : -1;
        if (status == 503) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(status, 200) << "the page's command was not served";

    streams.clear();
    EventStream again(dashboard.port());
    EXPECT_TRUE(again.next("event: status")) << "no place for a stream after the others went";
    EXPECT_EQ(again.status(), 200);
}

// A second dashboard on a port already listened on, by a dashboard or by a program that would
// share it (SO_REUSEPORT), is refused: the kernel would share the requests out between them.
TEST(ProbeDashboard, ASecondDashboardOnAPortInUseIsRefused)
{
    FakeOpenOcd fake(PROBE_BIN, image());
    DashboardProcess first(fake.port(), false);
    ASSERT_NE(first.port(), 0);
    const int sharing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sharing, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(sharing, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(sharing, reinterpret_cast<sockaddr *>(&address), &length);
    struct Case {
        const char *what;
        uint16_t port;
    };
    const Case cases[] = {{"a dashboard", first.port()}, {"a listener with SO_REUSEPORT", ntohs(address.sin_port)}};
    for (const Case &c : cases) {
        const std::string log = ::testing::TempDir() + "second-dashboard-" + std::to_string(::getpid()) + ".txt";
        DashboardProcess second(fake.port(), false, c.port, log);
        EXPECT_EQ(second.port(), 0) << c.what << ": it started";
        EXPECT_EQ(second.exit_status(), 2) << c.what;
        EXPECT_NE(slurp(log).find("cannot listen on 127.0.0.1:" + std::to_string(c.port) + ": the port is in use"),
                  std::string::npos)
            << c.what << ": " << slurp(log);
    }
    ::close(sharing);
}

// While OpenOCD is away the dashboard tries again every second and tells the page each time, but
// logs a change of the connection once; a peer's bytes in a request reach the log escaped.
TEST(ProbeDashboard, LogsAChangeOnceAndNoPeerByteRaw)
{
    uint16_t gone = 0;
    {
        FakeOpenOcd before(PROBE_BIN, image());
        gone = before.port();
    }
    const std::string log = ::testing::TempDir() + "dashboard-log-" + std::to_string(::getpid()) + ".txt";
    DashboardProcess dashboard(gone, false, 0, log);
    ASSERT_NE(dashboard.port(), 0);
    EventStream events(dashboard.port());
    // The latest status, then one an attempt: three attempts at least.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(events.next("nothing listens at 127.0.0.1:" + std::to_string(gone))) << "attempt " << i;
    }
    const auto lines = [&](const std::string &what) {
        const std::string text = slurp(log);
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(lines("dashboard: nothing listens at"), 1u) << slurp(log);
    FakeOpenOcd fake(PROBE_BIN, image(), gone);
    ASSERT_TRUE(events.next("\"connected\":true"));
    EXPECT_EQ(lines("dashboard: connected to"), 1u) << slurp(log);

    httplib::Client client("127.0.0.1", dashboard.port());
    const auto res = client.Get("/api/layout%1b[2J%07", {{"Host", "evil.example"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    const std::string text = slurp(log);
    EXPECT_NE(text.find("refused GET /api/layout\\x1B[2J\\x07 from"), std::string::npos) << text;
    for (const char ch : text) {
        ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "a raw byte " << int(static_cast<unsigned char>(ch));
    }
}

}  // namespace
