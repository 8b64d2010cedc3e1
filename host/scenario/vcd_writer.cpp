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
    Signal signal{scope, name, width, {}, 0};
    for (unsigned bit = 0; bit < width; ++bit) {
        signal.ids.push_back(identifier(wires_++));
    }
    signals_.push_back(std::move(signal));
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
        if (s.width == 1) {
            out_ << "$var wire 1 " << s.ids[0] << ' ' << s.name << " $end\n";
            continue;
        }
        for (unsigned bit = s.width; bit-- > 0;) {
            out_ << "$var wire 1 " << s.ids[bit] << ' ' << s.name << " [" << bit << "] $end\n";
        }
    }
    if (!open_scope.empty()) {
        out_ << "$upscope $end\n";
    }
    out_ << "$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        Signal &s = signals_[i];
        s.value = i < initial_values.size() ? initial_values[i] : 0;
        if (s.width == 1) {
            s.value = s.value != 0 ? 1u : 0u;
        }
        write_bits(s, ~0u);
    }
    out_ << "$end\n";
    started_ = true;
}

void VcdWriter::write_bits(const Signal &signal, uint32_t which)
{
    for (unsigned bit = signal.width; bit-- > 0;) {
        if (((which >> bit) & 1u) != 0) {
            out_ << (((signal.value >> bit) & 1u) != 0 ? '1' : '0') << signal.ids[bit] << '\n';
        }
    }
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
    if (s.width == 1) {
        value = value != 0 ? 1u : 0u;
    }
    const uint32_t changed = s.value ^ value;
    if (!started_ || changed == 0) {
        return;
    }
    s.value = value;
    write_time(cycle);
    write_bits(s, changed);
}

void VcdWriter::finish(uint64_t cycle)
{
    if (started_) {
        write_time(cycle);
    }
}

}  // namespace scenario
