#include "run_outputs.h"

#include "eeprom_file.h"
#include "names.h"
#include "output_paths.h"
#include "vcd_signals.h"

namespace scenario {
namespace {

constexpr unsigned mux_lines = 5;  // PF0 to PF4

}  // namespace

bool RunOutputs::open(const Scenario &scenario, const RunOptions &options, std::string &error)
{
    std::vector<NamedPath> paths;
    for (std::size_t i = 0; i < scenario.files.size(); ++i) {
        paths.push_back(NamedPath{i == 0 ? "the scenario" : "the included file", scenario.files[i]});
    }
    paths.push_back(NamedPath{"--eeprom", options.eeprom_path});
    paths.push_back(NamedPath{"--vcd", options.vcd_path});
    paths.push_back(NamedPath{"--record", options.record_path});
    paths.push_back(NamedPath{"--junit", options.junit_path});
    if (!check_distinct_paths(paths, error)) {
        return false;
    }
    if (options.eeprom_path.empty()) {
        eeprom_.assign(eeprom_file_words, 0xFFFF'FFFFu);
    } else if (!load_eeprom_file(options.eeprom_path, eeprom_, error)) {
        return false;
    }
    // A temporary file beside each output now: a directory that cannot be written is found
    // before the run, not after it.
    const auto open_one = [&](OutputFile &file, const std::string &path, const char *option) {
        if (path.empty() || file.open(path, error)) {
            return true;
        }
        error += std::string(" (") + option + ")";
        return false;
    };
    if (!open_one(eeprom_file_, options.eeprom_path, "--eeprom") ||
        !open_one(vcd_file_, options.vcd_path, "--vcd") ||
        !open_one(record_file_, options.record_path, "--record") ||
        !open_one(junit_file_, options.junit_path, "--junit")) {
        return false;
    }
    pin_signal_.fill(-1);
    input_signal_.fill(-1);
    if (vcd_file_.is_open()) {
        vcd_ = std::make_unique<VcdWriter>(vcd_file_.stream());
        if (!declare_signals(options.vcd_signals, error)) {
            return false;
        }
    }
    if (record_file_.is_open()) {
        record_ = std::make_unique<RecordCsv>(record_file_.stream());
        record_->header();
    }
    return true;
}

bool RunOutputs::declare_signals(const std::string &chosen, std::string &error)
{
    struct Candidate {
        SignalName name;
        unsigned width;
        Signal source;
        int input;  // din_t, or -1
    };
    std::vector<Candidate> all;
    for (const machine::OutputInfo &output : machine::outputs()) {
        all.push_back(Candidate{{"outputs", output.name}, 1, {output.port, output.pin}, -1});
    }
    all.push_back(Candidate{{"leds", "green_PA1"}, 1, {'A', 1}, -1});
    all.push_back(Candidate{{"leds", "other_PA0"}, 1, {'A', 0}, -1});
    for (unsigned line = 0; line < mux_lines; ++line) {
        all.push_back(Candidate{{"mux", "PF" + std::to_string(line)}, 1, {'F', static_cast<uint8_t>(line)}, -1});
    }
    for (const machine::InputInfo &input : machine::inputs()) {
        all.push_back(Candidate{{"inputs", input.name}, 1, {'\0', 0}, input.din});
    }
    all.push_back(Candidate{{"controller", "fsc_state"}, 4, {'\0', 0}, -1});

    std::vector<bool> selected(all.size(), true);
    if (!chosen.empty()) {
        std::vector<SignalName> names;
        for (const Candidate &c : all) {
            names.push_back(c.name);
        }
        if (!select_signals(chosen, names, selected, error)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!selected[i]) {
            continue;
        }
        const Candidate &c = all[i];
        const int handle = vcd_->add(c.name.scope, c.name.name, c.width);
        if (c.source.port != '\0') {
            pin_signal_[static_cast<unsigned>(c.source.port - 'A') * 8 + c.source.pin] = handle;
        } else if (c.input >= 0) {
            input_signal_[static_cast<std::size_t>(c.input)] = handle;
        } else {
            state_signal_ = handle;
        }
        vcd_signals_.push_back(c.source);
    }
    return true;
}

void RunOutputs::begin_vcd(const std::function<bool(char port, unsigned pin)> &pin_level)
{
    if (!vcd_) {
        return;
    }
    std::vector<uint32_t> initial;
    for (const Signal &s : vcd_signals_) {
        initial.push_back(s.port != '\0' && pin_level(s.port, s.pin) ? 1u : 0u);
    }
    vcd_->begin(initial);
}

std::string RunOutputs::lost()
{
    for (const OutputFile *file : {&vcd_file_, &record_file_}) {
        if (file->failed()) {
            lost_ = file;
            return file->error();
        }
    }
    return "";
}

bool RunOutputs::save(const std::vector<uint32_t> &eeprom_words, const std::vector<ExpectOutcome> &outcomes,
                      const std::string &suite, double wall_seconds, std::ostream &err)
{
    if (eeprom_file_.is_open()) {
        write_eeprom_image(eeprom_file_.stream(), eeprom_words);
    }
    if (junit_file_.is_open()) {
        write_junit(junit_file_.stream(), suite, outcomes, wall_seconds);
    }
    bool ok = true;
    std::string error;
    for (OutputFile *file : {&eeprom_file_, &vcd_file_, &record_file_, &junit_file_}) {
        if (file->is_open() && !file->commit(error)) {
            if (file != lost_) {
                err << error << '\n';
            }
            ok = false;
        }
    }
    return ok;
}

}  // namespace scenario
