// General-purpose timer (used as the 2 ms sampling clock).
#pragma once

#include <cstdint>

constexpr uint32_t TIMER_A = 0xFFu;
constexpr uint32_t TIMER_CFG_PERIODIC = 0x22u;  // full-width periodic down-counter
constexpr uint32_t TIMER_TIMA_TIMEOUT = 0x1u;

extern "C" {
void TimerConfigure(uint32_t base, uint32_t config);
void TimerLoadSet(uint32_t base, uint32_t timer, uint32_t value);
void TimerControlTrigger(uint32_t base, uint32_t timer, bool enable);
void TimerEnable(uint32_t base, uint32_t timer);
void TimerIntEnable(uint32_t base, uint32_t flags);
void TimerIntClear(uint32_t base, uint32_t flags);
}
