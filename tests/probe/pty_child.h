// A program on a pseudo-terminal, as an operator at a console runs it: its standard input,
// output and error are the terminal, which the test reads and types into.
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace probe_board {

class PtyChild {
public:
    // The child dies with the test process.
    explicit PtyChild(const std::vector<std::string> &argv);
    ~PtyChild();
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    // The next match of `pattern` in what the program has written since the last match; its
    // groups, the whole match first. Nothing when the program ends or `timeout` passes first.
    std::optional<std::vector<std::string>> next(const std::regex &pattern, std::chrono::milliseconds timeout);
    // Keys typed at the terminal ("\r" is the Enter key).
    void type(const std::string &keys);
    // Everything the program wrote so far.
    const std::string &output() const { return output_; }
    bool running();
    // The exit status, or -1 when it has not ended within the timeout (it is then killed);
    // reads its output to the end meanwhile.
    int wait(std::chrono::milliseconds timeout);

private:
    // Reads what is there, waiting at most `timeout`; false at the end of the output.
    bool read_some(std::chrono::milliseconds timeout);
    void kill();

    int pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    bool closed_ = false;
    std::string output_;
    std::size_t seen_ = 0;
};

}  // namespace probe_board
