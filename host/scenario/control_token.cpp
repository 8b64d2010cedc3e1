#include "control_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "read_bounded.h"
#include "scenario.h"

namespace scenario {
namespace {

std::string reason(int error) { return std::strerror(error); }

// An environment variable naming a directory: only an absolute path counts, as the XDG base
// directory rules have it.
std::string absolute_env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

std::string make_control_token()
{
    unsigned char bytes[control_token_length / 2];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "control: getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool is_control_token(std::string_view text)
{
    if (text.size() != control_token_length) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string control_token_dir()
{
    if (const std::string runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty()) {
        return runtime + "/fluidiser-sim";
    }
    std::string tmp = absolute_env("TMPDIR");
    if (tmp.empty()) {
        tmp = "/tmp";
    }
    return tmp + "/fluidiser-sim-" + std::to_string(::geteuid());
}

std::string default_control_token_file(uint16_t port)
{
    return control_token_dir() + "/control-" + std::to_string(port) + ".token";
}

bool make_private_dir(const std::string &dir, std::string &error)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir + ": " + reason(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        error = "cannot make " + dir + ": " + reason(errno);
        return false;
    }
    // A directory another user made, or one others may enter, would hand them the token.
    if (!S_ISDIR(info.st_mode)) {
        error = dir + " is not a directory (a link?): the token would not be private there";
    } else if (info.st_uid != ::geteuid()) {
        error = dir + " belongs to user " + std::to_string(info.st_uid) + ": the token would not be private there";
    } else if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = dir + " has mode " + mode + ", open to others: the token would not be private there";
    } else {
        return true;
    }
    error += " (remove it, or give --control-token-file)";
    return false;
}

bool write_control_token(const std::string &path, const std::string &token, std::string &error)
{
    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp makes the file 0600 from the start.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot write the control token to " + path + ": " + reason(errno);
        return false;
    }
    const std::string text = token + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_error = errno;
    if (::close(fd) != 0 || !written) {
        error = "cannot write the control token to " + path + ": " + reason(written ? errno : write_error);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write the control token to " + path + ": " + reason(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool read_control_token(const std::string &path, std::string &token, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read " + path + ": " + reason(errno);
        return false;
    }
    struct stat info {};
    char buffer[control_token_length + 2];
    long n = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        n = read_bounded(fd, buffer, sizeof buffer);
    }
    const int read_error = errno;
    ::close(fd);
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if (n < 0) {
        error = "cannot read " + path + ": " + reason(read_error);
        return false;
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    if (!is_control_token(text)) {
        error = path + " holds no control token ('" + excerpt(text) + "', not " +
                std::to_string(control_token_length) + " hex digits)";
        return false;
    }
    token = text;
    return true;
}

void remove_control_token(const std::string &path, const std::string &token)
{
    std::string held;
    std::string error;
    if (read_control_token(path, held, error) && held == token) {
        ::unlink(path.c_str());
    }
}

}  // namespace scenario
