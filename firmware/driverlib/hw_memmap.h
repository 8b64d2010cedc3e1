// TM4C123GH6PM peripheral base addresses and the few register offsets the HAL touches directly.
#pragma once

#include <cstdint>

constexpr uint32_t GPIO_PORTA_BASE = 0x40004000u;
constexpr uint32_t GPIO_PORTB_BASE = 0x40005000u;
constexpr uint32_t GPIO_PORTC_BASE = 0x40006000u;
constexpr uint32_t GPIO_PORTD_BASE = 0x40007000u;
constexpr uint32_t GPIO_PORTE_BASE = 0x40024000u;
constexpr uint32_t GPIO_PORTF_BASE = 0x40025000u;
constexpr uint32_t TIMER1_BASE = 0x40031000u;
constexpr uint32_t ADC0_BASE = 0x40038000u;
constexpr uint32_t EEPROM_BASE = 0x400AF000u;
constexpr uint32_t SYSCTL_BASE = 0x400FE000u;
constexpr uint32_t NVIC_BASE = 0xE000E000u;

constexpr uint32_t GPIO_O_LOCK = 0x520u;
constexpr uint32_t GPIO_O_CR = 0x524u;
constexpr uint32_t GPIO_LOCK_KEY = 0x4C4F434Bu;

constexpr uint32_t TIMER_O_CTL = 0x00Cu;
constexpr uint32_t TIMER_CTL_TAEN = 0x1u;
