// Every command of fluidiser-probe, run as the engineer runs it, against the fake OpenOCD.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fake_openocd.h"
#include "fluidiser_states.h"
#include "names.h"
#include "record_csv.h"

namespace {

using namespace std::chrono_literals;

// Shared by the fixture and the helpers below, and loaded once per process.
const probe::Image &image()
{
    static const probe::Image loaded = probe::load_image(PROBE_ELF);
    return loaded;
}

// Gives an empty string for a file that does not exist yet, which the polling loops below rely on.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A line of the output whose words start with these.
bool has_row(const std::string &text, const std::vector<std::string> &words)
{
    // Compares whole words from the start of the line, so the padding between columns does not
    // matter, but "4095" does not match "4095*". Words after the listed ones are ignored.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string word;
        std::size_t i = 0;
        while (i < words.size() && in >> word && word == words[i]) {
            ++i;
        }
        if (i == words.size()) {
            return true;
        }
    }
    return false;
}

// Gives 0 for a name that the image lacks.
uint32_t section_address(const char *name)
{
    for (const probe::Section &s : image().sections) {
        if (s.name == name) {
            return s.address;
        }
    }
    return 0;
}

// status stays -1 when the shell did not exit normally, so it cannot be taken for an exit status
// of the tool.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class ProbeCommands : public ::testing::Test {
protected:
    ProbeCommands() : fake(PROBE_BIN, image())
    {
        // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
        std::string pattern = ::testing::TempDir() + "probe-XXXXXX";
        dir = ::mkdtemp(pattern.data());
    }

    // `pid_file`: where the tool's process id is written, for a test that signals it.
    Outcome run(const std::string &args, uint16_t port = 0, const std::string &pid_file = "")
    {
        return run_with("--timeout 1000 --margin 700", args, port, pid_file);
    }

    // The tool's own options as given, in place of the usual.
    Outcome run_with(const std::string &options, const std::string &args, uint16_t port = 0,
                     const std::string &pid_file = "")
    {
        const std::string id = std::to_string(runs++);
        const std::string out = dir + "/out" + id;
        const std::string err = dir + "/err" + id;
        const std::string command = (pid_file.empty() ? "" : "echo $$ >" + pid_file + "; exec ") +
                                    std::string(PROBE_TOOL) + " --elf " PROBE_ELF " --host 127.0.0.1 --port " +
                                    std::to_string(port != 0 ? port : fake.port()) + " " + options + " " +
                                    args + " >" + out + " 2>" + err;
        const int rc = std::system(command.c_str());
        return Outcome{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
    }

    // The file that the next run() will write its output to. It has to be asked for before that
    // run starts, as run() raises the counter.
    std::string next_out() const { return dir + "/out" + std::to_string(runs); }

    // Waits until the fake has served a command containing `text`.
    bool served(const std::string &text)
    {
        // Gives up after 400 polls 25 ms apart, about ten seconds.
        for (int i = 0; i < 400; ++i) {
            for (const std::string &c : fake.commands()) {
                if (c.find(text) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    // The text has to match the form of an address in the client's commands, as served() looks for
    // it literally. Its ten characters and the terminator fit the buffer.
    static std::string hex(uint32_t address)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", address);
        return text;
    }

    FakeOpenOcd fake;
    std::string dir;
    // Atomic because run() is also called from std::async threads, and two runs must not share a
    // number and so their files.
    std::atomic<int> runs{0};
};

TEST_F(ProbeCommands, ShowNamesTheStateInputsAndOutputs)
{
    // Stopped first, so that the values set below are the ones the command reads.
    fake.set_running(false);
    fake.set_record("fsc_state", FSC_BLOWER_MODE);
    fake.set_record("input_A2", 1);
    fake.set_record("V_A2", 4095);
    fake.set_record("V_in_pto", 2048);
    fake.set_record("output_led[6]", 1);
    fake.set_record("estop_override_timer", 12345);
    const Outcome r = run("show");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("state      FSC_BLOWER_MODE (4)"), std::string::npos) << r.out;
    // The volts are the count times 3.3 / 4095: 4095 gives 3.300, and 2048 gives 1.650. An input
    // without an analogue reading, such as IN_AIR_SWITCH_A1 below, shows dashes.
    EXPECT_TRUE(has_row(r.out, {"IN_FCV_START_A2", "high", "4095", "3.300"})) << r.out;
    EXPECT_TRUE(has_row(r.out, {"IN_PTO_FAULT_B6", "low", "2048", "1.650"})) << r.out;
    EXPECT_TRUE(has_row(r.out, {"IN_AIR_SWITCH_A1", "low", "-", "-"})) << r.out;
    EXPECT_TRUE(has_row(r.out, {"OUT_BLOWER_B2", "on"})) << r.out;
    EXPECT_TRUE(has_row(r.out, {"OUT_FAN", "off"})) << r.out;
    EXPECT_NE(r.out.find("override left 12345 ms"), std::string::npos) << r.out;
    // This test does not set the delay: 1500 is what the fake starts with, and the get test below
    // finds the same in eeprom.hyd_delay.
    EXPECT_NE(r.out.find("delay in force 1500 ms"), std::string::npos) << r.out;
}

TEST_F(ProbeCommands, GetPrintsWhatSetTakes)
{
    fake.set_running(false);
    fake.set_record("fsc_state", FSC_ESTOP);
    fake.set_record("output[5]", 1);
    const Outcome r = run("get fsc_state output[5] eeprom");
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines follow the order of the arguments. A state prints by name, and a structure such as
    // eeprom unfolds into its members, each with its full path.
    EXPECT_EQ(r.out, "fsc_state FSC_ESTOP\noutput[5] 1\neeprom.hyd_delay 1500\n");
    EXPECT_EQ(run("get no_such_member").status, 2);
}

// Each case runs against the same fake, so the write counter is read anew before every run. An
// accepted command must raise it by exactly one, a refused one not at all.
TEST_F(ProbeCommands, SetWritesOnlyWhatItAccepts)
{
    fake.set_running(false);
    struct Case {
        const char *args;
        int status;
        const char *member;  // written, when accepted
        uint32_t value;
    };
    // The second case pastes a whole scenario line: the time, the word probe and the trailing
    // comment must be skipped and 0x1 read as hex. The limits are tried from both sides for the
    // 32-bit member, where 4294967295 is taken and 4294967296 refused, while 256 is one too many
    // for a one-byte member. A null member marks the refused cases.
    const Case cases[] = {
        {"set test_blower_mode 1", 0, "test_blower_mode", 1},
        {"set '@6s probe output[5] 0x1  # pasted from a scenario'", 0, "output[5]", 1},
        {"set eeprom_new.hyd_delay 4294967295", 0, "eeprom_new.hyd_delay", 4294967295u},
        {"set fsc_state FSC_AUGER_MODE2", 0, "fsc_state", FSC_AUGER_MODE2},
        {"set no_such_member 1", 2, nullptr, 0},
        {"set test_blower_mode 256", 2, nullptr, 0},
        {"set output[12] 1", 2, nullptr, 0},
        {"set eeprom_new.hyd_delay 4294967296", 2, nullptr, 0},
        {"set fsc_state FSC_NOT_A_STATE", 2, nullptr, 0},
        {"set test_blower_mode", 2, nullptr, 0},
    };
    for (const Case &c : cases) {
        const std::size_t writes = fake.writes();
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        if (c.member != nullptr) {
            EXPECT_EQ(fake.record(c.member), c.value) << c.args;
            EXPECT_EQ(fake.writes(), writes + 1) << c.args;
        } else {
            EXPECT_EQ(fake.writes(), writes) << c.args << " wrote to the target";
            EXPECT_FALSE(r.err.empty()) << c.args;
        }
    }
}

TEST_F(ProbeCommands, RefusesATargetWithoutTheImage)
{
    struct Case {
        uint32_t address;
        const char *where;
    };
    // One changed word in each of three sections, so that a check covering only the vector table
    // or only the code would miss a case.
    const Case cases[] = {{4, ".isr_vector"}, {section_address(".text") + 0x40, ".text"}, {section_address(".rodata"), ".rodata"}};
    for (const Case &c : cases) {
        const uint32_t was = fake.read(c.address, 4);
        // One flipped bit is enough to make the target differ. The old word is put back at the end
        // of the pass, so each case has a single difference.
        fake.write(c.address, 4, was ^ 0x10u);
        // Read after the change above, so that only the tool's own writes can move the count.
        const std::size_t writes = fake.writes();
        const Outcome r = run("set test_estop_mode 1");
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
        EXPECT_EQ(fake.writes(), writes) << "wrote to a target that runs another image";
        fake.write(c.address, 4, was);
    }
    // With the three words restored the target is accepted again, which shows that the refusals
    // came from the changed bits alone.
    EXPECT_EQ(run("show").status, 0);
}

TEST_F(ProbeCommands, ConnectionFailuresHaveTheirExitStatus)
{
    struct Case {
        FakeOpenOcd::Fault fault;
        int status;
        const char *says;
    };
    // Each way of failing has its own exit status, so a script can tell them apart. The 1000 ms in
    // the first message is the --timeout that run() passes.
    const Case cases[] = {
        {FakeOpenOcd::Fault::silent, 6, "within 1000 ms"},
        {FakeOpenOcd::Fault::close_mid_reply, 7, "mid-reply"},
        {FakeOpenOcd::Fault::malformed, 8, "malformed"},
        {FakeOpenOcd::Fault::error_reply, 9, "failed to read memory"},
    };
    for (const Case &c : cases) {
        fake.set_fault(c.fault);
        const Outcome r = run("show");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    fake.set_fault(FakeOpenOcd::Fault::none);
    // A port that nobody listens on: the fake's, once it has gone.
    uint16_t gone = 0;
    {
        // Leaving the block destroys this fake and frees its port, which gives a number that was
        // in use a moment ago and now has no listener.
        FakeOpenOcd other(PROBE_BIN, image());
        gone = other.port();
    }
    const Outcome r = run("show", gone);
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("nothing listens"), std::string::npos) << r.err;
}

// A timeout that would end every exchange before its reply, or not at all in practice, is
// refused before anything is sent.
TEST_F(ProbeCommands, RefusesATimeoutOutsideOneMillisecondToAnHour)
{
    struct Case {
        const char *value;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"0", 2, "--timeout: 0 ms is out of range (1 to 3600000 ms)"},
        {"-1", 2, "--timeout: -1 ms is out of range"},
        {"3600001", 2, "--timeout: 3600001 ms is out of range"},
        {"99999999999", 2, "--timeout: 99999999999 ms is out of range"},
        {"1.5", 2, "--timeout: '1.5' is not a whole number of milliseconds"},
        {"'\033[2J'", 2, "--timeout: '\\x1B[2J' is not a whole number"},
        {"3600000", 0, ""},
    };
    for (const Case &c : cases) {
        const std::size_t served = fake.commands().size();
        const Outcome r = run_with(std::string("--timeout ") + c.value, "show");
        EXPECT_EQ(r.status, c.status) << c.value << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.value << ": " << r.err;
        if (c.status != 0) {
            EXPECT_EQ(fake.commands().size(), served) << c.value << ": sent to the target";
        }
    }
}

TEST_F(ProbeCommands, OpenOcdStoppingMidSessionEndsTheCommand)
{
    // A second fake, held by pointer, because the test has to destroy it while the command is
    // still connected. The fixture's own cannot be stopped that way.
    auto other = std::make_unique<FakeOpenOcd>(PROBE_BIN, image());
    const uint16_t port = other->port();
    const std::string file = dir + "/cut.csv";
    auto record = std::async(std::launch::async, [&] { return run("record " + file + " --seconds 20", port); });
    // Counts line ends, so 2 means the header and one finished row.
    const auto lines = [&] {
        const std::string text = slurp(file);
        return std::count(text.begin(), text.end(), '\n');
    };
    // Stopped once a row is written.
    for (int i = 0; i < 400 && lines() < 2; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    other.reset();
    // get() waits for the command to exit, so the file is no longer being written when its lines
    // are counted.
    const Outcome r = record.get();
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("closed the connection"), std::string::npos) << r.err;
    EXPECT_GE(lines(), 2) << "the rows so far are kept";
}

TEST_F(ProbeCommands, RecordWritesOneRowPerRefreshInFluidiserSimsColumns)
{
    const std::string file = dir + "/record.csv";
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run("record " + file + " --rows 4");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream csv(slurp(file));
    std::string header;
    std::getline(csv, header);
    std::ostringstream sim_header;
    scenario::RecordCsv(sim_header).header();
    EXPECT_EQ(header + "\n", sim_header.str());
    std::string line;
    int rows = 0;
    double last_time = -1;
    while (std::getline(csv, line)) {
        ++rows;
        // Every member, and the state's name.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), static_cast<long>(machine::members().size() + 1));
        const double time = std::stod(line.substr(0, line.find(',')));
        EXPECT_GT(time, last_time);
        last_time = time;
    }
    EXPECT_EQ(rows, 4);
    // Four refreshes span at least three refresh periods, however fast the polling.
    EXPECT_GE(took, 900ms);
}

TEST_F(ProbeCommands, RecordRefusesAFileItCannotWriteWithTheReason)
{
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {"/dev/full", "fluidiser-probe: /dev/full: cannot write: No space left on device"},
        {dir, "fluidiser-probe: " + dir + ": is a directory"},
        {"/proc/self/mem", "fluidiser-probe: /proc/self/mem: cannot write: a kernel file in /proc, not a file for an output"},
        {"''", "FILE: an empty file name"},
    };
    for (const auto &c : cases) {
        const Outcome r = run("record " + c.file + " --rows 2");
        EXPECT_EQ(r.status, 2) << c.file << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A closed terminal (SIGHUP), a reader gone (SIGPIPE) or a user's signal ends it as Ctrl-C does:
// the rows so far whole, and how many.
TEST_F(ProbeCommands, RecordEndsAtASignalWithItsRowsWhole)
{
    for (const int signal : {SIGHUP, SIGPIPE, SIGUSR1, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string file = dir + "/signalled" + std::to_string(signal) + ".csv";
        const std::string pid_file = dir + "/pid";
        std::remove(pid_file.c_str());
        auto record = std::async(std::launch::async, [&] { return run("record " + file + " --seconds 20", 0, pid_file); });
        const auto lines = [&] {
            const std::string text = slurp(file);
            return std::count(text.begin(), text.end(), '\n');
        };
        for (int i = 0; i < 400 && lines() < 2; ++i) {
            std::this_thread::sleep_for(25ms);
        }
        const pid_t pid = std::atoi(slurp(pid_file).c_str());
        ASSERT_GT(pid, 0);
        ::kill(pid, signal);
        const Outcome r = record.get();
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = slurp(file);
        EXPECT_TRUE(text.ends_with('\n')) << "the last row is whole";
        EXPECT_NE(r.err.find(file + ": " + std::to_string(lines() - 1) + " rows"), std::string::npos) << r.err;
    }
}

TEST_F(ProbeCommands, BenchCommandsAreCheckedAgainstTheRecord)
{
    struct Case {
        const char *args;
        const char *reports;
    };
    // The order matters, as all the cases act on one fake. The second auger command moves on from
    // the state that the first one reached, the output commands need the test mode switched on
    // before them, and the second "test-mode off" finds nothing left to do. An output can be given
    // by its full name, by a lower-case name without OUT_, or by its number.
    const Case cases[] = {
        {"blower", "state FSC_BLOWER_MODE"},
        {"hydraulic", "state FSC_HYDRAULIC_MODE"},
        {"auger", "state FSC_AUGER_MODE after"},
        {"auger", "state FSC_AUGER_MODE2 after"},
        {"estop", "state FSC_ESTOP after"},
        {"override", "E-stop override running: 900000 ms left"},
        {"store-delay 2500", "clamps it to 2000 ms"},
        {"test-mode on", "output-test mode on"},
        {"output OUT_FAN on", "OUT_FAN on after"},
        {"output fluidiser_truck on", "OUT_FLUIDISER_TRUCK on after"},
        {"output 0 on", "OUT_OCD on written"},
        {"test-mode off", "left by a restart"},
        {"test-mode off", "nothing done"},
    };
    for (const Case &c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_NE(r.out.find(c.reports), std::string::npos) << c.args << ": " << r.out;
    }
    // The stored value stays 2500 although the report speaks of a clamp to 2000 ms: the limit
    // applies to the delay in use, not to what is stored.
    EXPECT_EQ(fake.record("eeprom.hyd_delay"), 2500u);
    EXPECT_EQ(fake.record("output_test_mode"), 0u);
}

TEST_F(ProbeCommands, BenchCommandsRefuseOrReportWhatTheFirmwareDidNotDo)
{
    // A new fake is not in test mode, so the command is refused as a usage error and the message
    // names the command that has to come first.
    const Outcome outside = run("output OUT_FAN on");
    EXPECT_EQ(outside.status, 2);
    EXPECT_NE(outside.err.find("test-mode on"), std::string::npos) << outside.err;
    EXPECT_EQ(run("output OUT_NOTHING on").status, 2);
    // 0x100000000 is 2 to the power of 32, one more than the 32-bit delay can hold.
    EXPECT_EQ(run("store-delay 0x100000000").status, 2);

    // From here on the heartbeat stands still, so the command is written but never taken up. The
    // tool has to notice that by the counter, and report it with status 1.
    fake.set_running(false);
    const auto start = std::chrono::steady_clock::now();
    const Outcome stopped = run("--stall 1500 estop");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find("test_estop_mode still set"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("heartbeat counter stood still for 1500 ms"), std::string::npos) << stopped.err;
    // The lower bound shows that the tool waited out the whole --stall time and did not give up on
    // the first unchanged reading.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "gave up before the counter had stood still";
}

TEST_F(ProbeCommands, ChartWaitsForTheNextChartAndWritesCsvAndSvg)
{
    // Outputs can be switched by command only in test mode, which the output command further down
    // depends on.
    ASSERT_EQ(run("test-mode on").status, 0);
    const std::string prefix = dir + "/hyd";
    // Runs in the background because it waits for a chart that only the output command below sets
    // off.
    auto chart = std::async(std::launch::async, [&] { return run("chart --kind current --wait 20 --out " + prefix); });
    // Switched once the command watches the chart's index.
    ASSERT_TRUE(served("read_memory " + hex(image().find_variable("chart_idx")->address)));
    ASSERT_EQ(run("output OUT_HYD_PTO on").status, 0);
    const Outcome r = chart.get();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("current chart of OUT_HYD_PTO: 50 samples"), std::string::npos) << r.out;
    std::istringstream csv(slurp(prefix + ".csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "sample,time_ms,diag_i_chart_data,diag_v_chart_data");
    // Rows count from 0 while the time counts from one period of 4 ms: the first line is
    // "0,4,500,3000" and the last "49,200,549,3000". The 500 comes from OUT_HYD_PTO being channel
    // 5.
    int rows = 0;
    while (std::getline(csv, line)) {
        // The fake's samples: 100 counts per channel number, plus the sample's index.
        EXPECT_EQ(line, std::to_string(rows) + "," + std::to_string(4 * (rows + 1)) + "," +
                            std::to_string(500 + rows) + ",3000");
        ++rows;
    }
    EXPECT_EQ(rows, 50);
    const std::string svg = slurp(prefix + ".svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("OUT_HYD_PTO (channel 5)"), std::string::npos);
    EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n') > 10, true);

    // With the fake stopped no chart can complete, so the command gives up after its half second
    // and ends with status 1.
    fake.set_running(false);
    const Outcome none = run("chart --kind fan --wait 0.5 --out " + prefix);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no fan chart completed"), std::string::npos) << none.err;
}

TEST_F(ProbeCommands, WatchMarksWhatChangedAndHoldsTheMark)
{
    fake.set_running(false);
    fake.set_record("V_A2", 100);
    // Taken before the command starts, as the counter moves on inside run().
    const std::string out = next_out();
    auto watch = std::async(std::launch::async, [&] { return run("watch --rate 4 --frames 4"); });
    // Waits until the first frame has appeared, so that it holds the old count and the change
    // falls into a later one.
    for (int i = 0; i < 400 && slurp(out).find("other") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    fake.set_record("V_A2", 4095);
    const Outcome r = watch.get();
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> frames;
    // Cuts the output at each line that begins with "state". The search runs from at + 1 so that
    // it does not find the current frame again, and next + 1 steps over the line end.
    for (std::size_t at = r.out.find("state"); at != std::string::npos;) {
        const std::size_t next = r.out.find("\nstate", at + 1);
        frames.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? next : next + 1;
    }
    ASSERT_EQ(frames.size(), 4u) << r.out;
    // No marks in the first frame, as there is nothing before it to compare with. 100 counts times
    // 3.3 / 4095 is 0.0806, shown as 0.081.
    EXPECT_TRUE(has_row(frames[0], {"IN_FCV_START_A2", "low", "100", "0.081"})) << frames[0];
    std::size_t first = 1;
    while (first < frames.size() && frames[first].find("4095") == std::string::npos) {
        ++first;
    }
    // The new count must show by the third of the four frames, so that one more frame is left to
    // check that the mark is held.
    ASSERT_LT(first + 1, frames.size()) << "the change came too late to see it held";
    // Held for a second: the frame after the change still marks it; what did not change never is.
    for (const std::size_t f : {first, first + 1}) {
        // Count and volts both carry the mark. The level stays plain, because only V_A2 was
        // changed and not input_A2.
        EXPECT_TRUE(has_row(frames[f], {"IN_FCV_START_A2", "low", "4095*", "3.300*"})) << frames[f];
        EXPECT_EQ(frames[f].find("low*"), std::string::npos) << frames[f];
    }
}

}  // namespace
