// NVIC interrupt enables. Interrupt numbers are vector-table entry numbers.
#pragma once

#include <cstdint>

constexpr uint32_t INT_ADC0SS0 = 30u;
constexpr uint32_t INT_TIMER1A = 37u;

extern "C" {
void IntEnable(uint32_t interrupt);
void IntDisable(uint32_t interrupt);
}
