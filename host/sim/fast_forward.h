// Exact fast-forward over loop passes that repeat unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::detail {

// Called at the end of every foreground loop pass (the tick take), inside the firmware.
// `frame` is the frame of hw_exchange32, below which nothing of the foreground is live;
// `took` tells that the take found something other than what it left.
void fast_forward_at_pass_end(const void *frame, bool took);
// The same at the pass boundary of a processor other than the host core, which hands over
// its whole state (used RAM and registers) as one block.
// True when the pass that ended here was a repeat.
bool fast_forward_at_boundary(const unsigned char *state, std::size_t size);
// The processor has shown that the pass starting here repeats one of `period` cycles that
// reads no chip register and writes none that it changes (processor_bus.h).
// Returns the number of passes skipped.
uint64_t fast_forward_repeating(const unsigned char *state, std::size_t size, uint64_t period);
// Drops the remembered pass (power-on, option change).
void fast_forward_forget();

}  // namespace sim::detail
