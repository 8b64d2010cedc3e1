// GPIO pin configuration and the address-masked data register.
#pragma once

#include <cstdint>

constexpr uint8_t GPIO_PIN_0 = 0x01u;
constexpr uint8_t GPIO_PIN_1 = 0x02u;
constexpr uint8_t GPIO_PIN_2 = 0x04u;
constexpr uint8_t GPIO_PIN_3 = 0x08u;
constexpr uint8_t GPIO_PIN_4 = 0x10u;
constexpr uint8_t GPIO_PIN_5 = 0x20u;
constexpr uint8_t GPIO_PIN_6 = 0x40u;
constexpr uint8_t GPIO_PIN_7 = 0x80u;

extern "C" {
void GPIOPinTypeGPIOOutput(uint32_t port, uint8_t pins);  // push-pull, 2 mA
void GPIOPinTypeGPIOInput(uint32_t port, uint8_t pins);
void GPIOPinTypeADC(uint32_t port, uint8_t pins);
void GPIOPinWrite(uint32_t port, uint8_t pins, uint8_t value);  // one masked store
int32_t GPIOPinRead(uint32_t port, uint8_t pins);               // masked pins only
}
