#include "chart.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "errors.h"
#include "names.h"

namespace probe {
namespace {

struct ChartLayout {
    const char *index;  // the chart's next-sample index; the buffer length when idle
    std::vector<const char *> buffers;
    const char *channel;  // nullptr: the fan output
    double period_ms;     // a sample every 2nd (every 4th) 2 ms interrupt
};

const ChartLayout &layout(ChartKind kind)
{
    static const ChartLayout current{"chart_idx",
                                     {"diag_i_chart_data", "diag_v_chart_data"},
                                     "chart_channel",
                                     4.0};
    static const ChartLayout fan{"fan_chart_idx",
                                 {"diag_fan_i_chart_data", "diag_fan_v_chart_data", "diag_fan_o_chart_data"},
                                 nullptr,
                                 8.0};
    return kind == ChartKind::current ? current : fan;
}

uint32_t fan_channel(const Image &image)
{
    if (const auto *list = image.enumeration("output_channels")) {
        for (const Enumerator &e : *list) {
            if (e.name == "OUT_FAN") {
                return static_cast<uint32_t>(e.value);
            }
        }
    }
    return 0;
}

}  // namespace

ChartWatcher::ChartWatcher(Target &target) : target_(target) {}

bool ChartWatcher::available(ChartKind kind) const
{
    const ChartLayout &l = layout(kind);
    if (!target_.has_variable(l.index)) {
        return false;
    }
    return std::all_of(l.buffers.begin(), l.buffers.end(),
                       [&](const char *b) { return target_.has_variable(b); });
}

Chart ChartWatcher::read(ChartKind kind)
{
    const ChartLayout &l = layout(kind);
    Chart chart;
    chart.kind = kind;
    chart.period_ms = l.period_ms;
    chart.channel = l.channel != nullptr ? target_.read_scalar(l.channel) : fan_channel(target_.image());
    chart.output = target_.image().output_name(chart.channel);
    for (const char *b : l.buffers) {
        chart.series.push_back({b, target_.read_variable(b)});
    }
    return chart;
}

std::optional<Chart> ChartWatcher::poll()
{
    for (const ChartKind kind : {ChartKind::current, ChartKind::fan}) {
        if (!available(kind)) {
            continue;
        }
        const ChartLayout &l = layout(kind);
        const uint32_t samples = target_.image().find_variable(l.buffers[0])->count;
        const bool running = target_.read_scalar(l.index) < samples;
        bool &was = running_[static_cast<int>(kind)];
        const bool completed = was && !running;
        was = running;
        if (completed) {
            return read(kind);
        }
    }
    return std::nullopt;
}

std::optional<Chart> wait_chart(Target &target, std::optional<ChartKind> kind,
                                std::chrono::milliseconds limit, std::chrono::milliseconds poll)
{
    ChartWatcher watcher(target);
    if (kind ? !watcher.available(*kind)
             : !watcher.available(ChartKind::current) && !watcher.available(ChartKind::fan)) {
        throw ProbeError(Failure::image, target.image().path + ": no chart index and buffers in the debug information");
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto chart = watcher.poll(); chart && (!kind || chart->kind == *kind)) {
            return chart;
        }
        std::this_thread::sleep_for(poll);
    }
    return std::nullopt;
}

void write_chart_csv(std::ostream &out, const Chart &chart)
{
    out << "sample,time_ms";
    for (const ChartSeries &s : chart.series) {
        out << ',' << s.name;
    }
    out << '\n';
    const std::size_t n = chart.series.empty() ? 0 : chart.series[0].samples.size();
    for (std::size_t i = 0; i < n; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "%g", static_cast<double>(i + 1) * chart.period_ms);
        out << i << ',' << time;
        for (const ChartSeries &s : chart.series) {
            out << ',' << (i < s.samples.size() ? s.samples[i] : 0);
        }
        out << '\n';
    }
}

void write_chart_svg(std::ostream &out, const Chart &chart)
{
    constexpr double width = 720, height = 360, left = 60, right = 20, top = 40, bottom = 50;
    constexpr double full_scale = machine::converter_full_scale;
    const char *colours[] = {"#c0392b", "#2471a3", "#7d8c2a"};
    const std::size_t n = chart.series.empty() ? 0 : chart.series[0].samples.size();
    const double span_ms = static_cast<double>(n) * chart.period_ms;
    const auto x = [&](double ms) { return left + (width - left - right) * ms / (span_ms > 0 ? span_ms : 1); };
    const auto y = [&](double counts) { return height - bottom - (height - top - bottom) * counts / full_scale; };
    char buf[256];
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::snprintf(buf, sizeof buf, "<text x=\"%g\" y=\"22\" font-size=\"15\">%s chart, %s (channel %u): raw counts against time</text>\n",
                  left, chart.kind == ChartKind::current ? "Current" : "Fan", chart.output.c_str(), chart.channel);
    out << buf;
    for (int counts = 0; counts <= 4000; counts += 1000) {
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#ddd\"/><text x=\"%g\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n",
                      left, y(counts), width - right, y(counts), left - 6, y(counts) + 4, counts);
        out << buf;
    }
    const int step_ms = span_ms > 250 ? 50 : 25;
    for (int ms = 0; ms <= static_cast<int>(span_ms); ms += step_ms) {
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#eee\"/><text x=\"%.1f\" y=\"%g\" text-anchor=\"middle\">%d</text>\n",
                      x(ms), top, x(ms), height - bottom, x(ms), height - bottom + 16, ms);
        out << buf;
    }
    std::snprintf(buf, sizeof buf, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">time since the chart started, ms</text>\n",
                  (left + width - right) / 2, height - 12);
    out << buf;
    for (std::size_t s = 0; s < chart.series.size(); ++s) {
        out << "<polyline fill=\"none\" stroke-width=\"" << (s == 0 ? 2 : 1) << "\" stroke=\"" << colours[s % 3]
            << "\" points=\"";
        for (std::size_t i = 0; i < chart.series[s].samples.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", i == 0 ? "" : " ",
                          x(static_cast<double>(i + 1) * chart.period_ms), y(chart.series[s].samples[i]));
            out << buf;
        }
        out << "\"/>\n";
        std::snprintf(buf, sizeof buf, "<text x=\"%g\" y=\"%g\" fill=\"%s\">%s</text>\n",
                      left + 10 + 190.0 * static_cast<double>(s), top - 4, colours[s % 3], chart.series[s].name.c_str());
        out << buf;
    }
    out << "</svg>\n";
}

}  // namespace probe
