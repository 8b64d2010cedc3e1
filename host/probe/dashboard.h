// The live dashboard: a web page served on loopback, fed over server-sent events, with the
// bench commands behind a per-session token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bench.h"
#include "probe/target.h"

namespace probe {

// The board's inputs as switches, where the target is the emulated board, whose simulator takes
// scenario lines on a control connection of its own. None on a real machine.
class BoardInputs {
public:
    virtual ~BoardInputs() = default;
    virtual std::vector<std::string> names() const = 0;  // controller names, IN_...
    virtual void set(const std::string &name, bool high) = 0;
};

// A connection to the target with the image verified; made again after OpenOCD went away.
struct Session {
    std::unique_ptr<TclRpc> rpc;
    std::unique_ptr<Target> target;
};
using Connect = std::function<Session()>;

struct DashboardOptions {
    uint16_t port = 8080;  // 0: any free port
    bool allow_commands = false;
    double rate = 5;  // record frames a second
    Timing timing;
    std::ostream *log = nullptr;     // refused requests, connection changes
    std::ostream *banner = nullptr;  // the address, once listening
    BoardInputs *board = nullptr;
};

// Serves until `stop`; returns the exit status.
int run_dashboard(const Image &image, const Connect &connect, const DashboardOptions &options,
                  const std::atomic<bool> &stop);

// The page itself, built in from dashboard_page.html.
const char *dashboard_page();

}  // namespace probe
