// What the tests install into the stand-in firmware. The hooks live in host memory, so a
// power-on keeps them.
#pragma once

extern void (*fixture_body)(void);               // once per loop pass, before the tick take
extern void (*fixture_irq_hook)(unsigned vector);  // inside every fixture interrupt handler
