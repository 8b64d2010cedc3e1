// What the tests install into the stand-in firmware. The hooks live in host memory, so a
// power-on keeps them.
#pragma once

extern void (*fixture_body)(void);               // once per loop pass, before the tick take
extern void (*fixture_irq_hook)(unsigned vector);  // inside every fixture interrupt handler
extern void (*fixture_loop)(void);                 // if set, main runs it instead of its loop

#include <cstdint>

// The stand-in firmware's own RAM (cleared at power-on, seen by the fast-forward).
extern volatile uint32_t fixture_tick;  // taken once per pass by the default loop
extern volatile uint8_t fixture_flag;
extern uint32_t fixture_ram[16];
