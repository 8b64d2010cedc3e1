// Where an output lands: through symbolic links to their target, into a descriptor named through
// /proc as a stream, or nowhere, with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "output_file.h"
#include "output_paths.h"

using namespace scenario;
namespace fs = std::filesystem;

namespace {

class Outputs : public ::testing::Test {
protected:
    Outputs()
    {
        std::string pattern = ::testing::TempDir() + "outputs-XXXXXX";
        dir = ::mkdtemp(pattern.data());
        store = dir + "/store";
        fs::create_directory(store);
    }
    ~Outputs() override { fs::remove_all(dir); }

    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

    // Hidden files left in `where`: the temporary files, when a commit left one.
    static int hidden(const std::string &where)
    {
        int n = 0;
        for (const auto &entry : fs::directory_iterator(where)) {
            n += entry.path().filename().string().starts_with(".") ? 1 : 0;
        }
        return n;
    }

    std::string dir;
    std::string store;  // another directory, where links point
};

TEST_F(Outputs, ALinkIsWrittenThroughToItsTargetAndStaysALink)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &dir, const std::string &store)> make;
        std::string target;  // under store
        std::vector<std::string> links;  // under dir or store, each still a link afterwards
        fs::perms mode;                  // the target's afterwards: an old one's is kept
    };
    constexpr fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    const std::vector<Case> cases = {
        {"to a file in another directory",
         [](const std::string &d, const std::string &s) {
             put(s + "/real.csv", "old\n");
             fs::permissions(s + "/real.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             fs::create_symlink(s + "/real.csv", d + "/out.csv");
         },
         "real.csv", {"out.csv"}, kept},
        {"dangling: the target is created",
         [](const std::string &d, const std::string &s) { fs::create_symlink(s + "/new.csv", d + "/out.csv"); },
         "new.csv", {"out.csv"}, fs::perms::none},
        // A relative target is relative to the link's own directory, not the working one.
        {"a chain, the last link relative",
         [](const std::string &d, const std::string &s) {
             fs::create_symlink(s + "/middle", d + "/out.csv");
             fs::create_symlink("end.csv", s + "/middle");
         },
         "end.csv", {"out.csv", "store/middle"}, fs::perms::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store);
        fs::create_directory(store);
        fs::remove(dir + "/out.csv");
        c.make(dir, store);
        OutputFile file;
        std::string error;
        ASSERT_TRUE(file.open(dir + "/out.csv", error)) << error;
        file.stream() << "new\n";
        ASSERT_TRUE(file.commit(error)) << error;
        EXPECT_EQ(slurp(store + "/" + c.target), "new\n");
        for (const std::string &link : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir + "/" + link)) << link << " was replaced";
        }
        EXPECT_EQ(hidden(dir) + hidden(store), 0) << "a temporary file left";
        if (c.mode != fs::perms::none) {
            EXPECT_EQ(fs::status(store + "/" + c.target).permissions(), c.mode);
        }
    }
}

TEST_F(Outputs, ALinkToAFileOfTheRunIsThatFile)
{
    fs::create_symlink(store + "/new.csv", dir + "/out.csv");
    std::string error;
    EXPECT_FALSE(check_distinct_paths({{"--record", dir + "/out.csv"}, {"--vcd", store + "/new.csv"}}, error));
    EXPECT_EQ(error, "--vcd " + store + "/new.csv is the same file as --record " + dir + "/out.csv");
}

// /dev/stdout is a link to /proc/self/fd/1; a private one stands for it, so that a fault here
// cannot replace the system's.
TEST_F(Outputs, OwnDescriptorIsWrittenAsAStreamSharedWithItsOtherWriters)
{
    const std::string shared = dir + "/shell-redirection.txt";
    const int fd = ::open(shared.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "before,", 7), 7);
    fs::create_symlink("/proc/self/fd/" + std::to_string(fd), dir + "/stdout");
    OutputFile file;
    std::string error;
    ASSERT_TRUE(file.open(dir + "/stdout", error)) << error;
    file.stream() << "record,";
    ASSERT_TRUE(file.commit(error)) << error;
    // The same open file, at the same offset: what comes after lands after the output.
    ASSERT_EQ(::write(fd, "after", 5), 5);
    ::close(fd);
    EXPECT_EQ(slurp(shared), "before,record,after");
    EXPECT_TRUE(fs::is_symlink(dir + "/stdout"));
    EXPECT_EQ(hidden(dir), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_TRUE(file.open("/dev/fd/" + std::to_string(pipe_fds[1]), error)) << error;
    file.stream() << "through the pipe";
    ASSERT_TRUE(file.commit(error)) << error;
    ::close(pipe_fds[1]);
    char got[32] = {};
    EXPECT_EQ(::read(pipe_fds[0], got, sizeof got), 16);
    EXPECT_STREQ(got, "through the pipe");
    ::close(pipe_fds[0]);
}

TEST_F(Outputs, WhatCannotTakeAnOutputIsRefusedWithTheReason)
{
    const std::string reading = dir + "/input.txt";
    put(reading, "x");
    const int read_only = ::open(reading.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    fs::create_symlink(store, dir + "/dir-link");
    fs::create_symlink(dir + "/loop-b", dir + "/loop-a");
    fs::create_symlink(dir + "/loop-a", dir + "/loop-b");
    const std::string fd_path = "/proc/self/fd/" + std::to_string(read_only);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"", "an empty file name"},
        {dir, dir + ": is a directory"},
        {dir + "/dir-link", dir + "/dir-link: is a directory"},
        {dir + "/missing/", dir + "/missing/: names a directory, not a file"},
        {dir + "/loop-a", dir + "/loop-a: cannot write: Too many levels of symbolic links"},
        {"/proc/self/mem", "/proc/self/mem: cannot write: a kernel file in /proc, not a file for an output"},
        {"/proc/new.csv", "/proc/new.csv: cannot write: a kernel file in /proc, not a file for an output"},
        {fd_path, fd_path + ": cannot write: descriptor " + std::to_string(read_only) + " is open for reading only"},
    };
    for (const auto &c : cases) {
        OutputFile file;
        std::string error;
        EXPECT_FALSE(file.open(c.path, error)) << c.path;
        EXPECT_EQ(error, c.message);
    }
    ::close(read_only);
    EXPECT_EQ(slurp(reading), "x");
    EXPECT_EQ(hidden(dir) + hidden(store), 0);
}

}  // namespace
