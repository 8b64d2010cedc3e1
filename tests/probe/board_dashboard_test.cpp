// The dashboard against the emulated board, with the board's inputs as switches: the page in
// Debian's headless Chromium, and requests from elsewhere that must change nothing.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "board_fixture.h"
#include "fluidiser.h"
#include "fluidiser_states.h"

namespace {

using namespace std::chrono_literals;
using probe_board::EmulatedBoard;

TEST(ProbeDashboardOnTheBoard, ThePageDrivesTheMachineAndTheBoardAndStrangersChangeNothing)
{
    EmulatedBoard board("dashboard", probe_board::powered_up_scenario);
    // Both helpers read the board's record at the moment of the call, past the dashboard, so the
    // checks do not depend on what the page claims.
    const auto state = [&] { return board.record_word(offsetof(tAppState, fsc_state)); };
    const auto pto = [&] { return board.record_byte(offsetof(tAppState, input_B6)); };
    // A state the blower button visibly changes.
    ASSERT_EQ(probe_board::run_probe(board.tcl_port(), {"estop"}).status, 0);

    const std::string log = probe_board::temp("dashboard.txt");
    // Port 0 lets the system choose a free port, so the real one has to be read from the address
    // the dashboard prints in its log.
    auto dashboard = probe_board::start_probe(
        board.tcl_port(), {"dashboard", "--port", "0", "--allow-commands", "--board-control", std::to_string(board.control_port())},
        log);
    std::smatch m;
    std::string text;
    for (int i = 0; i < 600 && !std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")); ++i) {
        std::this_thread::sleep_for(50ms);
        text = debug_test::read_file(log);
    }
    // The match points into text, so the loop stops on a match before text is replaced. When the
    // 600 tries of 50 ms run out, the last search has failed and left m empty.
    ASSERT_FALSE(m.empty()) << text;
    const auto port = static_cast<std::uint16_t>(std::stoul(m[1].str()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    const std::string screenshot = std::string(PROBE_OUTPUT_DIR) + "/dashboard-board.png";
    // Removed first, so that finding the file afterwards proves this run wrote it.
    std::filesystem::remove(screenshot);
    const std::string command = "node " PROBE_BROWSER_DIR "/board_check.mjs " + origin + "/ " + screenshot;
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << debug_test::read_file(log);
    EXPECT_TRUE(std::filesystem::exists(screenshot));
    std::printf("screenshot: %s\n", screenshot.c_str());
    // The browser script ends with the PTO fault input low and the machine powered off. The
    // requests below start from there, and a change to either value would show.
    EXPECT_EQ(state(), FSC_POWER_OFF);
    EXPECT_EQ(pto(), 0u);

    // The page's token, as only the page served at / has it.
    httplib::Client client("127.0.0.1", port);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(name="probe-token" content="([0-9a-f]+)")re")));
    const std::string token = m[1].str();
    // Gives the HTTP status, or -1 when no answer came, so a lost connection cannot pass for a
    // refusal.
    const auto post = [&](const char *path, const httplib::Headers &headers, const std::string &body) {
        const auto res = client.Post(path, headers, body, "application/x-www-form-urlencoded");
        return res ? res->status : -1;
    };
    // Each header set lacks one credential: this one has the right token with a foreign origin,
    // the next the right origin without a token. A 403 for both shows that neither is enough
    // alone.
    const httplib::Headers foreign = {{"X-Probe-Token", token}, {"Origin", "http://evil.example"}};
    const httplib::Headers tokenless = {{"Origin", origin}};
    EXPECT_EQ(post("/api/board", foreign, "input=IN_PTO_FAULT_B6&level=high"), 403);
    EXPECT_EQ(post("/api/board", tokenless, "input=IN_PTO_FAULT_B6&level=high"), 403);
    EXPECT_EQ(post("/api/bench", foreign, "words=blower"), 403);
    // Here running out of refreshes is the expected result: the machine is watched for two of
    // them, since a change could appear in the record after the reply.
    EXPECT_FALSE(board.within_refreshes(2, [&] { return pto() != 0 || state() != FSC_POWER_OFF; }))
        << "a refused request changed the machine";
    // The same request with the page's credentials is carried out.
    EXPECT_EQ(post("/api/board", {{"X-Probe-Token", token}, {"Origin", origin}}, "input=IN_PTO_FAULT_B6&level=high"), 200);
    // Shows that the refusals came from the credentials: the same body now raises the input, and
    // the machine leaves FSC_POWER_OFF.
    EXPECT_TRUE(board.within_refreshes(3, [&] { return pto() == 1 && state() != FSC_POWER_OFF; }));
    const std::string refusals = debug_test::read_file(log);
    EXPECT_NE(refusals.find("refused POST /api/board from 127.0.0.1: foreign Origin 'http://evil.example'"), std::string::npos)
        << refusals;
}

}  // namespace
