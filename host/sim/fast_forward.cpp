// Exact fast-forward over loop passes that repeat unchanged.
//
// A loop pass (tick take to tick take) is a function of the firmware RAM it can reach (all but
// the interrupt handlers' own variables, see cmake/host_ram.ld), its live stack and registers,
// the chip registers it reads and the interrupts it meets. When one pass left all
// of them as it found them, took as long as the one before, read no register that follows
// the clock, met no interrupt, event or host action, the passes after it repeat it exactly
// until something from outside happens: a scheduled event the foreground could notice, or
// the run target. Those passes are accounted for (clock and pass count) without being run.
// Events that fall inside the skipped stretch and that the foreground cannot notice (no
// interrupt becomes ready, and the pass reads no Timer 1, ADC0 or NVIC register) are taken at
// their own cycles on the way, exactly as the running passes would have taken them.
#include "fast_forward.h"

#include "chip.h"
#include "firmware_runner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif

#if defined(SIM_ASAN)
#include <sanitizer/asan_interface.h>
#define SIM_NO_ASAN __attribute__((no_sanitize_address))
#else
#define SIM_NO_ASAN
#endif

namespace sim::detail {

namespace {

struct Snapshot {
    bool valid = false;
    uint64_t end;            // cycle at which the remembered pass ended
    uint64_t state_changes;  // run.state_changes at that moment
    const unsigned char *stack_low;
    std::vector<unsigned char> ram;
    std::vector<unsigned char> stack;
};

Snapshot snapshot;

// The firmware RAM and the stack carry sanitizer redzones; they are compared byte for byte,
// without the sanitizer's checks.
SIM_NO_ASAN bool same(const unsigned char *live, const std::vector<unsigned char> &copy)
{
#if defined(SIM_ASAN)
    for (std::size_t i = 0; i < copy.size(); ++i) {
        if (static_cast<const volatile unsigned char *>(live)[i] != copy[i]) {
            return false;
        }
    }
    return true;
#else
    return std::memcmp(live, copy.data(), copy.size()) == 0;
#endif
}

SIM_NO_ASAN void keep(const unsigned char *live, std::size_t size, std::vector<unsigned char> &copy)
{
    copy.resize(size);
#if defined(SIM_ASAN)
    for (std::size_t i = 0; i < size; ++i) {
        copy[i] = static_cast<const volatile unsigned char *>(live)[i];
    }
#else
    std::memcpy(copy.data(), live, size);
#endif
}

// What a loop pass can see of the firmware RAM: the interrupt handlers' own variables apart,
// as the foreground neither reads nor writes them.
const unsigned char *ram()
{
    return static_cast<const unsigned char *>(run.shortcuts.visible_ram_only
                                                  ? firmware_runner::firmware_visible_ram_begin()
                                                  : firmware_runner::firmware_ram_begin());
}

std::size_t ram_size()
{
    return run.shortcuts.visible_ram_only ? firmware_runner::firmware_visible_ram_size()
                                          : firmware_runner::firmware_ram_size();
}

const unsigned char *stack_top()
{
    return static_cast<const unsigned char *>(firmware_runner::firmware_stack_top());
}

// Locals kept in the sanitizer's fake frames are not on the stack: nothing can be proved.
bool stack_is_whole()
{
#if defined(SIM_ASAN)
    return __asan_get_current_fake_stack() == nullptr;
#else
    return true;
#endif
}

void remember(const unsigned char *stack_low)
{
    snapshot.valid = true;
    snapshot.end = run.now;
    snapshot.state_changes = run.state_changes;
    snapshot.stack_low = stack_low;
    keep(ram(), ram_size(), snapshot.ram);
    keep(stack_low, static_cast<std::size_t>(stack_top() - stack_low), snapshot.stack);
}

// Nothing outside the compared state changed since the remembered pass ended.
bool nothing_else_changed()
{
    return snapshot.valid && run.state_changes == snapshot.state_changes && !run.time_read &&
           chip.sysctl.sysclk_hz == clock_hz && run.now > snapshot.end;
}

bool pass_repeated(const unsigned char *stack_low)
{
    return nothing_else_changed() && stack_low == snapshot.stack_low &&
           same(ram(), snapshot.ram) && same(stack_low, snapshot.stack);
}

// Accounts for the passes of `period` cycles that would run, unchanged, before the run
// target or an event the foreground would notice. Every skipped pass ends before both, so
// the first pass that meets one of them runs for real.
uint64_t skip(uint64_t period)
{
    uint64_t end = run.now;
    uint64_t skipped = 0;
    for (;;) {
        const uint64_t event = run.next_event;
        uint64_t limit = event < run.target ? event : run.target;
        // A pass that reads the converter would see its next step end, event or not.
        if (run.event_state_read && chip.adc.running >= 0 && chip.adc.step_end < limit) {
            limit = chip.adc.step_end;
        }
        if (limit > end + period) {
            const uint64_t n = (limit - 1u - end) / period;
            end += n * period;
            skipped += n;
        }
        if (event >= run.target || run.event_state_read) {
            break;
        }
        // The event falls in the next pass. Take it now if that pass cannot tell.
        if (next_event_interrupts()) {
            break;
        }
        process_next_event();
        if (run.any_irq_ready) {
            std::fprintf(stderr, "sim: fast-forward took an event that raised an interrupt\n");
            std::abort();
        }
    }
    run.now = end;
    run.counters.passes += skipped;
    return skipped;
}

// The RAM an outside processor handed over at a boundary becomes the pass to compare with.
void keep_outside_snapshot(const unsigned char *state, std::size_t size)
{
    snapshot.valid = true;
    snapshot.stack_low = nullptr;
    snapshot.ram.assign(state, state + size);
    snapshot.stack.clear();
    snapshot.end = run.now;
    snapshot.state_changes = run.state_changes;
}

}  // namespace

void fast_forward_at_pass_end(const void *frame, bool took)
{
    const auto *stack_low = static_cast<const unsigned char *>(frame);
    if (stack_low == nullptr || !stack_is_whole()) {
        return;
    }
    if (pass_repeated(stack_low)) {
        const uint64_t period = run.now - snapshot.end;
        skip(period);
        snapshot.end = run.now;
        snapshot.state_changes = run.state_changes;
    } else if (took) {
        // The next pass works on what this one took (a tick): it will hardly leave the state as
        // it found it, so this state is not worth keeping. The pass after it is compared.
        snapshot.valid = false;
    } else {
        remember(stack_low);
    }
    run.time_read = false;
    run.event_state_read = false;
}

bool fast_forward_at_boundary(const unsigned char *state, std::size_t size)
{
    const bool repeated = nothing_else_changed() && size == snapshot.ram.size() &&
                          std::memcmp(state, snapshot.ram.data(), size) == 0;
    if (repeated) {
        skip(run.now - snapshot.end);
        snapshot.end = run.now;
        snapshot.state_changes = run.state_changes;
    } else {
        keep_outside_snapshot(state, size);
    }
    run.time_read = false;
    run.event_state_read = false;
    return repeated;
}

uint64_t fast_forward_repeating(const unsigned char *state, std::size_t size, uint64_t period)
{
    // The passes read no register: no event they could notice but an interrupt, and none that
    // changes what their writes leave (GPIO only).
    run.time_read = false;
    run.event_state_read = false;
    uint64_t skipped = 0;
    if (period != 0 && chip.sysctl.sysclk_hz == clock_hz && !run.any_irq_ready) {
        skipped = skip(period);
    }
    keep_outside_snapshot(state, size);
    return skipped;
}

void fast_forward_forget()
{
    snapshot.valid = false;
    run.time_read = false;
    run.event_state_read = false;
}

}  // namespace sim::detail
