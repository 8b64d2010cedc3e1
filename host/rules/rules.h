// The machine's safety rules, checked while the firmware runs.
//
// A rule sees what an observer outside the processor sees: the pins, the monitoring record's
// bytes, the filtered input levels, the time, the loop-pass boundaries, and what the runner
// does to the machine (probe writes, power-on). It never reads a firmware variable, so the
// same checker serves every processor the firmware runs on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "names.h"

namespace rules {

struct RuleInfo {
    const char *name;
    const char *statement;
};
const std::vector<RuleInfo> &rule_list();

// The rows of the operating state machine's transition table, as the record shows them: a
// change of fsc_state from one refresh to the next, told apart by the inputs where two rows
// join the same states. A change through a one-pass state counts both rows.
const std::vector<const char *> &transition_rows();

// The machine as the checker may look at it.
struct View {
    std::function<bool(char port, unsigned pin)> pin_level;
    std::function<const uint8_t *()> record;      // the monitoring record, 152 bytes
    std::function<bool(unsigned din)> input_high;  // a filtered input level
};

struct Violation {
    std::string rule;
    uint64_t cycle;  // cycles since the checker started
    std::string detail;
};

class Checker {
public:
    explicit Checker(View view);

    // Each is called with the simulated chip's cycle count.
    void power_on(uint64_t cycle);
    void loop_pass(uint64_t cycle);
    void pin_changed(uint64_t cycle, char port, unsigned pin, bool level);
    // A probe write of `size` bytes at `offset` of the record, after it landed.
    void probe_written(uint64_t cycle, std::size_t offset, std::size_t size);

    const std::vector<Violation> &violations() const { return violations_; }
    uint64_t checks() const { return checks_; }  // rule evaluations made
    uint32_t rows_reached() const { return rows_; }  // bit n: transition_rows()[n] seen
    // By rule_list() index: evaluations made; by transition_rows() index: times reached.
    const std::vector<uint64_t> &checks_by_rule() const { return checks_by_rule_; }
    const std::vector<uint64_t> &row_counts() const { return row_counts_; }
    // By rule_list() index: for a rule with a timing bound, the least slack (cycles past the
    // bound) of the checks that held, how close the machine came to breaking it; no_slack for a
    // rule without such a bound or not yet checked against it.
    static constexpr uint64_t no_slack = UINT64_MAX;
    const std::vector<uint64_t> &least_slack_by_rule() const { return least_slack_; }

private:
    static constexpr unsigned channels = machine::output_count;
    static constexpr unsigned commands = 6;

    bool on(unsigned channel) const;
    uint8_t byte(std::size_t offset) const;
    uint32_t word(std::size_t offset) const;
    void fail(unsigned rule, uint64_t cycle, const std::string &detail);
    void check(unsigned rule, uint64_t cycle, bool holds, const std::string &detail,
               uint64_t slack = no_slack);
    void refresh(uint64_t cycle);
    void after_refresh(uint64_t cycle);
    void output_changed(uint64_t cycle, unsigned channel, bool now_on);
    void count_row(uint32_t from, uint32_t to, bool forced);
    void judge_at_pass_end(unsigned rule, uint64_t cycle, bool holds, const std::string &detail,
                           uint64_t slack = no_slack);

    View view_;
    std::vector<Violation> violations_;
    uint64_t checks_ = 0;
    uint32_t rows_ = 0;
    std::vector<uint64_t> checks_by_rule_;
    std::vector<uint64_t> row_counts_;
    std::vector<uint64_t> least_slack_;

    // Output-test mode as the record lets one follow it: entered at a refresh that finds
    // output_test_mode set, left at a refresh that carries out a restart.
    bool testing_ = false;
    bool restart_requested_ = false;

    std::array<bool, channels> on_{};
    std::array<uint64_t, channels> switched_on_at_{};
    // The earliest moment the ECU/FCV sequencer's 6 s delay can have begun: the FCV output
    // coming on, or an ECU line going off. The sequencer keeps its delay running through
    // output-test mode and does not start it again when its FCV output, switched off there by
    // the engineer, comes back: such a switch-on leaves the moment where it was.
    uint64_t ecu_delay_from_ = 0;
    bool fcv_off_in_test_ = false;
    bool pto_low_at_last_pass_ = false;
    bool pto_off_checked_ = false;
    bool up_since_off_ = false;

    bool started_ = false;  // a loop pass has run since power-on: the pins are set up
    int passes_to_after_refresh_ = 0;  // the check one pass after a refresh, counted in boundaries
    bool state_command_acted_ = false;
    // A restart's power-off entry runs in the pass after the refresh that carried it out.
    int restart_passes_ = 0;
    bool pto_low_at_pass_start_ = false;
    bool output_changed_in_test_ = false;
    uint32_t recorded_state_ = 0;
    uint32_t override_left_ms_ = 0;
    uint64_t last_refresh_ = 0;
    bool refreshed_once_ = false;

    // Checks made at a pin change wait for the end of the pass: a refresh that enters
    // output-test mode writes the engineer's levels, and those are not the controller's.
    struct Pending {
        unsigned rule;
        uint64_t cycle;
        bool holds;
        std::string detail;
        uint64_t slack;
    };
    std::vector<Pending> pending_;
    std::vector<unsigned> switched_on_in_pass_;

    // One-shot commands: pending from a non-zero probe write until the firmware clears them.
    std::array<bool, commands> command_pending_{};
    std::array<uint64_t, commands> command_written_at_{};
};

}  // namespace rules
