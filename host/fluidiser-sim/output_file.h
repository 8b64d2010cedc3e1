// An output of a run (VCD, record, EEPROM, JUnit report), written to a temporary file beside its
// target and renamed into place when the run ends: a reader never sees half a file, and of two
// runs writing the same file one is left whole. A target that exists and is not a regular file
// (a device such as /dev/null or /dev/full, a pipe) is written in place.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace scenario {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Creates the temporary file; false with "PATH: reason".
    bool open(const std::string &path, std::string &error);
    bool is_open() const { return fd_ >= 0; }
    std::ostream &stream() { return *stream_; }
    // A write has failed; the rest is not written. error() gives "PATH: cannot write: reason".
    bool failed() const;
    std::string error() const;

    // Writes out what is buffered, closes, and renames into place; false with "PATH: reason".
    bool commit(std::string &error);
    void discard();  // removes the temporary file

private:
    class Buffer;
    struct BufferDeleter {
        void operator()(Buffer *buffer) const;
    };
    std::string path_;
    std::string temp_;  // empty when written in place
    int fd_ = -1;
    std::unique_ptr<Buffer, BufferDeleter> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

}  // namespace scenario
