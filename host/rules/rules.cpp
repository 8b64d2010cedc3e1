#include "rules.h"

#include <cstddef>
#include <cstring>

#include "fluidiser.h"
#include "fluidiser_states.h"
#include "names.h"

namespace rules {
namespace {

enum Rule : unsigned {
    pto_power_off,
    blower_in_blower_mode,
    ecu_after_fcv,
    one_valve_open,
    fan_hold_off,
    test_mode_refresh_only,
    bench_command_acted,
    record_state,
    rule_count,
};

constexpr uint64_t cycles_per_ms = 40'000;
constexpr uint64_t tick = 2 * cycles_per_ms;
// A timer counts from the update before it was set, so it may end up to one tick early.
constexpr uint64_t ecu_delay = 6000 * cycles_per_ms - tick;
constexpr uint64_t fan_hold = 5000 * cycles_per_ms - tick;
constexpr unsigned pto_din = DIN_B6_PTO;
constexpr unsigned estop_din = DIN_ESTOP;
constexpr std::size_t command_offset = offsetof(tAppState, test_estop_override);
constexpr std::size_t write_eeprom_command = 5;  // index among the one-shot commands

std::string at_ms(uint64_t cycle)
{
    return std::to_string(cycle / cycles_per_ms) + " ms";
}

// In Rule order: an entry out of place fails to compile.
struct RuleEntry {
    Rule rule;
    RuleInfo info;
};
constexpr RuleEntry rule_table[] = {
    {pto_power_off,
     {"pto-power-off",
      "a pass that sees the PTO input low leaves the machine in FSC_POWER_OFF with every "
      "controller output off, outside output-test mode"}},
    {blower_in_blower_mode,
     {"blower-in-blower-mode",
      "the blower output is on only in FSC_BLOWER_MODE, outside output-test mode"}},
    {ecu_after_fcv,
     {"ecu-after-fcv",
      "the ECU lines are on only while the FCV output is on, and come on at least 6 s "
      "(less one tick) after it came on or an ECU line went off"}},
    {one_valve_open, {"one-valve-open", "the truck and the trailer valve are never open together"}},
    {fan_hold_off,
     {"fan-hold-off",
      "a fan the fan control switched on stays on at least 5 s (less one tick), unless a "
      "power-off switches it off"}},
    {test_mode_refresh_only,
     {"test-mode-refresh-only",
      "in output-test mode, outputs 1 to 11 change only in a pass that refreshes the record"}},
    {bench_command_acted,
     {"bench-command-acted",
      "a one-shot bench command is acted on and cleared by the second refresh after it was "
      "written"}},
    {record_state,
     {"record-state",
      "app_state.fsc_state names a state the machine rests in, and the outputs that state "
      "fixes are as it sets them"}},
};
static_assert(std::size(rule_table) == rule_count, "a statement for every rule");
static_assert([] {
    for (std::size_t i = 0; i < std::size(rule_table); ++i) {
        if (rule_table[i].rule != i) {
            return false;
        }
    }
    return true;
}(), "the rules in Rule order");

}  // namespace

const std::vector<RuleInfo> &rule_list()
{
    static const std::vector<RuleInfo> list = [] {
        std::vector<RuleInfo> out;
        for (const RuleEntry &entry : rule_table) {
            out.push_back(entry.info);
        }
        return out;
    }();
    return list;
}

const std::vector<const char *> &transition_rows()
{
    static const std::vector<const char *> rows{
        "any -> FSC_POWER_OFF (PTO low)",
        "any -> FSC_ESTOP (override ran out)",
        "FSC_POWER_UP_MODE_SELECT..FSC_AUGER_MODE2 -> FSC_ESTOP (E-stop low)",
        "FSC_POWER_OFF -> FSC_POWER_ON",
        "FSC_POWER_ON -> FSC_POWER_UP_MODE_SELECT (FCV start high)",
        "FSC_POWER_ON -> FSC_ESTOP_OVERRIDE (5 s)",
        "FSC_ESTOP_OVERRIDE -> FSC_POWER_UP_MODE_SELECT (FCV start rose)",
        "FSC_ESTOP_OVERRIDE -> FSC_ESTOP (5 s)",
        "FSC_POWER_UP_MODE_SELECT -> FSC_BLOWER_MODE",
        "FSC_POWER_UP_MODE_SELECT -> FSC_HYDRAULIC_MODE",
        "FSC_BLOWER_MODE -> FSC_HYDRAULIC_MODE (blower stop fell)",
        "FSC_BLOWER_MODE -> FSC_HYDRAULIC_MODE (selector low)",
        "FSC_HYDRAULIC_MODE -> FSC_AUGER_MODE",
        "FSC_AUGER_MODE -> FSC_AUGER_MODE2",
        "FSC_AUGER_MODE -> FSC_HYDRAULIC_MODE",
        "FSC_AUGER_MODE2 -> FSC_AUGER_MODE",
        "FSC_AUGER_MODE2 -> FSC_HYDRAULIC_MODE",
        "any -> the state a bench command or restart returns",
    };
    return rows;
}

void Checker::count_row(uint32_t from, uint32_t to, bool forced)
{
    auto reach = [this](unsigned row) {
        rows_ |= 1u << row;
        ++row_counts_[row];
    };
    auto mode_select = [&](uint32_t mode) {
        reach(mode == FSC_BLOWER_MODE ? 8 : 9);
    };
    if (forced) {
        reach(17);
    } else if (to == FSC_POWER_OFF) {
        reach(0);
    } else if (to == FSC_ESTOP) {
        if (from == FSC_ESTOP_OVERRIDE && override_left_ms_ == 0) {
            reach(7);
        } else if (!view_.input_high(estop_din)) {
            reach(2);
        } else {
            reach(1);
        }
    } else if (from == FSC_POWER_OFF) {
        reach(3);
        if (to == FSC_ESTOP_OVERRIDE) {
            reach(5);
        } else if (to == FSC_BLOWER_MODE || to == FSC_HYDRAULIC_MODE) {
            reach(4);
            mode_select(to);
        }
    } else if (from == FSC_POWER_ON && to == FSC_ESTOP_OVERRIDE) {
        reach(5);
    } else if (from == FSC_POWER_ON && (to == FSC_BLOWER_MODE || to == FSC_HYDRAULIC_MODE)) {
        reach(4);
        mode_select(to);
    } else if (from == FSC_ESTOP_OVERRIDE && (to == FSC_BLOWER_MODE || to == FSC_HYDRAULIC_MODE)) {
        reach(6);
        mode_select(to);
    } else if (from == FSC_BLOWER_MODE && to == FSC_HYDRAULIC_MODE) {
        reach(view_.input_high(DIN_A4) ? 10 : 11);
    } else if (from == FSC_HYDRAULIC_MODE && to == FSC_AUGER_MODE) {
        reach(12);
    } else if (from == FSC_AUGER_MODE) {
        reach(to == FSC_AUGER_MODE2 ? 13 : 14);
    } else if (from == FSC_AUGER_MODE2) {
        reach(to == FSC_AUGER_MODE ? 15 : 16);
    }
}

Checker::Checker(View view)
    : view_(std::move(view)), checks_by_rule_(rule_list().size(), 0), row_counts_(transition_rows().size(), 0),
      least_slack_(rule_list().size(), no_slack)
{
}

bool Checker::on(unsigned channel) const
{
    const machine::OutputInfo &output = machine::outputs()[channel];
    return view_.pin_level(output.port, output.pin) == output.on_high;
}

uint8_t Checker::byte(std::size_t offset) const { return view_.record()[offset]; }

uint32_t Checker::word(std::size_t offset) const
{
    uint32_t value = 0;
    std::memcpy(&value, view_.record() + offset, sizeof value);
    return value;
}

void Checker::fail(unsigned rule, uint64_t cycle, const std::string &detail)
{
    violations_.push_back(Violation{rule_list()[rule].name, cycle, detail});
}

void Checker::judge_at_pass_end(unsigned rule, uint64_t cycle, bool holds,
                                const std::string &detail, uint64_t slack)
{
    pending_.push_back(Pending{rule, cycle, holds, detail, slack});
}

void Checker::check(unsigned rule, uint64_t cycle, bool holds, const std::string &detail,
                    uint64_t slack)
{
    ++checks_;
    ++checks_by_rule_[rule];
    if (!holds) {
        fail(rule, cycle, detail);
    } else if (slack < least_slack_[rule]) {
        least_slack_[rule] = slack;
    }
}

// Power-on: RAM is cleared, the pins are undriven until hal_init sets them; nothing is judged
// until the first loop pass.
void Checker::power_on(uint64_t)
{
    testing_ = false;
    restart_requested_ = false;
    started_ = false;
    pto_low_at_last_pass_ = false;
    pto_off_checked_ = false;
    up_since_off_ = false;
    passes_to_after_refresh_ = 0;
    output_changed_in_test_ = false;
    restart_passes_ = 0;
    refreshed_once_ = false;
    recorded_state_ = 0;
    command_pending_.fill(false);
    pending_.clear();
    switched_on_in_pass_.clear();
}

void Checker::probe_written(uint64_t cycle, std::size_t offset, std::size_t size)
{
    for (std::size_t at = offset; at < offset + size; ++at) {
        if (at == offsetof(tAppState, restart) && !started_) {
            // The start-up seeds the record after this: it clears restart and test mode (and
            // test mode is read from the record anyway).
        } else if (at == offsetof(tAppState, restart)) {
            restart_requested_ = byte(at) != 0;
        } else if (at >= command_offset && at < command_offset + commands) {
            const std::size_t c = at - command_offset;
            command_pending_[c] = byte(at) != 0;
            command_written_at_[c] = cycle;
        }
    }
}

void Checker::loop_pass(uint64_t cycle)
{
    if (!started_) {
        started_ = true;
        for (unsigned channel = 0; channel < channels; ++channel) {
            on_[channel] = on(channel);
            switched_on_at_[channel] = cycle;
        }
        ecu_delay_from_ = cycle;
        fcv_off_in_test_ = false;
        pto_low_at_last_pass_ = !view_.input_high(pto_din);
        return;
    }
    for (const Pending &p : pending_) {
        check(p.rule, p.cycle, p.holds, p.detail, p.slack);
    }
    pending_.clear();
    switched_on_in_pass_.clear();
    if (restart_passes_ > 0) {
        --restart_passes_;
    }
    const bool restarting = restart_passes_ > 0;
    if (testing_) {
        check(test_mode_refresh_only, cycle, !output_changed_in_test_,
              "an output changed in a pass without a refresh");
    }
    output_changed_in_test_ = false;
    // The boundary right after the refresh opens the pass that runs the recorded state's entry.
    if (passes_to_after_refresh_ > 0 && --passes_to_after_refresh_ == 0) {
        after_refresh(cycle);
    }

    const bool pto_low = !view_.input_high(pto_din);
    if (pto_low && pto_low_at_last_pass_ && !testing_ && !restarting) {
        // The lamp and the E-stop circuit are switched off by the power-off entry; a machine
        // that never left power-off since start-up keeps the circuit on, and a bench override
        // may flash the lamp there.
        const bool entry_due = !pto_off_checked_ && up_since_off_;
        std::string left_on;
        for (unsigned channel = 1; channel < channels; ++channel) {
            const bool exempt =
                !entry_due && (channel == OUT_ESTOP_LAMP || channel == OUT_ESTOP_CIRCUIT);
            if (!exempt && on(channel)) {
                left_on += std::string(left_on.empty() ? "" : ", ") +
                           machine::outputs()[channel].name;
            }
        }
        check(pto_power_off, cycle, left_on.empty(),
              "with the PTO input low, still on: " + left_on);
        pto_off_checked_ = true;
        up_since_off_ = false;
    } else if (!pto_low) {
        pto_off_checked_ = false;
    }
    pto_low_at_last_pass_ = pto_low;

    if (!testing_ && !restarting) {
        for (const unsigned ecu : {unsigned{OUT_ECU_PNP}, unsigned{OUT_ECU_NPN}}) {
            if (on(ecu)) {
                check(ecu_after_fcv, cycle, on(OUT_FCV_B9),
                      std::string(machine::outputs()[ecu].name) + " on with the FCV output off");
            }
        }
    }
    pto_low_at_pass_start_ = pto_low;
}

void Checker::pin_changed(uint64_t cycle, char port, unsigned pin, bool level)
{
    if (!started_) {
        return;
    }
    if (port == 'A' && pin == 1 && level) {
        refresh(cycle);  // the green LED comes on right after each refresh
        return;
    }
    for (unsigned channel = 0; channel < channels; ++channel) {
        const machine::OutputInfo &output = machine::outputs()[channel];
        if (output.port == port && output.pin == pin) {
            const bool now_on = level == output.on_high;
            if (now_on != on_[channel]) {
                on_[channel] = now_on;
                output_changed(cycle, channel, now_on);
            }
        }
    }
}

void Checker::output_changed(uint64_t cycle, unsigned channel, bool now_on)
{
    if ((channel == OUT_ECU_PNP || channel == OUT_ECU_NPN) && !now_on) {
        ecu_delay_from_ = cycle;
    }
    if (testing_) {
        if (channel != OUT_OCD) {
            output_changed_in_test_ = true;
        }
        switched_on_at_[channel] = 0;  // not the controller's doing
        return;
    }
    const std::string name = machine::outputs()[channel].name;
    if (now_on) {
        switched_on_at_[channel] = cycle;
        switched_on_in_pass_.push_back(channel);
    }
    if (channel == OUT_FCV_B9) {
        if (now_on && !fcv_off_in_test_) {
            ecu_delay_from_ = cycle;
        }
        fcv_off_in_test_ = false;
    }
    if (channel == OUT_FLUIDISER_TRUCK || channel == OUT_FLUIDISER_TRAILER) {
        judge_at_pass_end(one_valve_open, cycle,
                          !(on_[OUT_FLUIDISER_TRUCK] && on_[OUT_FLUIDISER_TRAILER]),
              "both valves open");
    }
    if ((channel == OUT_ECU_PNP || channel == OUT_ECU_NPN) && now_on) {
        const uint64_t delay_for = cycle - ecu_delay_from_;
        const bool fcv_on_long_enough = on_[OUT_FCV_B9] && delay_for >= ecu_delay;
        judge_at_pass_end(ecu_after_fcv, cycle, fcv_on_long_enough,
              name + " on " + at_ms(delay_for) +
                  " after the FCV output came on or an ECU line went off" +
                  (on_[OUT_FCV_B9] ? "" : "; the FCV output is off"),
              fcv_on_long_enough ? delay_for - ecu_delay : no_slack);
    }
    if (channel == OUT_FAN && !now_on && switched_on_at_[OUT_FAN] != 0) {
        const uint64_t on_for = cycle - switched_on_at_[OUT_FAN];
        const bool power_off = !view_.input_high(pto_din) || restart_passes_ > 0;
        // A power-off may end the hold early: only a fan the fan control switched off is held
        // to the bound.
        judge_at_pass_end(fan_hold_off, cycle, power_off || on_for >= fan_hold,
              "the fan went off after " + at_ms(on_for),
              !power_off && on_for >= fan_hold ? on_for - fan_hold : no_slack);
    }
}

void Checker::refresh(uint64_t cycle)
{
    const uint32_t state = word(offsetof(tAppState, fsc_state));

    // Output-test mode, as the refresh's first two steps move it.
    bool restarted = false;
    // Only a restart clears output_test_mode, so after the refresh it still shows the request.
    if (byte(offsetof(tAppState, output_test_mode)) != 0 && !testing_) {
        testing_ = true;
        restart_requested_ = false;
    }
    if (restart_requested_ && byte(offsetof(tAppState, restart)) == 0) {
        restarted = true;
        testing_ = false;
        restart_passes_ = 2;
    }
    restart_requested_ = byte(offsetof(tAppState, restart)) != 0;
    output_changed_in_test_ = false;
    if (testing_) {
        if (!on_[OUT_FCV_B9]) {
            fcv_off_in_test_ = true;
        }
        pending_.clear();
        for (const unsigned channel : switched_on_in_pass_) {
            switched_on_at_[channel] = 0;
        }
    }

    if (refreshed_once_ && state != recorded_state_) {
        count_row(recorded_state_, state, state_command_acted_);
    }
    state_command_acted_ = restarted;
    for (unsigned c = 0; c < commands; ++c) {
        if (!command_pending_[c]) {
            continue;
        }
        const bool cleared = byte(command_offset + c) == 0;
        if (cleared) {
            command_pending_[c] = false;
            if (c == write_eeprom_command) {
                check(bench_command_acted, cycle,
                      word(offsetof(tAppState, eeprom.hyd_delay)) ==
                          word(offsetof(tAppState, eeprom_new.hyd_delay)),
                      "write_eeprom cleared but eeprom.hyd_delay is not the new value");
            } else {
                state_command_acted_ = true;
            }
        } else if (refreshed_once_ && command_written_at_[c] < last_refresh_) {
            command_pending_[c] = false;
            fail(bench_command_acted, cycle,
                 machine::members()[command_offset + c].name + " written at " +
                     at_ms(command_written_at_[c]) + " is still set");
        } else {
            ++checks_;
            ++checks_by_rule_[bench_command_acted];
        }
    }

    check(record_state, cycle, state <= FSC_ESTOP && state != FSC_POWER_UP_MODE_SELECT,
          "fsc_state is " + std::to_string(state));
    if (pto_low_at_pass_start_ && !view_.input_high(pto_din)) {
        check(pto_power_off, cycle, state == FSC_POWER_OFF,
              "with the PTO input low, fsc_state is " + std::to_string(state));
    }
    // A command or a restart may have sent the machine to power-off already, and power-off
    // keeps the E-stop circuit on at every pass with the PTO high.
    if (state_command_acted_) {
        up_since_off_ = false;
    } else if (state != FSC_POWER_OFF) {
        up_since_off_ = true;
    }
    recorded_state_ = state;
    override_left_ms_ = word(offsetof(tAppState, estop_override_timer));
    passes_to_after_refresh_ = 2;
    last_refresh_ = cycle;
    refreshed_once_ = true;
}

// One pass after a refresh the state it recorded has run its entry actions, unless a command
// or an overriding rule moved it on.
void Checker::after_refresh(uint64_t cycle)
{
    const bool override_may_end = override_left_ms_ > 0 && override_left_ms_ <= 4;
    if (testing_ || state_command_acted_ || override_may_end || !view_.input_high(pto_din)) {
        return;
    }
    const uint32_t state = recorded_state_;
    check(blower_in_blower_mode, cycle, !on(OUT_BLOWER_B2) || state == FSC_BLOWER_MODE,
          "blower on in state " + std::to_string(state));
    if (!view_.input_high(estop_din) && state > FSC_ESTOP_OVERRIDE && override_left_ms_ == 0) {
        return;  // the E-stop rule may already have taken the machine to FSC_ESTOP
    }
    struct Fixed {
        unsigned channel;
        bool level;
    };
    std::vector<Fixed> fixed;
    switch (state) {
    case FSC_BLOWER_MODE: fixed = {{OUT_BLOWER_B2, true}, {OUT_FCV_B9, true}}; break;
    case FSC_AUGER_MODE:
    case FSC_AUGER_MODE2:
        fixed = {{OUT_BLOWER_B2, false}, {OUT_HYD_PTO, true}, {OUT_FCV_B9, true}};
        break;
    case FSC_HYDRAULIC_MODE:
    case FSC_ESTOP:
        fixed = {{OUT_BLOWER_B2, false}, {OUT_HYD_PTO, true}, {OUT_FCV_B9, false},
                 {OUT_ECU_PNP, false}, {OUT_ECU_NPN, false}};
        break;
    default: break;
    }
    for (const Fixed &f : fixed) {
        check(record_state, cycle, on(f.channel) == f.level,
              "fsc_state " + std::to_string(state) + " with " +
                  machine::outputs()[f.channel].name +
                  (f.level ? " off" : " on"));
    }
}

}  // namespace rules
