// The processor that runs the firmware on the simulated chip.
//
// By default it is the host core: the firmware compiled for the host, in an execution context
// of its own (firmware_runner.h), reaching the chip through hw_access.h. Another processor, such
// as an emulated Cortex-M4F running the chip image, plugs in here and reaches the chip through
// the bus of processor_bus.h. Everything else (the registers, the board, the clock, the
// listeners) is the same for both.
#pragma once

#include <string>

namespace sim {

class Processor {
public:
    virtual ~Processor() = default;
    // Power-on reset of the core: the next run starts at the reset entry.
    virtual void power_on() = 0;
    // Runs until the clock reaches the run target, the chip faults or the core halts.
    virtual void run() = 0;
    // Stopped for good in a fault handler's endless loop.
    virtual bool halted() const = 0;
    virtual std::string halt_reason() const = 0;
};

// Takes effect at the next power_on(). nullptr selects the host core again from then on, and
// forgets the processor in use at once, so that it may be destroyed.
void use_processor(Processor *processor);

// Whether the processor in use halted in a fault handler, and why (may be empty).
bool firmware_halted();
std::string firmware_halt_reason();

}  // namespace sim
