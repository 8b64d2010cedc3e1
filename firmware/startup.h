// Vector table and the handlers of the start-up module.
#pragma once

#include <cstdint>

constexpr uint32_t VECTOR_COUNT = 155;

extern "C" {

// Entry n is the handler of exception number n; entry 0 holds the initial stack pointer.
extern void (*const g_pfnVectors[VECTOR_COUNT])(void);

void ResetISR(void);
void NmiSR(void);
void FaultISR(void);
void IntDefaultHandler(void);

// The run-time start-up that the reset handler passes control to: stack pointer, RAM
// cleared, main(). Provided by the chip build, and by the host runner on the host.
void runtime_start(void);

// Just above the 512-byte stack; defined by the linker.
extern char __STACK_TOP[];
}
