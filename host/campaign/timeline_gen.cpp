#include "timeline_gen.h"

#include <rapidcheck.h>

#include <cstdio>
#include <iterator>
#include <utility>

#include "names.h"

namespace campaign {
namespace {

// The analogue inputs by controller name, with their thresholds.
struct Analogue {
    const char *name;
    uint32_t low;
    uint32_t high;
};
// The order matters: the references below pick entries by position, level_ has one slot for each,
// and noise() draws an index from 0 to 7.
constexpr Analogue analogues[] = {
    {"fcv_start_a2", 600, 900},          {"thermostat_a3", 600, 900},
    {"not_blower_mode_switch_a4", 600, 900}, {"digital_pressure_a5", 600, 900},
    {"estop_a6", 600, 900},              {"blower_stop_button_a9", 600, 900},
    {"pto_no_delay_b8", 600, 900},       {"pto_fault_b6", 750, 1050},
};
constexpr const Analogue &fcv_start = analogues[0];
constexpr const Analogue &thermostat = analogues[1];
constexpr const Analogue &selector = analogues[2];
constexpr const Analogue &pressure = analogues[3];
constexpr const Analogue &estop = analogues[4];
constexpr const Analogue &blower_stop = analogues[5];
constexpr const Analogue &no_delay = analogues[6];
constexpr const Analogue &pto = analogues[7];

// The operating state as the draws expect it; only a guide, the firmware decides.
enum class Guess : uint8_t { off, on, override_window, blower, hydraulic, auger, auger2, stopped };

// Where in a conversion run a line lands, in us from the run's start: in the multiplexed
// current's step, the middle of the direct currents, the first input's step, two later ones,
// the last, and just after the run, in its interrupt. Few, so that two lines meet the converter
// at the same step.
constexpr uint64_t run_offsets_us[] = {8, 40, 72, 120, 152, 184, 200};

class Drawer {
public:
    Timeline timeline;

    explicit Drawer(const DrawOptions &options) : options_(options) {}

    void run()
    {
        const int episodes = *rc::gen::inRange(4, 40);
        for (int i = 0; i < episodes; ++i) {
            episode();
        }
        wait(*rc::gen::inRange<uint64_t>(100, 3000));
        timeline.end_us = now_;
    }

private:
    const DrawOptions &options_;
    uint64_t now_ = 0;        // us
    uint64_t powered_at_ = 0;  // the last reset
    Guess guess_ = Guess::off;
    bool level_[8] = {};  // the level each analogue input is driven to, as the draws left it

    void emit(const std::string &command)
    {
        if (options_.runs != nullptr) {
            off_the_millisecond();
        }
        timeline.lines.push_back({now_, command});
    }
    void wait(uint64_t ms) { now_ += ms * 1000u; }

    // Moves the next line on by less than a run period: to a step of a conversion run, or
    // anywhere in the next millisecond, or not at all.
    void off_the_millisecond()
    {
        switch (*rc::gen::weightedElement<int>({{3, 0}, {4, 1}, {1, 2}})) {
        case 1:
            to_run(run_offsets_us[*rc::gen::inRange<std::size_t>(0, std::size(run_offsets_us))],
                   1);
            break;
        case 2: now_ += *rc::gen::inRange<uint64_t>(0, 1000); break;
        default: break;
        }
    }

    // On to `offset_us` into the next conversion run from now, counting only every `every`th
    // run from power-on.
    void to_run(uint64_t offset_us, uint64_t every)
    {
        const uint64_t first = powered_at_ + options_.runs->first_us;
        const uint64_t period = options_.runs->period_us * every;
        const uint64_t passed = now_ <= first ? 0 : (now_ - first) / period;
        uint64_t at = first + passed * period + offset_us;
        if (at < now_) {
            at += period;
        }
        now_ = at;
    }

    // A reading that wanders across its thresholds, each value set at the same step of the runs
    // that see the same multiplexer channel (every eighth), a run or two apart: the converter
    // memo meets again the keys it kept at that step, with other results before it.
    void wander()
    {
        const Analogue &a = analogues[*rc::gen::inRange<std::size_t>(0, 8)];
        const uint64_t offset = *rc::gen::element<uint64_t>(120, 184);
        const int values = *rc::gen::inRange(4, 24);
        for (int i = 0; i < values; ++i) {
            const bool high = *rc::gen::arbitrary<bool>();
            level_[&a - analogues] = high;
            to_run(offset, 8);
            timeline.lines.push_back(
                {now_, std::string("input ") + a.name + " " + std::to_string(counts(a, high))});
            now_ += *rc::gen::element<uint64_t>(1, 1, 16'001);
        }
    }

    // A count that reads as the level, drawn at, next to and well past the thresholds.
    uint32_t counts(const Analogue &a, bool high)
    {
        if (high) {
            return *rc::gen::element(a.high, a.high + 1, a.high + 50, machine::converter_full_scale);
        }
        return *rc::gen::element(uint32_t{0}, a.low / 2, a.low - 1, a.low);
    }

    void set(const Analogue &a, bool high)
    {
        // The index comes from the address, so `a` must refer to an element of `analogues`, not to
        // a copy.
        const auto index = static_cast<std::size_t>(&a - analogues);
        level_[index] = high;
        emit(std::string("input ") + a.name + " " + std::to_string(counts(a, high)));
    }

    bool level(const Analogue &a) const { return level_[&a - analogues]; }

    // The input settles at `high`, possibly after a few bounces shorter than the debounce.
    void change(const Analogue &a, bool high)
    {
        const int bounces = *rc::gen::weightedElement<int>({{6, 0}, {2, 1}, {1, 3}});
        for (int b = 0; b < bounces; ++b) {
            set(a, high);
            wait(*rc::gen::inRange<uint64_t>(1, 15));
            set(a, !high);
            wait(*rc::gen::inRange<uint64_t>(1, 15));
        }
        set(a, high);
        if (options_.runs != nullptr && *rc::gen::inRange(0, 3) == 0) {
            // The reading moves within its level before the debounce is over.
            wait(*rc::gen::inRange<uint64_t>(1, 34));
            set(a, high);
        }
        wait(*rc::gen::inRange<uint64_t>(40, 400));
    }

    // A pulse to the other level that the debounce should, or only just should not, swallow.
    void glitch(const Analogue &a)
    {
        // Read before set() overwrites the recorded level; the pulse then ends on this level, so
        // later draws see no change.
        const bool was = level(a);
        set(a, !was);
        wait(*rc::gen::inRange<uint64_t>(1, 40));
        set(a, was);
        wait(*rc::gen::inRange<uint64_t>(1, 100));
    }

    void power_up()
    {
        change(estop, true);
        change(blower_stop, true);
        change(selector, *rc::gen::arbitrary<bool>());
        change(pto, true);
        wait(100);
        guess_ = Guess::on;
    }

    void choose_mode()
    {
        const bool blower = *rc::gen::arbitrary<bool>();
        change(selector, blower);
        // The start input has to go from low to high here, so one left high is dropped first.
        if (level(fcv_start)) {
            change(fcv_start, false);
        }
        change(fcv_start, true);
        guess_ = blower ? Guess::blower : Guess::hydraulic;
    }

    void bench_command()
    {
        const int which = *rc::gen::inRange(0, 9);
        switch (which) {
        case 0: emit("probe test_estop_override 1"); break;
        case 1: emit("probe test_blower_mode 1"); guess_ = Guess::blower; break;
        case 2: emit("probe test_hydraulic_mode 1"); guess_ = Guess::hydraulic; break;
        case 3: emit("probe test_auger_mode 1"); guess_ = Guess::auger; break;
        case 4: emit("probe test_estop_mode 1"); guess_ = Guess::stopped; break;
        case 5:
            // The value goes in ahead of the write command that follows at the same time. The
            // draws crowd around 2000 and the bottom of the range.
            emit("probe eeprom_new.hyd_delay " +
                 std::to_string(*rc::gen::element(0u, 1u, 2u, 1999u, 2000u, 2001u, 3000u)));
            emit("probe write_eeprom 1");
            break;
        case 6: {
            emit("probe output_test_mode 1");
            const int writes = *rc::gen::inRange(1, 6);
            for (int w = 0; w < writes; ++w) {
                wait(*rc::gen::inRange<uint64_t>(10, 700));
                emit("probe output[" + std::to_string(*rc::gen::inRange(0, 12)) + "] " +
                     std::to_string(*rc::gen::inRange(0, 2)));
            }
            // Half the time test mode is switched off before the restart, so both ways of leaving
            // it are drawn.
            if (*rc::gen::arbitrary<bool>()) {
                emit("probe output_test_mode 0");  // frozen
            }
            wait(*rc::gen::inRange<uint64_t>(10, 2500));
            emit("probe restart 1");
            guess_ = Guess::off;
            break;
        }
        case 7: emit("probe restart 1"); guess_ = Guess::off; break;
        default: emit("probe output[0] " + std::to_string(*rc::gen::inRange(0, 2))); break;
        }
        wait(*rc::gen::inRange<uint64_t>(1, 700));
    }

    void noise()
    {
        // None of these cases touches guess_, even when a glitch lands on an input that matters to
        // the state.
        const int which = *rc::gen::inRange(0, 6);
        switch (which) {
        case 0: glitch(analogues[*rc::gen::inRange<std::size_t>(0, 8)]); break;
        case 1: change(thermostat, !level(thermostat)); break;
        case 2: change(pressure, !level(pressure)); break;
        case 3: change(no_delay, !level(no_delay)); break;
        case 4:
            emit(std::string("input air_switch_a1 ") +
                 (*rc::gen::arbitrary<bool>() ? "high" : "low"));
            wait(*rc::gen::inRange<uint64_t>(1, 500));
            break;
        default: {
            static const char *const currents[] = {"fluidiser_truck", "fcv_b9", "hyd_pto", "fan",
                                                   "ecu_npn", "blower_b2"};
            // No wait follows, so the new current shares its time with the next command unless
            // that episode waits first.
            emit(std::string("current ") + currents[*rc::gen::inRange(0, 6)] + " " +
                 std::to_string(*rc::gen::inRange(0, 4096)));
            break;
        }
        }
    }

    void reset()
    {
        const int fault = *rc::gen::weightedElement<int>({{4, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}});
        static const char *const faults[] = {"", "worn", "recovered", "noperm", "busy"};
        if (fault != 0) {
            emit(std::string("eeprom-fail ") + faults[fault]);
        }
        emit("reset");
        powered_at_ = now_;
        guess_ = Guess::off;
        wait(*rc::gen::inRange<uint64_t>(0, 2100));
    }

    // What to do next, weighted by where the machine is thought to be.
    void episode()
    {
        if (options_.runs != nullptr && *rc::gen::inRange(0, 5) == 0) {
            wander();
            return;
        }
        const int kind =
            *rc::gen::weightedElement<int>({{10, 0}, {3, 1}, {3, 2}, {2, 3}, {1, 4}, {1, 5}});
        switch (kind) {
        case 0: step_state(); break;
        case 1: noise(); break;
        case 2:
            wait(*rc::gen::weightedElement<uint64_t>(
                {{6, 500}, {3, 6500}, {1, 60'000}, {1, 905'000}}));
            break;
        case 3: bench_command(); break;
        case 4: reset(); break;
        default:
            if (guess_ != Guess::off) {
                change(pto, false);  // the PTO drops, perhaps in the middle of a change
                guess_ = Guess::off;
            }
            break;
        }
    }

    void step_state()
    {
        switch (guess_) {
        case Guess::off: power_up(); break;
        case Guess::on:
            if (*rc::gen::arbitrary<bool>()) {
                choose_mode();
            } else {
                // With the start input held low, the wait of 4.9 to 5.2 seconds falls on either
                // side of 5 seconds.
                if (level(fcv_start)) {
                    change(fcv_start, false);
                }
                wait(*rc::gen::inRange<uint64_t>(4900, 5200));
                guess_ = Guess::override_window;
            }
            break;
        case Guess::override_window:
            if (*rc::gen::arbitrary<bool>()) {
                choose_mode();
            } else {
                wait(5200);
                guess_ = Guess::stopped;
            }
            break;
        case Guess::blower:
            if (*rc::gen::arbitrary<bool>()) {
                change(blower_stop, false);
                change(blower_stop, true);
            } else {
                change(selector, false);
            }
            guess_ = Guess::hydraulic;
            break;
        case Guess::hydraulic:
            // This step needs a falling edge, so an input that is already low is raised first.
            if (!level(fcv_start)) {
                change(fcv_start, true);
            }
            change(fcv_start, false);
            guess_ = level(blower_stop) ? Guess::auger : Guess::hydraulic;
            break;
        case Guess::auger:
        case Guess::auger2: {
            // 0 pulses the start input and swaps the two auger guesses; 1 pulses the blower stop.
            // 2 raises the start input, then drops it at the very time the blower stop goes low,
            // because set() does not wait, so both edges reach the firmware together.
            const int how = *rc::gen::inRange(0, 3);
            if (how != 1) {
                change(fcv_start, true);
                if (how == 2) {
                    set(fcv_start, false);
                    change(blower_stop, false);
                    change(blower_stop, true);
                    guess_ = Guess::hydraulic;
                    break;
                }
                change(fcv_start, false);
                guess_ = guess_ == Guess::auger ? Guess::auger2 : Guess::auger;
            } else {
                change(blower_stop, false);
                change(blower_stop, true);
                guess_ = Guess::hydraulic;
            }
            break;
        }
        case Guess::stopped:
            // The guess stays at stopped, so further steps keep toggling the E-stop until a bench
            // command, a reset or a PTO drop changes the guess.
            change(estop, !level(estop));
            break;
        }
        // The comparison relies on the order of Guess, where the running modes follow blower. It
        // comes after the step, so one time in eight the E-stop hits a mode that was only just
        // entered.
        if (guess_ >= Guess::blower && guess_ != Guess::stopped && *rc::gen::inRange(0, 8) == 0) {
            change(estop, false);  // the E-stop in a running mode
            guess_ = Guess::stopped;
        }
    }
};

// In milliseconds where the time is whole (every line of the campaign's own timelines), else
// in microseconds.
std::string time_text(uint64_t us)
{
    const auto s = static_cast<unsigned long long>(us / 1'000'000);
    const auto fraction = static_cast<unsigned long long>(us % 1'000'000);
    char text[40];
    if (fraction % 1000u == 0u) {
        std::snprintf(text, sizeof text, "@%llu.%03llus", s, fraction / 1000u);
    } else {
        std::snprintf(text, sizeof text, "@%llu.%06llus", s, fraction);
    }
    return text;
}

}  // namespace

Timeline draw_timeline(const DrawOptions &options)
{
    Drawer drawer(options);
    drawer.run();
    Timeline timeline = std::move(drawer.timeline);
    if (options.end_by_ms != 0 && timeline.end_us > options.end_by_ms * 1000u) {
        timeline.end_us = options.end_by_ms * 1000u;
        std::erase_if(timeline.lines,
                      [&](const TimedLine &line) { return line.at_us >= timeline.end_us; });
    }
    return timeline;
}

std::string scenario_text(const Timeline &timeline)
{
    std::string text =
        "# A random timeline drawn by the campaign; run it with fluidiser-sim --rules.\n";
    for (const TimedLine &line : timeline.lines) {
        text += time_text(line.at_us) + " " + line.command + "\n";
    }
    text += time_text(timeline.end_us) + " end\n";
    return text;
}

}  // namespace campaign
