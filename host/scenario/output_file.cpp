#include "output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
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

namespace {

// As many links as the kernel follows in one path.
constexpr int max_links = 40;

std::string parent_of(const std::string &path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// The kernel's own file systems: their files are interfaces (/proc/self/mem, /sys/...), not
// places for a run's output.
const char *kernel_file_system(const std::string &path)
{
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        return nullptr;
    }
    if (info.f_type == PROC_SUPER_MAGIC) {
        return "/proc";
    }
    if (info.f_type == SYSFS_MAGIC) {
        return "/sys";
    }
    return nullptr;
}

// The descriptor of this process that a link in /proc/PID/fd (or a thread's) names, or -1.
int own_descriptor(const std::string &link)
{
    const std::string name = std::filesystem::path(link).filename().string();
    int fd = -1;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size()) {
        return -1;
    }
    std::array<char, PATH_MAX> dir{};
    if (::realpath(parent_of(link).c_str(), dir.data()) == nullptr) {
        return -1;
    }
    const std::string real(dir.data());
    const std::string mine = "/proc/" + std::to_string(::getpid()) + "/";
    return real.starts_with(mine) && real.ends_with("/fd") ? fd : -1;
}

// A device or a pipe, written where it is. O_NONBLOCK only for the open: a FIFO without a reader
// is refused (ENXIO) rather than waited for.
int open_stream(const std::string &path, int extra_flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

bool is_link(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::string follow_links(const std::string &path, int &error)
{
    error = 0;
    std::string at = path;
    for (int hop = 0; hop <= max_links; ++hop) {
        if (!is_link(at)) {
            return at;
        }
        const std::string dir = parent_of(at);
        if (kernel_file_system(dir) != nullptr) {
            return at;
        }
        std::array<char, PATH_MAX> to{};
        const ssize_t n = ::readlink(at.c_str(), to.data(), to.size() - 1);
        if (n <= 0) {
            return at;
        }
        at = (std::filesystem::path(dir) / std::string(to.data(), static_cast<std::size_t>(n))).string();
    }
    error = ELOOP;
    return "";
}

void OutputFile::BufferDeleter::operator()(Buffer *buffer) const { delete buffer; }

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, std::string &error, Writing writing)
{
    discard();
    path_ = path;
    const auto cannot = [&](int e) {
        error = path + ": cannot write: " + std::strerror(e);
        return false;
    };
    if (path.empty()) {
        error = "an empty file name";
        return false;
    }
    int loop = 0;
    const std::string target = follow_links(path, loop);
    if (loop != 0) {
        return cannot(loop);
    }
    if (std::filesystem::path(target).filename().empty()) {
        error = path + ": names a directory, not a file";
        return false;
    }
    const std::string dir = parent_of(target);
    if (is_link(target)) {
        // A link into /proc: one of this process's descriptors (/dev/stdout) is shared, as the
        // shell's redirection opened it; another process's is opened anew, appended to.
        const int own = own_descriptor(target);
        if (own >= 0) {
            const int flags = ::fcntl(own, F_GETFL);
            if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
                error = path + ": cannot write: descriptor " + std::to_string(own) +
                        " is open for reading only";
                return false;
            }
            fd_ = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
        } else {
            fd_ = open_stream(target, O_APPEND);
        }
    } else {
        struct stat info {};
        const bool exists = ::stat(target.c_str(), &info) == 0;
        if (exists && S_ISDIR(info.st_mode)) {
            error = path + ": is a directory";
            return false;
        }
        if (exists && !S_ISREG(info.st_mode)) {
            fd_ = open_stream(target, 0);
        } else if (!exists && own_descriptor(target) >= 0) {
            return cannot(EBADF);  // /dev/stdout with the descriptor closed
        } else if (const char *kernel = kernel_file_system(exists ? target : dir)) {
            error = path + ": cannot write: a kernel file in " + kernel + ", not a file for an output";
            return false;
        } else if (exists && ::access(target.c_str(), W_OK) != 0) {
            return cannot(errno);
        } else if (writing == Writing::as_it_goes) {
            fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        } else {
            const std::string name = std::filesystem::path(target).filename().string();
            temp_ = (std::filesystem::path(dir) / ("." + name + ".XXXXXX")).string();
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
                target_ = target;
            }
        }
    }
    if (fd_ < 0) {
        return cannot(errno);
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
    if (saved == 0 && !temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) {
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
