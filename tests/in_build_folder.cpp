// The test programs that read files name them relative to the folder they are built in, which is
// where CTest runs them, so that their objects hold no path of the clone's own and another clone
// of the same sources compiles to the same objects (the compiler cache serves it). Started by
// hand from anywhere else, such a program moves to that folder first.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Before the program's static objects are made, which may already read a file.
__attribute__((constructor(101))) void move_to_the_build_folder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        std::fprintf(stderr, "cannot read /proc/self/exe: %s\n", std::strerror(errno));
        std::exit(2);
    }
    path[length] = '\0';
    char *const slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return;
    *slash = '\0';
    if (::chdir(path) != 0) {
        std::fprintf(stderr, "cannot change to the program's folder %s: %s\n", path, std::strerror(errno));
        std::exit(2);
    }
}

}  // namespace
