// The processor that runs the firmware on the simulated chip.
//
// The chip model (registers, board, clock, listeners) is one; the processor is one of two
// implementations of this interface: the host core (host_core.h, the default), the firmware
// compiled for the host and reaching the chip through hw_access.h, or the emulated Cortex-M4F
// running the chip image (host/image_core). Both reach the chip through the bus of
// processor_bus.h: their time, their interrupts, their loop-pass boundaries.
#pragma once

#include <string>

namespace sim {

class Processor {
public:
    virtual ~Processor() = default;
    // Power-on reset of the core: the next run starts at the reset entry.
    virtual void power_on() = 0;
    // Runs until the clock reaches the run target, the chip faults or the core halts (or
    // earlier: sim::run_until calls it again while none of that holds).
    virtual void run() = 0;
    // Stopped for good in a fault handler's endless loop.
    virtual bool halted() const = 0;
    virtual std::string halt_reason() const = 0;
};

// Takes effect at the next power_on(). nullptr selects the host core again, at once: the
// processor in use is forgotten, so that it may be destroyed.
void use_processor(Processor *processor);

// Whether the processor in use halted in a fault handler, and why (may be empty).
bool firmware_halted();
std::string firmware_halt_reason();

}  // namespace sim
