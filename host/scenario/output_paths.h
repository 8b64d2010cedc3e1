// The files a run reads and writes must be distinct: two outputs on one file, or an output on
// the scenario, would leave one of them lost.
#pragma once

#include <string>
#include <vector>

namespace scenario {

struct NamedPath {
    std::string role;  // "--vcd", "the scenario", ...
    std::string path;
};

// False with a message naming both roles when two paths name the same file: the same regular
// file (also through a link), or the same path where none exists yet (also through a link that
// points to nothing yet). Devices and pipes are not compared: writing to /dev/null twice loses
// nothing.
bool check_distinct_paths(const std::vector<NamedPath> &paths, std::string &error);

}  // namespace scenario
