// The files a run reads and writes besides the scenario: the EEPROM file, the VCD, the record and
// the JUnit report. All are checked and opened before the run, so that nothing runs for an
// output that could not be kept, and saved whole after it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "junit_report.h"
#include "output_file.h"
#include "record_csv.h"
#include "scenario.h"
#include "scenario_run.h"
#include "vcd_writer.h"

namespace scenario {

class RunOutputs {
public:
    // Refuses paths that name one file twice, loads the EEPROM file, opens every output and
    // declares the VCD's signals; false with a one-line message.
    bool open(const Scenario &scenario, const RunOptions &options, std::string &error);

    const std::vector<uint32_t> &eeprom() const { return eeprom_; }  // erased without a file
    VcdWriter *vcd() { return vcd_.get(); }
    RecordCsv *record() { return record_.get(); }
    // The VCD handle of a pin, a filtered input or the state; -1 when it is not written.
    int pin_signal(char port, unsigned pin) const { return pin_signal_[static_cast<unsigned>(port - 'A') * 8 + pin]; }
    int input_signal(std::size_t din) const { return input_signal_[din]; }
    int state_signal() const { return state_signal_; }
    // Starts the VCD with every declared pin at the level `pin_level` gives.
    void begin_vcd(const std::function<bool(char port, unsigned pin)> &pin_level);

    // The first write error of the VCD or the record, or "". The caller reports it: save() does
    // not again.
    std::string lost();

    // Writes the EEPROM image and the report and saves every file; false after printing each
    // file that could not be saved to `err`.
    bool save(const std::vector<uint32_t> &eeprom_words, const std::vector<ExpectOutcome> &outcomes,
              const std::string &suite, double wall_seconds, std::ostream &err);

private:
    struct Signal {
        char port;  // a pin, or '\0'
        uint8_t pin;
    };
    bool declare_signals(const std::string &chosen, std::string &error);

    std::vector<uint32_t> eeprom_;
    OutputFile eeprom_file_;
    OutputFile vcd_file_;
    OutputFile record_file_;
    OutputFile junit_file_;
    const OutputFile *lost_ = nullptr;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<RecordCsv> record_;
    std::vector<Signal> vcd_signals_;
    std::array<int, 8 * 6> pin_signal_{};
    std::array<int, machine::input_count> input_signal_{};
    int state_signal_ = -1;
};

}  // namespace scenario
