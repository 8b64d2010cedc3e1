// Value Change Dump writer (IEEE 1364), as GTKWave and PulseView read it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace scenario {

class VcdWriter {
public:
    explicit VcdWriter(std::ostream &out) : out_(out) {}

    // Declares a signal; only before begin(). Returns its handle. A signal of several bits is
    // written as one single-bit wire per bit, `name [0]` and up: GTKWave combines them into a
    // bus, and PulseView's import, which stops at the first vector value, reads them too.
    int add(const std::string &scope, const std::string &name, unsigned width);

    // Writes the header and every signal's value at time 0.
    void begin(const std::vector<uint32_t> &initial_values);

    // A signal's value from `cycle` on (40 MHz cycles; times never go backwards).
    // Writes nothing when the value does not change.
    void change(uint64_t cycle, int signal, uint32_t value);

    void finish(uint64_t cycle);  // marks the end time, so a viewer shows the last stretch

private:
    struct Signal {
        std::string scope;
        std::string name;
        unsigned width;
        std::vector<std::string> ids;  // one per bit, bit 0 first
        uint32_t value;
    };
    void write_bits(const Signal &signal, uint32_t which);
    void write_time(uint64_t cycle);

    std::ostream &out_;
    std::vector<Signal> signals_;
    std::size_t wires_ = 0;
    uint64_t last_time_ = 0;
    bool started_ = false;
};

}  // namespace scenario
