#include "pty_child.h"

#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace probe_board {

using namespace std::chrono_literals;

PtyChild::PtyChild(const std::vector<std::string> &argv)
{
    const pid_t parent = ::getpid();
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

PtyChild::~PtyChild()
{
    kill();
    ::close(master_);
}

bool PtyChild::read_some(std::chrono::milliseconds timeout)
{
    if (closed_) {
        return false;
    }
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {  // EIO once the program has ended and closed the terminal
        closed_ = true;
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::vector<std::string>> PtyChild::next(const std::regex &pattern, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::smatch m;
        const std::string rest = output_.substr(seen_);
        if (std::regex_search(rest, m, pattern)) {
            seen_ += static_cast<std::size_t>(m.position(0) + m.length(0));
            return std::vector<std::string>(m.begin(), m.end());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !read_some(std::min(left, 100ms))) {
            return std::nullopt;
        }
    }
}

void PtyChild::type(const std::string &keys)
{
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("cannot type at the terminal");
    }
}

bool PtyChild::running()
{
    if (pid_ < 0) {
        return false;
    }
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int PtyChild::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            return -1;
        }
        read_some(10ms);
    }
    // What it wrote just before it ended is still in the terminal.
    for (pollfd p{master_, POLLIN, 0}; !closed_ && ::poll(&p, 1, 0) > 0;) {
        read_some(0ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void PtyChild::kill()
{
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
}

}  // namespace probe_board
