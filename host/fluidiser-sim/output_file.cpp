#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace scenario {

// Writes straight to the descriptor and keeps the first error's errno, which an ofstream loses.
class OutputFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd) { setp(data_.data(), data_.data() + data_.size()); }
    int error() const { return error_; }
    bool flush_all() { return write_out() && error_ == 0; }

protected:
    int_type overflow(int_type c) override
    {
        if (!write_out()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return write_out() ? 0 : -1; }

private:
    bool write_out()
    {
        const char *from = pbase();
        const char *to = pptr();
        while (error_ == 0 && from < to) {
            const ssize_t n = ::write(fd_, from, static_cast<std::size_t>(to - from));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                break;
            }
            from += n;
        }
        setp(data_.data(), data_.data() + data_.size());
        return error_ == 0;
    }

    int fd_;
    int error_ = 0;
    std::array<char, 1 << 16> data_{};
};

void OutputFile::BufferDeleter::operator()(Buffer *buffer) const { delete buffer; }

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, std::string &error)
{
    discard();
    path_ = path;
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        error = path + ": is a directory";
        return false;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
    } else {
        if (exists && ::access(path.c_str(), W_OK) != 0) {
            error = path + ": cannot write: " + std::strerror(errno);
            return false;
        }
        const std::filesystem::path target(path);
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
        temp_ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkstemp(temp_.data());
        if (fd_ < 0) {
            temp_.clear();
        } else {
            // mkstemp's 0600 would stay on the renamed file: give it the target's mode, or
            // what a new file gets.
            mode_t mode = info.st_mode & 07777;
            if (!exists) {
                const mode_t mask = ::umask(0);
                ::umask(mask);
                mode = 0666 & ~mask;
            }
            ::fchmod(fd_, mode);
        }
    }
    if (fd_ < 0) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    buffer_.reset(new Buffer(fd_));
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    return true;
}

bool OutputFile::failed() const { return buffer_ && buffer_->error() != 0; }

std::string OutputFile::error() const
{
    return path_ + ": cannot write: " + std::strerror(buffer_ ? buffer_->error() : EBADF);
}

bool OutputFile::commit(std::string &error)
{
    if (fd_ < 0) {
        error = path_ + ": cannot write: not open";
        return false;
    }
    const bool written = buffer_->flush_all();
    int saved = written ? 0 : buffer_->error();
    if (::close(fd_) != 0 && saved == 0) {
        saved = errno;
    }
    fd_ = -1;
    if (saved == 0 && !temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) {
        saved = errno;
    }
    if (saved != 0) {
        error = path_ + ": cannot write: " + std::strerror(saved);
        discard();
        return false;
    }
    temp_.clear();
    stream_.reset();
    buffer_.reset();
    return true;
}

void OutputFile::discard()
{
    stream_.reset();
    buffer_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace scenario
