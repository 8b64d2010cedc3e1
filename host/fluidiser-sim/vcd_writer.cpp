#include "vcd_writer.h"

namespace scenario {
namespace {

constexpr uint64_t ns_per_cycle = 25;  // 40 MHz

// Short identifiers from the printable range, as VCD allows: "!", "\"", ..., "!!", ...
std::string identifier(std::size_t index)
{
    std::string id;
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return id;
}

}  // namespace

int VcdWriter::add(const std::string &scope, const std::string &name, unsigned width)
{
    signals_.push_back(Signal{scope, name, width, identifier(signals_.size()), 0});
    return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::begin(const std::vector<uint32_t> &initial_values)
{
    out_ << "$date simulated run $end\n"
         << "$version fluidiser-sim $end\n"
         << "$timescale 1ns $end\n";
    std::string open_scope;
    for (const Signal &s : signals_) {
        if (s.scope != open_scope) {
            if (!open_scope.empty()) {
                out_ << "$upscope $end\n";
            }
            out_ << "$scope module " << s.scope << " $end\n";
            open_scope = s.scope;
        }
        out_ << "$var wire " << s.width << ' ' << s.id << ' ' << s.name;
        if (s.width > 1) {
            out_ << " [" << s.width - 1 << ":0]";
        }
        out_ << " $end\n";
    }
    if (!open_scope.empty()) {
        out_ << "$upscope $end\n";
    }
    out_ << "$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        signals_[i].value = i < initial_values.size() ? initial_values[i] : 0;
        write_value(signals_[i]);
    }
    out_ << "$end\n";
    started_ = true;
}

void VcdWriter::write_value(const Signal &signal)
{
    if (signal.width == 1) {
        out_ << (signal.value != 0 ? '1' : '0') << signal.id << '\n';
        return;
    }
    out_ << 'b';
    bool leading = true;
    for (unsigned bit = signal.width; bit-- > 0;) {
        const bool one = ((signal.value >> bit) & 1u) != 0;
        if (one || !leading || bit == 0) {
            out_ << (one ? '1' : '0');
            leading = false;
        }
    }
    out_ << ' ' << signal.id << '\n';
}

void VcdWriter::write_time(uint64_t cycle)
{
    const uint64_t time = cycle * ns_per_cycle;
    if (time != last_time_) {
        out_ << '#' << time << '\n';
        last_time_ = time;
    }
}

void VcdWriter::change(uint64_t cycle, int signal, uint32_t value)
{
    Signal &s = signals_.at(static_cast<std::size_t>(signal));
    if (!started_ || s.value == value) {
        return;
    }
    s.value = value;
    write_time(cycle);
    write_value(s);
}

void VcdWriter::finish(uint64_t cycle)
{
    if (started_) {
        write_time(cycle);
    }
}

}  // namespace scenario
