// The emulated core's speed: the firmware on a stub chip with every instruction run (no
// fast-forward), and the cost of an SRAM store against a data-processing instruction.
//   emu_core_bench [simulated seconds]
// Both ways of mapping SRAM (Options::sram_callbacks) are measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cortex_m4.h"
#include "fake_bus.h"
#include "emu/image.h"
#include "stub_chip.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the firmware image for the given simulated seconds and prints its speed. With
// skip_idle_passes set, the hook on hal_timer_update moves the chip's clock forward, so the loop
// passes in between cost no host time.
void firmware(double simulated, bool sram_callbacks, bool skip_idle_passes)
{
    const emu::Image image = emu::load_image(FIRMWARE_ELF);
    emu_test::StubChip chip;
    chip.cpacr_value = 0;
    emu::CortexM4 core(image, chip, emu::Options{false, sram_callbacks});
    uint64_t passes = 0;
    uint64_t passes_since_interrupt = 0;
    uint64_t interrupts_seen = 0;
    core.on_thread_entry(image.address_of("hal_timer_update"), [&] {
        ++passes;
        // A stand-in for the simulator's fast-forward: three passes after each interrupt,
        // time jumps to just before the next one (the passes between are not run).
        const uint64_t interrupts = core.counters().exceptions;
        // The first pass that sees a new exception count restarts at 0, so the count reaches 3 on
        // entry to the fourth pass, after three have run in full.
        passes_since_interrupt = interrupts != interrupts_seen ? 0 : passes_since_interrupt + 1;
        interrupts_seen = interrupts;
        if (skip_idle_passes && passes_since_interrupt >= 3) {
            // A nonzero next_adc takes precedence over the tick.
            const uint64_t next = chip.next_adc != 0 ? chip.next_adc : chip.next_tick;
            // Stopping one cycle short lets the core reach the event by itself: an event at 80,000
            // moves time to 79,999. The max keeps time from running backwards when that point has
            // already passed.
            chip.now = std::max(chip.now, next - 1);
        }
    });
    core.power_on();
    // At 40 MHz, 2.0 simulated seconds make 80,000,000 cycles.
    chip.end = static_cast<uint64_t>(simulated * 40e6);
    const auto start = std::chrono::steady_clock::now();
    const emu::Stop stop = core.run();
    const double wall = seconds_since(start);
    const emu::Counters &c = core.counters();
    // A stop by the bus is the expected end. After any other stop the figures are still printed,
    // and they use chip.now, the time actually reached, instead of the time asked for.
    if (stop != emu::Stop::bus) {
        std::printf("firmware stopped early: %s\n", core.stop_message().c_str());
    }
    std::printf("firmware, SRAM as %s, %s: %.2f simulated s in %.3f wall s = %.1f x real time\n",
                sram_callbacks ? "callbacks" : "memory",
                skip_idle_passes ? "3 loop passes after each interrupt" : "every loop pass", static_cast<double>(chip.now) / 40e6, wall, static_cast<double>(chip.now) / 40e6 / wall);
    std::printf("  %llu instructions (%.1f M/s), %llu exceptions, %llu tail-chains, %llu loop passes,"
                " %llu bus accesses, %zu hooked access sites, lowest SP 0x%08X\n",
                static_cast<unsigned long long>(c.instructions), static_cast<double>(c.instructions) / wall / 1e6,
                static_cast<unsigned long long>(c.exceptions), static_cast<unsigned long long>(c.tail_chains),
                static_cast<unsigned long long>(passes), static_cast<unsigned long long>(chip.accesses_made),
                core.hooked_access_sites(), c.lowest_sp);
    // A 2 ms tick is 80,000 cycles at 40 MHz, so a run of 2 s has 1,000 ticks, and 0.1 s of wall
    // time comes to 100 us per tick.
    std::printf("  longest block %u cycles; per 2 ms tick: %.0f instructions, %.1f us wall\n",
                c.longest_block_cycles,
                static_cast<double>(c.instructions) / (static_cast<double>(chip.now) / 80'000),
                wall * 1e6 / (static_cast<double>(chip.now) / 80'000));
}

// Calls the named fixture loop as if it were a function and returns host nanoseconds per pass, not
// per instruction. The smallest of five rounds is kept, which discards rounds slowed by other work
// on the host.
double loop_ns(const char *name, uint32_t passes, bool sram_callbacks)
{
    const emu::Image image = emu::load_image(FIXTURE_ELF);
    emu_test::FakeBus bus;
    emu::CortexM4 core(image, bus, emu::Options{false, sram_callbacks});
    core.on_thread_entry(image.address_of("fixture_done"), [&] { bus.stop = true; });
    core.power_on();
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        core.set_reg(emu::Reg::pc, image.address_of(name));
        core.set_reg(emu::Reg::r0, passes);
        core.set_reg(emu::Reg::r3, image.address_of("scratch"));
        // The loop returns into fixture_done, whose hook ends the run. Bit 0 must be set in the
        // return address because a Cortex-M core executes only Thumb code.
        core.set_reg(emu::Reg::lr, image.address_of("fixture_done") | 1U);
        // The hook left this true at the end of the previous round, so it is cleared before the
        // core runs again.
        bus.stop = false;
        const auto start = std::chrono::steady_clock::now();
        core.run();
        const double ns = seconds_since(start) * 1e9 / passes;
        best = ns < best ? ns : best;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    const double simulated = argc > 1 ? std::atof(argv[1]) : 2.0;
    for (const bool callbacks : {true, false}) {
        firmware(simulated, callbacks, false);
        // Skipping passes makes each simulated second cheaper, so this run covers ten times as
        // many, 20 by default.
        firmware(simulated * 10, callbacks, true);
        const uint32_t passes = 200'000;
        const double stores = loop_ns("store_loop", passes, callbacks);
        const double loads = loop_ns("load_loop", passes, callbacks);
        const double alu = loop_ns("alu_loop", passes, callbacks);
        // The arithmetic takes an alu_loop pass as six data-processing instructions and a store or
        // load pass as having four accesses in place of such instructions. A quarter of the
        // difference is the extra cost of one access, and alu / 6 adds back the base cost. With
        // alu = 6 ns and stores = 14 ns, a store costs 8 / 4 + 1 = 3 ns and data processing runs
        // at 1,000 M/s.
        std::printf("  SRAM store %.1f ns, SRAM load %.1f ns, data processing %.1f ns (%.0f M/s)\n",
                    (stores - alu) / 4 + alu / 6, (loads - alu) / 4 + alu / 6, alu / 6, 6e3 / alu);
    }
}
