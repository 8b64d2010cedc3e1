// Splits a callgrind profile of a host-core run by who runs: the interrupt handlers (with the
// register model they drive), the foreground's loop passes (the events and conversions met in
// them included), the pass that takes a tick alone, or the fast-forward at the pass ends.
// Callgrind collects only while the chosen part runs (FLUIDISER_PROFILE_PART=handlers,
// passes, tick-pass or fast-forward; run under --collect-atstart=no). Compiled in only with
// the FLUIDISER_PROFILE_SPLIT option (bench/profile-split.sh); otherwise every hook is empty.
#pragma once

#if defined(FLUIDISER_PROFILE_SPLIT)

namespace sim::profile {

void handler_entry();
void handler_exit();
void pass_end();                 // the tick take of a foreground pass, before the fast-forward
void fast_forward_entry();
void fast_forward_exit();
void next_pass_start(bool took);  // the take found a tick: the pass starting here takes it

}  // namespace sim::profile

#else

namespace sim::profile {

inline void handler_entry() {}
inline void handler_exit() {}
inline void pass_end() {}
inline void fast_forward_entry() {}
inline void fast_forward_exit() {}
inline void next_pass_start(bool) {}

}  // namespace sim::profile

#endif
