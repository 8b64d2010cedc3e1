// Exact fast-forward over loop passes that repeat unchanged.
//
// A loop pass (tick take to tick take) is a function of the processor's state that the
// processor hands over at the boundary (the host core: the firmware RAM the foreground can
// reach and its live stack, host_core.cpp), the chip registers it reads and the interrupts it
// meets. When one pass left all of them as it found them, took as long as the one before, read
// no register that follows the clock, met no interrupt, event or host action, the passes after
// it repeat it exactly until something from outside happens: a scheduled event the foreground could notice, or
// the run target. Those passes are accounted for (clock and pass count) without being run.
// Events that fall inside the skipped stretch and that the foreground cannot notice (no
// interrupt becomes ready, and the pass reads no Timer 1, ADC0 or NVIC register) are taken at
// their own cycles on the way, exactly as the running passes would have taken them.
#include "fast_forward.h"

#include "chip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    std::size_t count = 0;   // parts of the state in use
    std::vector<unsigned char> parts[2];
};

Snapshot snapshot;

// The host core's firmware RAM and stack carry sanitizer redzones; the state is compared byte
// for byte, without the sanitizer's checks.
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

void remember(const StatePart *parts, std::size_t count)
{
    if (count > std::size(snapshot.parts)) {
        std::fprintf(stderr, "sim: fast-forward given a state of %zu parts\n", count);
        std::abort();
    }
    snapshot.valid = true;
    snapshot.end = run.now;
    snapshot.state_changes = run.state_changes;
    snapshot.count = count;
    for (std::size_t i = 0; i < count; ++i) {
        keep(parts[i].data, parts[i].size, snapshot.parts[i]);
    }
}

// Nothing outside the compared state changed since the remembered pass ended.
bool nothing_else_changed()
{
    return snapshot.valid && run.state_changes == snapshot.state_changes && !run.time_read &&
           chip.sysctl.sysclk_hz == clock_hz && run.now > snapshot.end;
}

bool pass_repeated(const StatePart *parts, std::size_t count)
{
    if (!nothing_else_changed() || count != snapshot.count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (parts[i].size != snapshot.parts[i].size() || !same(parts[i].data, snapshot.parts[i])) {
            return false;
        }
    }
    return true;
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
    run.counters.passes_skipped += skipped;
    return skipped;
}

}  // namespace

bool fast_forward_at_boundary(const StatePart *parts, std::size_t count, bool worth_keeping)
{
    const bool repeated = pass_repeated(parts, count);
    if (repeated) {
        skip(run.now - snapshot.end);
        snapshot.end = run.now;
        snapshot.state_changes = run.state_changes;
    } else if (worth_keeping) {
        remember(parts, count);
    } else {
        snapshot.valid = false;
    }
    run.time_read = false;
    run.event_state_read = false;
    return repeated;
}

uint64_t fast_forward_repeating(const StatePart *parts, std::size_t count, uint64_t period)
{
    // The passes read no register: no event they could notice but an interrupt, and none that
    // changes what their writes leave (GPIO only).
    run.time_read = false;
    run.event_state_read = false;
    uint64_t skipped = 0;
    if (period != 0 && chip.sysctl.sysclk_hz == clock_hz && !run.any_irq_ready) {
        skipped = skip(period);
    }
    remember(parts, count);
    return skipped;
}

bool fast_forward_quiet(uint64_t cycles)
{
    if (chip.sysctl.sysclk_hz != clock_hz || run.any_irq_ready || run.faulted) {
        return false;
    }
    const uint64_t end = run.now + cycles;
    if (end >= run.target) {
        return false;
    }
    while (run.next_event <= end) {
        if (next_event_interrupts()) {
            return false;  // the events before it were due anyway, and nothing could tell
        }
        process_next_event();
        if (run.any_irq_ready) {
            std::fprintf(stderr, "sim: fast-forward took an event that raised an interrupt\n");
            std::abort();
        }
    }
    run.now = end;
    ++run.counters.passes_cut;
    return true;
}

void fast_forward_forget()
{
    snapshot.valid = false;
    run.time_read = false;
    run.event_state_read = false;
}

}  // namespace sim::detail
