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
// Drops the remembered pass (power-on, option change).
void fast_forward_forget();

}  // namespace sim::detail
