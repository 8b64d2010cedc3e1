// Runs the firmware's own main() on the host, in an execution context of its own.
//
// The firmware never returns from main(). Host code (a test, the simulated chip) hands control
// to it with resume(); the code beneath the firmware (a HAL test double or the simulated chip)
// hands it back with yield_to_host(). Only one side runs at a time, so a run is deterministic.
#pragma once

#include <cstddef>

namespace firmware_runner {

// Power-on reset: every firmware variable 0 (as after the chip's run-time start-up) and the
// next resume() enters main() afresh. Callable from the host side only.
void power_on();

// Runs the firmware until it yields or halts. Starts main() after power_on().
void resume();

// From inside the firmware context: hand control back to the host.
void yield_to_host();

// From inside the firmware context: stop for good, as a fault handler's endless loop does.
// Control returns to the host; resume() does nothing until the next power_on().
[[noreturn]] void halt();

bool in_firmware();
bool halted();

// The block of RAM that power_on() clears: every variable of the firmware libraries.
void *firmware_ram_begin();
std::size_t firmware_ram_size();
// The part of it that the foreground can reach: all but the interrupt handlers' own variables,
// which open the block (cmake/host_ram.ld).
void *firmware_visible_ram_begin();
std::size_t firmware_visible_ram_size();

// Just above the firmware's own stack: every live frame of the firmware lies below it.
const void *firmware_stack_top();

}  // namespace firmware_runner
