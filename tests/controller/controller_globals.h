// The controller's module variables, as a test reaches them. The bench-test flag's name is
// also GoogleTest's namespace, so it is declared here under another name for the same symbol.
#pragma once

#include <cstdint>

extern uint32_t led_blink_count;
extern uint32_t hyd_delay_time;
extern unsigned char controller_testing_flag __asm__("testing");
