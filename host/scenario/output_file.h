// An output of a run (VCD, record, EEPROM, JUnit report), written to a temporary file beside its
// target and renamed into place when the run ends: a reader never sees half a file, and of two
// runs writing the same file one is left whole. A symbolic link is followed to its target, which
// is written and renamed onto: the link stays a link. What is not a regular file (a device such as
// /dev/null or /dev/full, a pipe) is written in place as a stream, and so is one of this
// process's descriptors named through /proc (/dev/stdout, /dev/fd/N): its file is shared with the
// shell's redirection, whatever else the program writes there, and must not be replaced.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace scenario {

// The end of the chain of symbolic links that `path` names, or `path` when it is no link. A link
// into /proc (a descriptor, "pipe:[N]") is the end: its target is not a path. Dangling links
// end at the path they point to. "" with `error` set (ELOOP) for a chain too long or circular.
std::string follow_links(const std::string &path, int &error);

class OutputFile {
public:
    enum class Writing {
        whole,        // to a temporary file, renamed into place by commit()
        as_it_goes,   // straight into the target (a log followed while it grows)
    };

    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Creates the temporary file (or opens the target); false with "PATH: reason".
    bool open(const std::string &path, std::string &error, Writing writing = Writing::whole);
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
    std::string path_;    // as given, for messages
    std::string target_;  // where the temporary file is renamed to
    std::string temp_;    // empty when written in place
    int fd_ = -1;
    std::unique_ptr<Buffer, BufferDeleter> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

}  // namespace scenario
