#include "record_log.h"

#include <cstdio>
#include <thread>

#include "errors.h"
#include "record_view.h"

namespace probe {
namespace {

constexpr const char *heartbeat_counter = "led_blink_count";

}  // namespace

namespace {

// What a member shows, by the controller's name: the out_t arrays by their index, an input's
// level by its input; "" for the rest.
std::string controller_label(const Image &image, const Member &m, const std::vector<InputRow> &inputs)
{
    for (const std::string array : {"output[", "output_led[", "diag_output["}) {
        if (m.name.starts_with(array)) {
            return image.output_name(static_cast<uint32_t>(std::stoul(m.name.substr(array.size()))));
        }
    }
    for (const InputRow &row : inputs) {
        if (row.level == &m) {
            return row.name;
        }
    }
    return "";
}

bool is_state(const Member &m) { return m.name == "fsc_state"; }

}  // namespace

void write_record_header(std::ostream &out, const Image &image)
{
    const std::vector<InputRow> inputs = input_rows(image);
    out << "time";
    for (const Member &m : image.members) {
        const std::string label = controller_label(image, m, inputs);
        out << ',' << m.name << (label.empty() ? "" : ":" + label);
        if (is_state(m)) {
            out << ",fsc_state_name";
        }
    }
    out << '\n';
}

void write_record_row(std::ostream &out, const Image &image, std::chrono::nanoseconds time,
                      const Snapshot &record)
{
    const auto ns = static_cast<unsigned long long>(time.count() < 0 ? 0 : time.count());
    char text[40];
    std::snprintf(text, sizeof text, "%llu.%09llu", ns / 1'000'000'000ull, ns % 1'000'000'000ull);
    out << text;
    for (const Member &m : image.members) {
        const uint32_t value = record.value(m);
        out << ',' << value;
        if (is_state(m)) {
            out << ',' << image.state_name(value).value_or("");
        }
    }
    out << '\n';
}

RefreshWatcher::RefreshWatcher(Target &target) : target_(target)
{
    if (!target.has_variable(heartbeat_counter)) {
        throw ProbeError(Failure::image, target.image().path + ": no variable " + heartbeat_counter +
                                             " in the debug information, by which to notice the refreshes");
    }
}

std::optional<Snapshot> RefreshWatcher::poll()
{
    const uint32_t count = target_.read_scalar(heartbeat_counter);
    const bool first = !last_.has_value();
    const bool moved = !first && count != *last_;
    last_ = count;
    // A restart or the entry into output-test mode clears the counter at the refresh itself;
    // its next step, to 1, is the one that marks the period.
    if (!moved || count == 0) {
        return std::nullopt;
    }
    return target_.read_record();
}

std::size_t record_rows(Target &target, std::ostream &out, std::size_t rows,
                        std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                        const std::function<bool()> &stop)
{
    RefreshWatcher watcher(target);
    write_record_header(out, target.image());
    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0;
    while ((rows == 0 || written < rows) && !stop()) {
        const auto now = std::chrono::steady_clock::now();
        if (limit.count() > 0 && now - start >= limit) {
            break;
        }
        if (auto record = watcher.poll()) {
            write_record_row(out, target.image(), std::chrono::steady_clock::now() - start, *record);
            out.flush();
            ++written;
        }
        std::this_thread::sleep_for(poll);
    }
    return written;
}

}  // namespace probe
