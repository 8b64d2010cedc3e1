#include "process.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace debug_test {

// An unset PATH is read as an empty one and gives false. Empty PATH entries are skipped, so the
// current directory is not searched through them.
bool program_available(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The address is zero-initialised, so bind asks for port 0 and the kernel picks an unused port,
// which getsockname reads back. Closing the socket gives the port up again: nothing reserves it
// for the caller, who should use it soon.
std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &output_path) {
    // Taken before the fork, so the child has the real parent's pid to compare with.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers just a parent that dies after prctl. If it died between fork and
        // prctl, the child has already been handed to another parent, and this check ends it.
        if (getppid() != parent) _exit(127);
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both streams share one open file and so one offset: they append after each other instead
        // of overwriting.
        dup2(out, 1);
        dup2(out, 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char *> args;
        // The pointers borrow from argv's strings, which stay alive until execvp replaces the
        // process image.
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails. _exit skips the atexit handlers and stdio buffers copied from
        // the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() { kill(); }

// Also reaps: the call that finds the child ended stores its status and forgets the pid, since the
// system may give that number to another process.
bool ChildProcess::running() {
    if (pid_ < 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Polls every 10 ms. A child reaped earlier returns at once with the stored status: exit code 3
// gives 3, while death by a signal gives -1, the same value as a timeout.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::signal(int number) {
    // running() reaps an ended child first, so the signal cannot reach a process that has since
    // received the same pid.
    if (running()) ::kill(pid_, number);
}

// SIGKILL cannot be caught or ignored, so the blocking waitpid returns once the child is gone. A
// second call does nothing, which lets the destructor call it after wait().
void ChildProcess::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
}

namespace {

// OpenOCD handles its options in order: the port variable is set before the configuration file
// that may read it, and the extra commands come after the file.
std::vector<std::string> openocd_argv(const std::string &config, std::uint16_t bitbang_port,
                                      std::uint16_t gdb_port, std::uint16_t tcl_port,
                                      const std::vector<std::string> &extra) {
    std::vector<std::string> argv{"openocd", "-c", "set FLUIDISER_SIM_PORT " + std::to_string(bitbang_port),
                                  "-f", config,
                                  "-c", "gdb_port " + std::to_string(gdb_port),
                                  "-c", "tcl_port " + std::to_string(tcl_port),
                                  "-c", "telnet_port disabled"};
    for (const auto &c : extra) {
        argv.push_back("-c");
        argv.push_back(c);
    }
    return argv;
}

}  // namespace

OpenOcd::OpenOcd(const std::string &config, std::uint16_t bitbang_port, const std::string &log_path,
                 const std::vector<std::string> &extra_commands)
    : log_path_(log_path) {
    // A port found free may be taken by another program before OpenOCD binds it (tests run side
    // by side): then OpenOCD stops at once, and it is started again on other ports.
    for (int attempt = 0;; ++attempt) {
        gdb_port_ = free_port();
        tcl_port_ = free_port();
        process_ = std::make_unique<ChildProcess>(
            openocd_argv(config, bitbang_port, gdb_port_, tcl_port_, extra_commands), log_path);
        if (connect_tcl()) return;
        if (attempt == 4 || log().find("Address already in use") == std::string::npos) break;
        process_.reset();
    }
    throw std::runtime_error("openocd did not start its Tcl server:\n" + log());
}

bool OpenOcd::connect_tcl() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(tcl_port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            tcl_ = fd;
            command("version");  // answered once init (the examination included) is done
            return true;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

OpenOcd::~OpenOcd() {
    if (tcl_ >= 0) {
        const std::string quit = "shutdown\x1a";
        send(tcl_, quit.data(), quit.size(), MSG_NOSIGNAL);
        close(tcl_);
    }
    process_->wait(std::chrono::seconds(5));
}

// Byte 0x1a ends both requests and answers. An answer may arrive in several pieces, so they are
// collected until that byte appears; it and what follows it are dropped, so use one request at a
// time.
std::string OpenOcd::command(const std::string &tcl, std::chrono::seconds timeout) {
    const std::string request = tcl + "\x1a";
    if (send(tcl_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("openocd: cannot send " + tcl);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass, so the timeout bounds the whole answer and not the gap between
        // two pieces.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{tcl_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("openocd: no answer to " + tcl + "\n" + log());
        char buffer[4096];
        const ssize_t n = recv(tcl_, buffer, sizeof buffer, 0);
        if (n <= 0) throw std::runtime_error("openocd: connection lost during " + tcl + "\n" + log());
        answer.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = answer.find('\x1a'); end != std::string::npos) return answer.substr(0, end);
    }
}

}  // namespace debug_test
