// Shared between the files of the HAL module; not part of the interface the controller sees.
#pragma once

#include <cstdint>

// Ticks counted by the timer-1 interrupt since the last hal_timer_update().
extern volatile uint32_t basic_timer_tick;

// hal_init's part for the software timers: every slot stopped, no event pending.
void hal_timers_init(void);
