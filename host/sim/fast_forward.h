// Exact fast-forward over loop passes that repeat unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::detail {

// A block of the processor's state: memory it works on, or its registers in any fixed layout.
struct StatePart {
    const unsigned char *data;
    std::size_t size;
};

// Called at the foreground's loop-pass boundary with the processor's whole state (the host
// core: the firmware RAM and the live stack; another processor: one block). True when the
// pass that ended here repeated the one before (and the passes after it were skipped).
// `worth_keeping`: whether the next boundary's state is to be compared with this one; false
// where the next pass will hardly leave it as it finds it (the host core's take found a tick).
bool fast_forward_at_boundary(const StatePart *parts, std::size_t count, bool worth_keeping);
// The processor has shown that the pass starting here repeats one of `period` cycles that
// reads no chip register and writes none that it changes (processor_bus.h).
// Returns the number of passes skipped.
uint64_t fast_forward_repeating(const StatePart *parts, std::size_t count, uint64_t period);
// The rest of a pass, `cycles` long, that the processor has shown reads no chip register and
// makes only writes that change nothing now: accounted for without running it, the events on
// the way taken at their own cycles, unless it would reach the run target or an event that
// readies an interrupt. False, the clock unchanged, when it cannot be skipped.
bool fast_forward_quiet(uint64_t cycles);
// Drops the remembered pass (power-on, option change).
void fast_forward_forget();

}  // namespace sim::detail
