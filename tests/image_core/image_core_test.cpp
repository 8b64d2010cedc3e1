// The chip image on the emulated Cortex-M4F with the simulated chip: its start-up, a bus fault
// named with its program counter, the change flags' read-and-clear with the converter's
// interrupt landing at every instruction of it, and the fast-forward's shortcut after
// interrupts leaving the machine as running every pass would.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "chip.h"
#include "image_core.h"
#include "names.h"
#include "processor_bus.h"
#include "sim.h"

namespace {

using emu::Reg;

// The chip's state and the core's, for trying one moment many ways.
struct Moment {
    sim::detail::Chip chip;
    sim::detail::Board board;
    sim::detail::Run run;
    emu::Snapshot core;
};

class ImageOnChip : public ::testing::Test {
protected:
    void start(const char *elf)
    {
        emu::Options stepping;
        stepping.stepping = true;
        image_ = std::make_unique<image_core::ImageCore>(elf, stepping);
        sim::set_fast_forward(false);
        sim::use_processor(image_.get());
        sim::power_on();
    }
    void TearDown() override { sim::use_processor(nullptr); }

    // Lets the core be stepped by hand: no run target stops it.
    static void no_run_target()
    {
        sim::detail::run.target = UINT64_MAX;
        sim::detail::update_horizon();
    }
    uint32_t address_of(const char *name) const { return image_->image().address_of(name); }
    uint32_t word(uint32_t address) { return image_->core().read_word(address); }

    Moment save() const
    {
        return Moment{sim::detail::chip, sim::detail::board, sim::detail::run,
                      image_->core().save()};
    }
    void restore(const Moment &m)
    {
        sim::detail::chip = m.chip;
        sim::detail::board = m.board;
        sim::detail::run = m.run;
        image_->core().restore(m.core);
    }

    // The first 32-bit Thumb instruction of the function whose halfwords match (LDREXB,
    // STREXB, with any registers); 0 when there is none.
    uint32_t find_exclusive(uint32_t function, uint32_t first, uint32_t second, uint32_t second_mask)
    {
        for (uint32_t a = function; a < function + 0x40u; a += 2) {
            const uint32_t w = word(a & ~3u) >> (8u * (a & 2u));
            const uint32_t next = word((a + 2) & ~3u) >> (8u * ((a + 2) & 2u));
            if ((w & 0xFFF0u) == first && (next & second_mask) == second) {
                return a;
            }
        }
        return 0;
    }

    std::unique_ptr<image_core::ImageCore> image_;
};

TEST_F(ImageOnChip, StartUpClearsVariablesEnablesTheFpuAndEntersMainOnTheStackTop)
{
    start(FLUIDISER_IMAGE_ELF);
    no_run_target();
    const uint32_t main_entry = address_of("main");
    for (int i = 0; i < 100'000 && image_->core().reg(Reg::pc) != main_entry; ++i) {
        ASSERT_EQ(image_->core().step(1), emu::Stop::steps_done);
    }
    ASSERT_EQ(image_->core().reg(Reg::pc), main_entry);
    EXPECT_EQ(image_->core().reg(Reg::sp), address_of("__STACK_TOP"));
    EXPECT_EQ(sim::peek(0xE000ED88u) & 0x00F00000u, 0x00F00000u) << "CP10 and CP11 full access";
    // SRAM starts painted, so zeros show the start-up's own clearing.
    for (uint32_t a = address_of("__bss_start__"); a < address_of("__bss_end__"); a += 4) {
        ASSERT_EQ(word(a), 0u) << "at " << a;
    }
    EXPECT_EQ(image_->core().counters().exceptions, 0u);

    // The first interrupt comes after hal_init has enabled both, taken from the main loop.
    const uint32_t hal_init = address_of("hal_init");
    const auto hal_init_size = image_->image().find("hal_init")->size;
    bool inside_hal_init_once = false;
    while (image_->core().counters().exceptions == 0) {
        const uint32_t pc = image_->core().reg(Reg::pc);
        inside_hal_init_once = inside_hal_init_once || (pc >= hal_init && pc < hal_init + hal_init_size);
        ASSERT_EQ(image_->core().step(1), emu::Stop::steps_done);
    }
    EXPECT_TRUE(inside_hal_init_once);
    EXPECT_EQ(image_->core().active_exception(), 37u) << "Timer 1A first";
    EXPECT_EQ(sim::peek(0xE000E100u) & ((1u << 14) | (1u << 21)), (1u << 14) | (1u << 21));
    const uint32_t return_address = word(image_->core().reg(Reg::sp) + 24u);
    EXPECT_FALSE(return_address >= hal_init && return_address < hal_init + hal_init_size);
}

TEST_F(ImageOnChip, UnclockedPortStopsTheRunNamingTheRegisterAndTheProgramCounter)
{
    start(FIXTURE_UNCLOCKED_PORT_ELF);
    sim::run_for(sim::cycles_per_ms);
    ASSERT_TRUE(sim::faulted());
    const std::string message = sim::fault_message();
    EXPECT_NE(message.find("GPIO A DATA"), std::string::npos) << message;
    EXPECT_NE(message.find("0x400043FC"), std::string::npos) << message;
    EXPECT_NE(message.find("at pc 0x00000012"), std::string::npos) << message;
}

// A listener runs inside the core's run; a run_until from there must neither re-enter the core
// nor move the target of the run in progress.
TEST_F(ImageOnChip, RunUntilFromAListenerInsideTheRunDoesNothing)
{
    start(FLUIDISER_IMAGE_ELF);
    unsigned calls = 0;
    uint64_t before = 0;
    uint64_t after = 0;
    sim::on_loop_pass([&](uint64_t) {
        if (++calls == 4u) {
            before = sim::now();
            sim::run_for(sim::cycles_per_ms * 1000);
            after = sim::now();
        }
    });
    const uint64_t start_cycle = sim::now();
    sim::run_for(sim::cycles_per_ms * 10);
    sim::on_loop_pass(nullptr);
    ASSERT_FALSE(sim::faulted()) << sim::fault_message();
    ASSERT_GE(calls, 4u);
    EXPECT_EQ(after, before);
    EXPECT_GE(sim::now(), start_cycle + sim::cycles_per_ms * 10);
    EXPECT_LT(sim::now(), start_cycle + sim::cycles_per_ms * 11);
}

// In the E-stop override window the loop reads FCV start's change flag on every pass; the
// converter's interrupt that completes the input's debounce sets it. Wherever that interrupt
// lands, even between the exclusive load and store, the rise is seen: the machine leaves the
// window for hydraulic mode and switches the hydraulic PTO on.
TEST_F(ImageOnChip, ChangeFlagReadAndClearLosesNoRiseWhereverTheInterruptLands)
{
    start(FLUIDISER_IMAGE_ELF);
    auto ain = [](const char *name) { return machine::find_input(name)->ain()->channel; };
    const machine::OutputInfo &pto = *machine::find_output("hyd_pto");
    sim::set_analog_input(ain("estop_a6"), 0);
    sim::set_analog_input(ain("blower_stop_button_a9"), 4095);
    sim::set_analog_input(ain("not_blower_mode_switch_a4"), 0);
    sim::run_for(sim::cycles_per_ms * 500);
    sim::set_analog_input(ain("pto_fault_b6"), 4095);
    sim::run_for(sim::cycles_per_ms * 6500);  // inside the override window at 7 s
    ASSERT_NE(sim::pin_level(pto.port, pto.pin), pto.on_high);

    // The tick before the one whose converter interrupt completes the debounce.
    sim::set_analog_input(ain("fcv_start_a2"), 4095);
    const uint32_t fcv_flags = address_of("input") + 8u * machine::find_input("fcv_start_a2")->din;
    Moment before = save();
    while ((word(fcv_flags) & 0xFFu) == 0u) {  // the level byte
        before = save();
        sim::run_for(2 * sim::cycles_per_ms);
    }
    // When that interrupt ends, measured once.
    restore(before);
    uint64_t adc_done = 0;
    sim::on_interrupt_done([&](unsigned vector) {
        if (vector == 30u && adc_done == 0) {
            adc_done = sim::now();
        }
    });
    sim::run_for(2 * sim::cycles_per_ms);
    sim::on_interrupt_done(nullptr);
    ASSERT_NE(adc_done, 0u);

    // Shift the foreground against the interrupt one cycle at a time, over more than a loop pass
    // (under 600 cycles here).
    restore(before);
    sim::run_until(adc_done - 3000);  // the handler takes about 1,700 cycles
    const Moment early = save();
    const uint32_t exchange = address_of("hal_get_input_changed");
    std::set<uint32_t> landed_in_exchange;
    for (uint64_t shift = 0; shift < 800; ++shift) {
        restore(early);
        no_run_target();
        sim::bus::elapse(shift);
        uint32_t pc = 0;
        while (image_->core().active_exception() != 30u) {
            pc = image_->core().reg(Reg::pc);
            ASSERT_EQ(image_->core().step(1), emu::Stop::steps_done);
        }
        if (pc >= exchange && pc < exchange + 0x40u) {
            landed_in_exchange.insert(pc);
        }
        sim::run_for(2 * sim::cycles_per_ms);
        ASSERT_EQ(sim::pin_level(pto.port, pto.pin), pto.on_high)
            << "rise lost with the interrupt landing at pc " << pc << ", shift " << shift;
    }
    // Landing points that matter: at the exclusive load, between it and the exclusive store,
    // and between the store and its check.
    const uint32_t load = find_exclusive(exchange, 0xE8D0u, 0x0F4Fu, 0x0FFFu);
    const uint32_t store = find_exclusive(exchange, 0xE8C0u, 0x0F40u, 0x0FF0u);
    ASSERT_NE(load, 0u);
    ASSERT_EQ(store, load + 4u);
    for (const uint32_t pc : {load, store, store + 4u}) {
        EXPECT_EQ(landed_in_exchange.count(pc), 1u) << "never landed at pc " << pc;
    }
}

// Everything a skipped pass could leave different: all of SRAM (the stack below the stack
// pointer too), the core's registers, the clock, the counters and every pin.
struct Machine {
    std::vector<uint8_t> sram;
    std::vector<uint32_t> registers;
    uint64_t now;
    std::vector<uint64_t> counters;  // passes, timer and converter interrupts
    std::string pins;
    bool operator==(const Machine &) const = default;
};

// The same machine after every run, the first difference named.
void expect_same_machines(const std::vector<Machine> &shortcut, const std::vector<Machine> &plain)
{
    ASSERT_EQ(shortcut.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(shortcut[i].now, plain[i].now) << "after run " << i;
        ASSERT_EQ(shortcut[i].counters, plain[i].counters) << "after run " << i;
        ASSERT_EQ(shortcut[i].pins, plain[i].pins) << "after run " << i;
        ASSERT_EQ(shortcut[i].registers, plain[i].registers) << "after run " << i;
        ASSERT_TRUE(shortcut[i].sram == plain[i].sram) << "SRAM differs after run " << i;
    }
}

TEST(ImageShortcuts, PassesSkippedAfterInterruptsLeaveTheMachineAsRunningThemWould)
{
    auto ain = [](const char *name) { return machine::find_input(name)->ain()->channel; };
    // Input changes land at odd moments; runs end at odd cycles, inside skipped stretches.
    const char *inputs[] = {"estop_a6", "pto_fault_b6", "fcv_start_a2"};
    auto story = [&](image_core::ImageCore &core, std::vector<Machine> &seen,
                     std::vector<std::string> &changes) {
        for (const char *input : inputs) {
            sim::set_analog_input(ain(input), 0);  // the board keeps its inputs over a power-on
        }
        sim::use_processor(&core);
        sim::power_on();
        const uint64_t start = sim::now();  // the clock runs on over a power-on
        const sim::Counters at_start = sim::counters();
        sim::on_pin_change([&](const sim::PinChange &c) {
            changes.push_back(std::to_string(c.cycle - start) + " P" + c.port +
                              std::to_string(c.pin) + (c.level ? " high" : " low"));
        });
        const std::pair<uint64_t, const char *> steps[] = {
            {sim::cycles_per_ms * 300 + 7, "estop_a6"},
            {sim::cycles_per_ms * 450 + 333, "pto_fault_b6"},
            {sim::cycles_per_ms * 900 + 1, "fcv_start_a2"},
            {sim::cycles_per_ms * 120 + 4321, "fcv_start_a2"},
            {sim::cycles_per_ms * 700 + 99, "pto_fault_b6"},
            {sim::cycles_per_ms * 333 + 5, nullptr},
        };
        bool high = true;
        auto look = [&] {
            std::vector<uint32_t> regs(24 + 32);
            static constexpr Reg all[] = {
                Reg::r0, Reg::r1, Reg::r2, Reg::r3, Reg::r4, Reg::r5, Reg::r6, Reg::r7,
                Reg::r8, Reg::r9, Reg::r10, Reg::r11, Reg::r12, Reg::sp, Reg::lr, Reg::pc,
                Reg::xpsr, Reg::msp, Reg::psp, Reg::primask, Reg::control, Reg::fpscr,
                Reg::basepri, Reg::faultmask};
            core.core().read_registers(all, 24, true, regs.data());
            std::string pins;
            for (const char port : std::string("ABCDEF")) {
                pins += static_cast<char>(sim::port_levels(port));
            }
            seen.push_back({std::vector<uint8_t>(core.core().sram(), core.core().sram() + emu::sram_size),
                            regs, sim::now() - start,
                            {sim::counters().passes - at_start.passes,
                             sim::counters().timer_interrupts - at_start.timer_interrupts,
                             sim::counters().adc_interrupts - at_start.adc_interrupts},
                            pins});
        };
        for (const auto &[cycles, input] : steps) {
            sim::run_for(cycles);
            look();
            // Short runs that end all over the passes after the skipped stretches; in the second
            // half, a pin the loop keeps low (PC4) is set behind its back at each end.
            for (uint64_t k = 0; k < 30; ++k) {
                sim::run_for(41'017 + 1'979 * k);
                look();
                if (k >= 15) {
                    sim::bus::write(0x4000'6040, 4, 0x10u, 0);
                }
            }
            if (input != nullptr) {
                sim::set_analog_input(ain(input), high ? 4095 : 0);
                high = !high;
            }
        }
        sim::on_pin_change(nullptr);
        sim::use_processor(nullptr);
    };
    sim::set_fast_forward(true);
    image_core::ImageCore without(FLUIDISER_IMAGE_ELF);
    without.set_resume_after_interrupts(false);
    std::vector<Machine> plain;
    std::vector<std::string> plain_changes;
    story(without, plain, plain_changes);
    EXPECT_EQ(without.resumed_boundaries(), 0u);
    EXPECT_EQ(without.resumed_mid_pass(), 0u);

    // At boundaries only, and with the rest of a pass skipped after an interrupt too.
    for (const bool mid_pass : {false, true}) {
        SCOPED_TRACE(mid_pass ? "in the pass too" : "at boundaries only");
        image_core::ImageCore with(FLUIDISER_IMAGE_ELF);
        with.set_resume_mid_pass(mid_pass);
        std::vector<Machine> shortcut;
        std::vector<std::string> shortcut_changes;
        story(with, shortcut, shortcut_changes);
        EXPECT_GT(with.resumed_boundaries(), 500u);
        if (mid_pass) {
            EXPECT_GT(with.resumed_mid_pass(), 1000u);
        } else {
            EXPECT_EQ(with.resumed_mid_pass(), 0u);
        }
        EXPECT_EQ(shortcut_changes, plain_changes);
        expect_same_machines(shortcut, plain);
    }
}

// A handler that sets a flag the pass reads, and scribbles on a word the pass stores before it
// reads it (fixtures/rest_of_pass.S): the rest of a pass after the interrupt is skipped where it
// came after the flag's read, and runs where it came before it, so that the pass that sees the
// flag (and notes the timer's count) is the one it is without the shortcut.
TEST(ImageShortcuts, RestOfAPassSkippedOnlyWhereItReadsNothingTheHandlerChanged)
{
    auto story = [](bool fast_forward, bool mid_pass, uint64_t &resumed) {
        sim::set_fast_forward(fast_forward);
        image_core::ImageCore core(FIXTURE_REST_OF_PASS_ELF);
        core.set_resume_mid_pass(mid_pass);
        sim::use_processor(&core);
        sim::power_on();
        const uint64_t start = sim::now();
        std::vector<Machine> seen;
        for (uint64_t k = 0; k < 40; ++k) {
            sim::run_for(30'011 + 7'919 * k);
            std::vector<uint32_t> regs(8);
            static constexpr Reg low[] = {Reg::r0, Reg::r1, Reg::r2, Reg::r3,
                                          Reg::r4, Reg::sp, Reg::pc, Reg::xpsr};
            core.core().read_registers(low, 8, false, regs.data());
            seen.push_back({std::vector<uint8_t>(core.core().sram(), core.core().sram() + 16), regs,
                            sim::now() - start,
                            {sim::counters().passes, sim::counters().timer_interrupts}, ""});
        }
        EXPECT_FALSE(sim::faulted()) << sim::fault_message();
        resumed = core.resumed_mid_pass();
        sim::use_processor(nullptr);
        sim::set_fast_forward(true);
        return seen;
    };
    uint64_t unused = 0;
    const std::vector<Machine> plain = story(false, false, unused);
    uint64_t resumed = 0;
    const std::vector<Machine> shortcut = story(true, true, resumed);
    EXPECT_GT(resumed, 1000u);
    // 7 377 260 cycles of runs at one interrupt every 3 001: about 2 458, each seen by a pass.
    const uint64_t interrupts = plain.back().counters[1];
    EXPECT_NEAR(static_cast<double>(interrupts), 2458.0, 2.0);
    uint32_t times_seen = 0;
    std::memcpy(&times_seen, plain.back().sram.data() + 4, 4);
    EXPECT_LE(times_seen, interrupts);
    EXPECT_GE(times_seen + 1, interrupts);
    expect_same_machines(shortcut, plain);  // SRAM: the flag, the count, the time, the spare word
}

}  // namespace
