#include "output_paths.h"

#include <sys/stat.h>

#include <filesystem>

#include "output_file.h"

namespace scenario {
namespace {

// A key that two names of one file share; empty for what is not compared.
std::string identity(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            return "";
        }
        return "file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
    // Not there yet: where writing it lands, through a dangling link too.
    int loop = 0;
    const std::string target = follow_links(path, loop);
    if (loop != 0) {
        return "";
    }
    std::error_code ec;
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(target, ec), ec);
    return ec ? "path " + target : "path " + resolved.string();
}

}  // namespace

bool check_distinct_paths(const std::vector<NamedPath> &paths, std::string &error)
{
    std::vector<std::string> keys;
    for (const NamedPath &p : paths) {
        keys.push_back(p.path.empty() ? "" : identity(p.path));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!keys[i].empty() && keys[i] == keys[j]) {
                error = paths[i].role + " " + paths[i].path + " is the same file as " +
                        paths[j].role + (paths[j].path == paths[i].path ? "" : " " + paths[j].path);
                return false;
            }
        }
    }
    return true;
}

}  // namespace scenario
