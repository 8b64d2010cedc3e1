// System control: clock, peripheral clock gating and ready flags.
#pragma once

#include <cstdint>

// Peripheral identifiers: 0xF000_XXYY, XX = offset of the peripheral's RCGC register from
// 0x600, YY = the peripheral's bit in it.
constexpr uint32_t SYSCTL_PERIPH_TIMER1 = 0xF0000401u;
constexpr uint32_t SYSCTL_PERIPH_GPIOA = 0xF0000800u;
constexpr uint32_t SYSCTL_PERIPH_GPIOB = 0xF0000801u;
constexpr uint32_t SYSCTL_PERIPH_GPIOC = 0xF0000802u;
constexpr uint32_t SYSCTL_PERIPH_GPIOD = 0xF0000803u;
constexpr uint32_t SYSCTL_PERIPH_GPIOE = 0xF0000804u;
constexpr uint32_t SYSCTL_PERIPH_GPIOF = 0xF0000805u;
constexpr uint32_t SYSCTL_PERIPH_ADC0 = 0xF0003800u;
constexpr uint32_t SYSCTL_PERIPH_EEPROM0 = 0xF0005800u;

// Clock configuration words use the RCC register's bit positions.
constexpr uint32_t SYSCTL_SYSDIV_5 = 0x02400000u;
constexpr uint32_t SYSCTL_USE_PLL = 0x00000000u;
constexpr uint32_t SYSCTL_OSC_MAIN = 0x00000000u;
constexpr uint32_t SYSCTL_XTAL_16MHZ = 0x00000540u;

extern "C" {
void SysCtlClockSet(uint32_t config);
void SysCtlPeripheralEnable(uint32_t peripheral);
bool SysCtlPeripheralReady(uint32_t peripheral);
void SysCtlPeripheralReset(uint32_t peripheral);  // pulses the software-reset bit
}
