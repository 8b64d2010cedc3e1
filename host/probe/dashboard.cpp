#include "dashboard.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "chart.h"
#include "errors.h"
#include "record_view.h"
#include "scenario.h"
#include "values.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kept_events = 64;
constexpr milliseconds chart_poll{20};
constexpr milliseconds reconnect_pause{1000};
// Each event stream holds one of the server's threads while it is open: a few, for the page in a
// tab or two, and threads to spare beyond them for the page's own requests.
constexpr std::size_t max_event_streams = 4;
constexpr std::size_t spare_threads = 4;
// No response may be framed (a foreign page could have the buttons clicked through the frame) or
// load anything; the page runs only its own script and style, marked with a nonce new with each
// load.
constexpr const char *plain_policy = "default-src 'none'; frame-ancestors 'none'";

std::string page_policy(const std::string &nonce)
{
    return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
           "'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// A line for the terminal: a peer's bytes (a path, a header, a command's words) cannot drive it.
std::string terminal_line(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string make_token()
{
    std::random_device random;
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) {
        char part[16];
        std::snprintf(part, sizeof part, "%08x", random());
        out << part;
    }
    return out.str();
}

std::string layout_json(const Image &image, const DashboardOptions &options)
{
    std::ostringstream out;
    out << "{\"members\":[";
    for (std::size_t i = 0; i < image.members.size(); ++i) {
        out << (i ? "," : "") << json_string(image.members[i].name);
    }
    out << "],\"states\":[";
    for (std::size_t i = 0; i < image.states().size(); ++i) {
        out << (i ? "," : "") << "{\"name\":" << json_string(image.states()[i].name)
            << ",\"value\":" << image.states()[i].value << "}";
    }
    out << "],\"outputs\":[";
    const std::size_t outputs = expand_member(image, "output").size();
    for (std::size_t ch = 0; ch < outputs; ++ch) {
        out << (ch ? "," : "") << json_string(image.output_name(static_cast<uint32_t>(ch)));
    }
    out << "],\"inputs\":[";
    const auto rows = input_rows(image);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out << (i ? "," : "") << "{\"name\":" << json_string(rows[i].name) << ",\"level\":"
            << (rows[i].level ? json_string(rows[i].level->name) : "null") << ",\"reading\":"
            << (rows[i].reading ? json_string(rows[i].reading->name) : "null") << "}";
    }
    out << "],\"board\":[";
    if (options.board != nullptr) {
        const auto names = options.board->names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            out << (i ? "," : "") << json_string(names[i]);
        }
    }
    out << "],\"allow_commands\":" << (options.allow_commands ? "true" : "false")
        << ",\"image\":" << json_string(image.path) << "}";
    return out.str();
}

std::string record_json(const Image &image, const Snapshot &s, std::optional<uint32_t> testing)
{
    std::ostringstream out;
    out << "{\"values\":{";
    for (std::size_t i = 0; i < image.members.size(); ++i) {
        out << (i ? "," : "") << json_string(image.members[i].name) << ":" << s.value(image.members[i]);
    }
    const uint32_t state = s.value(member(image, "fsc_state"));
    out << "},\"state\":" << json_string(image.state_name(state).value_or(std::to_string(state)))
        << ",\"testing\":" << (testing ? std::to_string(*testing) : "null") << "}";
    return out.str();
}

std::string chart_json(const Chart &chart)
{
    std::ostringstream out;
    out << "{\"kind\":\"" << (chart.kind == ChartKind::current ? "current" : "fan")
        << "\",\"output\":" << json_string(chart.output) << ",\"channel\":" << chart.channel
        << ",\"period_ms\":" << chart.period_ms << ",\"series\":[";
    for (std::size_t s = 0; s < chart.series.size(); ++s) {
        out << (s ? "," : "") << "{\"name\":" << json_string(chart.series[s].name) << ",\"samples\":[";
        for (std::size_t i = 0; i < chart.series[s].samples.size(); ++i) {
            out << (i ? "," : "") << chart.series[s].samples[i];
        }
        out << "]}";
    }
    out << "]}";
    return out.str();
}

// What the poller has seen, for every open event stream.
class Feed {
public:
    void publish(const std::string &event, const std::string &data, int chart_kind = -1)
    {
        {
            std::lock_guard lock(mutex_);
            const std::string text = "event: " + event + "\ndata: " + data + "\n\n";
            events_.push_back({++seq_, text});
            if (events_.size() > kept_events) {
                events_.pop_front();
            }
            if (chart_kind >= 0) {
                last_chart_[chart_kind] = text;
            }
            if (event == "status") {
                status_ = text;
            }
        }
        changed_.notify_all();
    }

    // The events after `seen`; on a stream's first call also the latest status and charts.
    std::string next(uint64_t &seen, bool first, milliseconds limit, const std::atomic<bool> &stop)
    {
        std::unique_lock lock(mutex_);
        std::string out;
        if (first) {
            out = status_ + last_chart_[0] + last_chart_[1];
            if (!events_.empty()) {
                seen = events_.back().first - 1;
            }
        }
        changed_.wait_for(lock, limit, [&] { return stop || (!events_.empty() && events_.back().first > seen); });
        for (const auto &[seq, text] : events_) {
            if (seq > seen) {
                out += text;
                seen = seq;
            }
        }
        return out;
    }

    void wake() { changed_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    uint64_t seq_ = 0;
    std::string last_chart_[2];
    std::string status_;
};

class Dashboard {
public:
    Dashboard(const Image &image, const Connect &connect, const DashboardOptions &options,
              const std::atomic<bool> &stop)
        : image_(image), connect_(connect), options_(options), stop_(stop), token_(make_token())
    {
    }

    int run()
    {
        // SO_REUSEADDR alone, against cpp-httplib's SO_REUSEPORT, with which a second dashboard on
        // the same port would start and the kernel share the requests out between the two.
        server_.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.new_task_queue = [] { return new httplib::ThreadPool(max_event_streams + spare_threads); };
        errno = 0;
        const int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                            : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
        if (port <= 0) {
            const int error = errno;
            log("cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                (error == EADDRINUSE ? ": the port is in use (another dashboard?); --port 0 picks a free one"
                 : error != 0        ? ": " + std::string(std::strerror(error))
                                     : ""));
            return static_cast<int>(Failure::usage);
        }
        port_ = static_cast<uint16_t>(port);
        routes();
        std::thread poller([this] { poll(); });
        std::thread server([this] { server_.listen_after_bind(); });
        if (options_.banner != nullptr) {
            *options_.banner << "dashboard: http://127.0.0.1:" << port_ << "/ ("
                             << (options_.allow_commands ? "commands allowed" : "read-only") << ")" << std::endl;
        }
        while (!stop_) {
            std::this_thread::sleep_for(milliseconds(50));
        }
        feed_.wake();
        server_.stop();
        server.join();
        poller.join();
        return 0;
    }

private:
    void log(const std::string &line)
    {
        if (options_.log != nullptr) {
            std::lock_guard lock(log_mutex_);
            *options_.log << "dashboard: " << terminal_line(line) << std::endl;
        }
    }

    // The connection's state, logged when it changes: not once a second while OpenOCD is away.
    void log_connection(const std::string &line)
    {
        if (line != connection_logged_) {
            log(line);
            connection_logged_ = line;
        }
    }

    // An event stream's place, given back when its response is done with, however it ends.
    class StreamPlace {
    public:
        explicit StreamPlace(std::atomic<std::size_t> &open) : open_(open) {}
        ~StreamPlace() { --open_; }
        StreamPlace(const StreamPlace &) = delete;
        StreamPlace &operator=(const StreamPlace &) = delete;

    private:
        std::atomic<std::size_t> &open_;
    };
    std::shared_ptr<StreamPlace> take_stream()
    {
        std::size_t open = streams_.load();
        do {
            if (open >= max_event_streams) {
                return nullptr;
            }
        } while (!streams_.compare_exchange_weak(open, open + 1));
        return std::make_shared<StreamPlace>(streams_);
    }

    bool allowed_host(const httplib::Request &req) const
    {
        const std::string host = req.get_header_value("Host");
        const std::string p = ":" + std::to_string(port_);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }

    bool allowed_origin(const httplib::Request &req) const
    {
        if (!req.has_header("Origin")) {
            return true;
        }
        const std::string origin = req.get_header_value("Origin");
        const std::string p = ":" + std::to_string(port_);
        return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
    }

    void refuse(const httplib::Request &req, httplib::Response &res, int status, const std::string &why)
    {
        log("refused " + req.method + " " + req.path + " from " + req.remote_addr + ": " + why);
        res.status = status;
        res.set_content("{\"error\":" + json_string(why) + "}", "application/json");
    }

    // Every state-changing request: POST, from the page's origin, with the session's token.
    bool admit(const httplib::Request &req, httplib::Response &res)
    {
        if (req.get_header_value("X-Probe-Token") != token_) {
            refuse(req, res, 403, "missing or wrong session token");
            return false;
        }
        if (!req.has_header("Origin")) {
            refuse(req, res, 403, "no Origin");
            return false;
        }
        if (!options_.allow_commands) {
            refuse(req, res, 403, "read-only: start the dashboard with --allow-commands");
            return false;
        }
        return true;
    }

    std::shared_ptr<Session> session()
    {
        std::lock_guard lock(session_mutex_);
        return session_;
    }

    void routes()
    {
        server_.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("X-Content-Type-Options", "nosniff");
            if (!res.has_header("Content-Security-Policy")) {
                res.set_header("Content-Security-Policy", plain_policy);
            }
        });
        server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            if (!allowed_host(req)) {
                refuse(req, res, 403, "foreign Host '" + req.get_header_value("Host") + "'");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!allowed_origin(req)) {
                refuse(req, res, 403, "foreign Origin '" + req.get_header_value("Origin") + "'");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.Get("/", [this](const httplib::Request &, httplib::Response &res) {
            std::string page = dashboard_page();
            const std::string nonce = make_token();
            const auto fill = [&page](const std::string &mark, const std::string &value) {
                for (std::size_t at; (at = page.find(mark)) != std::string::npos;) {
                    page.replace(at, mark.size(), value);
                }
            };
            fill("%%PROBE_TOKEN%%", token_);
            fill("%%PROBE_NONCE%%", nonce);
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy", page_policy(nonce));
            res.set_content(page, "text/html; charset=utf-8");
        });
        server_.Get("/favicon.ico", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
        server_.Get("/api/layout", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(layout_json(image_, options_), "application/json");
        });
        server_.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
            auto stream = take_stream();
            if (!stream) {
                refuse(req, res, 503,
                       "already " + std::to_string(max_event_streams) +
                           " event streams open: close another dashboard page");
                return;
            }
            res.set_header("Cache-Control", "no-cache");
            auto seen = std::make_shared<uint64_t>(0);
            auto first = std::make_shared<bool>(true);
            res.set_chunked_content_provider("text/event-stream", [this, seen, first, stream](std::size_t, httplib::DataSink &sink) {
                std::string out = feed_.next(*seen, *first, milliseconds(1000), stop_);
                *first = false;
                if (stop_) {
                    sink.done();
                    return false;
                }
                if (out.empty()) {
                    out = ": idle\n\n";
                }
                return sink.write(out.data(), out.size());
            });
        });
        server_.Post("/api/bench", [this](const httplib::Request &req, httplib::Response &res) {
            if (!admit(req, res)) {
                return;
            }
            std::istringstream in(req.get_param_value("words"));
            std::vector<std::string> words;
            for (std::string w; in >> w;) {
                words.push_back(w);
            }
            const auto s = session();
            if (!s) {
                refuse(req, res, 503, "not connected to the target");
                return;
            }
            try {
                log("bench " + req.get_param_value("words"));
                const BenchOutcome outcome = run_bench(*s->target, words, options_.timing);
                res.set_content("{\"confirmed\":" + std::string(outcome.confirmed ? "true" : "false") +
                                    ",\"report\":" + json_string(outcome.report) + "}",
                                "application/json");
            } catch (const ProbeError &e) {
                refuse(req, res, e.failure() == Failure::usage ? 400 : 503, e.what());
            }
        });
        server_.Post("/api/board", [this](const httplib::Request &req, httplib::Response &res) {
            if (!admit(req, res)) {
                return;
            }
            if (options_.board == nullptr) {
                refuse(req, res, 404, "the target has no board inputs to set");
                return;
            }
            const std::string input = req.get_param_value("input");
            const std::string level = req.get_param_value("level");
            // The name goes into a control line: only the board's own names, which are the
            // image's inputs, can be sent.
            const auto names = options_.board->names();
            if (std::find(names.begin(), names.end(), input) == names.end()) {
                refuse(req, res, 400, "unknown board input '" + scenario::excerpt(input) + "': not one of the image's inputs");
                return;
            }
            if (level != "high" && level != "low") {
                refuse(req, res, 400, "level must be high or low");
                return;
            }
            try {
                log("board " + input + " " + level);
                options_.board->set(input, level == "high");
                res.set_content("{\"confirmed\":true}", "application/json");
            } catch (const ProbeError &e) {
                refuse(req, res, e.failure() == Failure::usage ? 400 : 503, e.what());
            }
        });
    }

    void poll()
    {
        std::unique_ptr<ChartWatcher> charts;
        auto next_frame = Clock::now();
        const auto frame = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(1.0 / options_.rate));
        while (!stop_) {
            auto s = session();
            if (!s) {
                try {
                    s = std::make_shared<Session>(connect_());
                    charts = std::make_unique<ChartWatcher>(*s->target);
                    std::lock_guard lock(session_mutex_);
                    session_ = s;
                } catch (const ProbeError &e) {
                    feed_.publish("status", "{\"connected\":false,\"message\":" + json_string(e.what()) + "}");
                    log_connection(e.what());
                    sleep(reconnect_pause);
                    continue;
                }
                feed_.publish("status", "{\"connected\":true,\"message\":" + json_string("connected to " + s->target->where()) + "}");
                log_connection("connected to " + s->target->where());
            }
            try {
                if (auto chart = charts->poll()) {
                    feed_.publish("chart", chart_json(*chart), chart->kind == ChartKind::current ? 0 : 1);
                }
                if (Clock::now() >= next_frame) {
                    next_frame = Clock::now() + frame;
                    std::optional<uint32_t> testing;
                    if (s->target->has_variable("testing")) {
                        testing = s->target->read_scalar("testing");
                    }
                    feed_.publish("record", record_json(image_, s->target->read_record(), testing));
                }
            } catch (const ProbeError &e) {
                {
                    std::lock_guard lock(session_mutex_);
                    session_.reset();
                }
                feed_.publish("status", "{\"connected\":false,\"message\":" + json_string(e.what()) + "}");
                log_connection(e.what());
                sleep(reconnect_pause);
                continue;
            }
            sleep(chart_poll);
        }
    }

    void sleep(milliseconds pause) const
    {
        const auto until = Clock::now() + pause;
        while (!stop_ && Clock::now() < until) {
            std::this_thread::sleep_for(std::min(pause, milliseconds(20)));
        }
    }

    const Image &image_;
    const Connect &connect_;
    const DashboardOptions &options_;
    const std::atomic<bool> &stop_;
    const std::string token_;
    httplib::Server server_;
    uint16_t port_ = 0;
    Feed feed_;
    std::mutex session_mutex_;
    std::shared_ptr<Session> session_;
    std::mutex log_mutex_;
    std::string connection_logged_;  // the poller's own
    std::atomic<std::size_t> streams_{0};
};

}  // namespace

int run_dashboard(const Image &image, const Connect &connect, const DashboardOptions &options,
                  const std::atomic<bool> &stop)
{
    Dashboard dashboard(image, connect, options, stop);
    return dashboard.run();
}

}  // namespace probe
