// The host core: the firmware compiled for the host as the simulated chip's processor.
//
// The firmware's own main() runs in an execution context of its own (firmware_runner.h) and
// reaches the chip through hw_access.h, whose entry points are defined here: each register
// access charges its cost, yields to the host once the run target is reached and takes the
// pending interrupts first, through the firmware's own vector table. The tick take
// (hw_exchange32) is the foreground's loop-pass boundary, where the fast-forward compares the
// firmware RAM and the live stack.
//
// The hot path (an access below the horizon: an add, a compare and the GPIO or converter short
// path) stays inline only because this file sees the chip's internals (chip.h) and is compiled
// in one unit with the register models (host/sim/CMakeLists.txt).
#pragma once

#include "processor.h"

namespace sim {

class HostCore final : public Processor {
public:
    void power_on() override;
    void run() override;
    bool halted() const override;
    // The host core halts only where main() returns or a fault stops it, with nothing more to say.
    std::string halt_reason() const override { return {}; }
};

// The processor in use unless another is chosen (use_processor).
extern HostCore host_core;

}  // namespace sim
