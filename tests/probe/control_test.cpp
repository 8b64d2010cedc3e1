// fluidiser-sim's control connection and the probe's client of it, without a run: the lines it
// takes, its replies and their order, timed lines against a counter the test sets, and clients
// that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "board_control.h"
#include "control_server.h"
#include "errors.h"

namespace {

using namespace std::chrono_literals;

TEST(ControlLine, TakesWhatSetsTheBoardAndRefusesTheRest)
{
    struct Case {
        const char *line;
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
        {"include other.scenario", false, 0, "no include on the control connection"},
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
        {"attach 1000 reset", false, 0, "unknown command 'attach'"},
    };
    for (const Case &c : cases) {
        scenario::ControlLine parsed;
        std::string error;
        EXPECT_EQ(scenario::parse_control_line(c.line, parsed, error), c.ok) << c.line << ": " << error;
        EXPECT_EQ(parsed.commands.size(), c.commands) << c.line;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
        if (c.ok) {
            EXPECT_EQ(parsed.timed, c.timed) << c.line;
            EXPECT_EQ(parsed.at, c.at) << c.line;
        }
    }
}

// The run's side: lines applied every few milliseconds, as the run's steps would, with a cycle
// counter that stands unless the test sets it counting.
class FakeRun {
public:
    explicit FakeRun(scenario::ControlServer &server)
        : thread_([this, &server] {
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
                  std::this_thread::sleep_for(5ms);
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
    ~Client() { ::close(fd_); }
    void send(const std::string &bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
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
    bool closed()
    {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 5000) == 1 && ::recv(fd_, &byte, 1, 0) == 0;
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

TEST(ControlServer, AnswersEachLineInOrderOnceItIsApplied)
{
    scenario::ControlServer server(0);
    std::vector<std::string> applied;
    Client client(server.port());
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
    scenario::ControlServer server(0);
    FakeRun run(server);
    Client steady(server.port());
    {
        Client flood(server.port());
        flood.send(std::string(scenario::max_control_line + 1, 'x'));
        EXPECT_NE(flood.reply().find("longer than 256 bytes"), std::string::npos);
        EXPECT_TRUE(flood.closed());
    }
    {
        Client dropped(server.port());
        dropped.send("input thermostat_a3 low\ninput thermostat_a3 high\n");
    }  // gone before its replies
    for (int i = 0; i < 200 && run.applied().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(run.applied().size(), 2u) << "a dropped client's lines are still the board's";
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

TEST(ControlServer, LinesNotAppliedWhenTheRunEndsAreAnsweredSo)
{
    auto server = std::make_unique<scenario::ControlServer>(0);
    Client client(server->port());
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
    scenario::ControlServer server(0);
    TimedRun run{server, {}, std::nullopt, std::nullopt};
    Client client(server.port());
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
    auto server = std::make_unique<scenario::ControlServer>(0);
    TimedRun run{*server, {}, 1000u, std::nullopt};
    Client client(server->port());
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
    uint16_t gone = 0;
    {
        scenario::ControlServer server(0);
        FakeRun run(server);
        probe::BoardControl board(image, server.port(), 2000ms);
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
        run.applying_ = false;
        probe::BoardControl impatient(image, server.port(), 300ms);
        try {
            impatient.set("IN_ESTOP_A6", true);
            ADD_FAILURE() << "no timeout";
        } catch (const probe::ProbeError &e) {
            EXPECT_EQ(e.failure(), probe::Failure::timeout) << e.what();
        }
        gone = server.port();
    }
    try {
        probe::BoardControl(image, gone, 1000ms).set("IN_ESTOP_A6", true);
        ADD_FAILURE() << "nothing listens, yet it was sent";
    } catch (const probe::ProbeError &e) {
        EXPECT_EQ(e.failure(), probe::Failure::refused);
        EXPECT_NE(std::string(e.what()).find("--control " + std::to_string(gone)), std::string::npos) << e.what();
    }
}

}  // namespace
