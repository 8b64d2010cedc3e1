// Real programs for the end-to-end tests: started on loopback ports, always stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace debug_test {

bool program_available(const std::string &name);
// A loopback port nothing listens on right now.
std::uint16_t free_port();
std::string read_file(const std::string &path);

class ChildProcess {
public:
    // Output (stdout and stderr) goes to output_path. The child dies with the test process.
    ChildProcess(const std::vector<std::string> &argv, const std::string &output_path);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool running();
    // The exit status, or -1 when it has not ended within the timeout (it is then killed).
    int wait(std::chrono::milliseconds timeout);
    void kill();
    // Sends the signal (SIGTERM: ask it to end) if it still runs.
    void signal(int number);

private:
    int pid_ = -1;
    int status_ = -1;
};

// OpenOCD with the project's configuration for the emulated board, driven through its Tcl
// server.
class OpenOcd {
public:
    OpenOcd(const std::string &config, std::uint16_t bitbang_port, const std::string &log_path,
            const std::vector<std::string> &extra_commands = {});
    ~OpenOcd();

    // The command's result ("capture" keeps what it prints); throws std::runtime_error when
    // OpenOCD does not answer in time.
    std::string command(const std::string &tcl, std::chrono::seconds timeout = std::chrono::seconds(60));
    std::uint16_t gdb_port() const { return gdb_port_; }
    std::uint16_t tcl_port() const { return tcl_port_; }
    // Stops it abruptly, as a crash would (SIGKILL), or asks it to (SIGTERM).
    void signal(int number) { process_->signal(number); }
    std::string log() const { return read_file(log_path_); }

private:
    bool connect_tcl();

    std::string log_path_;
    std::uint16_t gdb_port_ = 0;
    std::uint16_t tcl_port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    int tcl_ = -1;
};

}  // namespace debug_test
