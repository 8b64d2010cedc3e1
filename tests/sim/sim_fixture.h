// Shared helpers of the simulated chip's tests.
#pragma once

#include "driverlib/hw_access.h"
#include "fixture_firmware.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

constexpr uint32_t SYSCTL = 0x400FE000u;
constexpr uint32_t RCGCTIMER = SYSCTL + 0x604u;
constexpr uint32_t RCGCGPIO = SYSCTL + 0x608u;
constexpr uint32_t RCGCADC = SYSCTL + 0x638u;
constexpr uint32_t RCGCEEPROM = SYSCTL + 0x658u;
constexpr uint32_t PRGPIO = SYSCTL + 0xA08u;
constexpr uint32_t SREEPROM = SYSCTL + 0x558u;
constexpr uint32_t PORTA = 0x40004000u;
constexpr uint32_t PORTD = 0x40007000u;
constexpr uint32_t PORTE = 0x40024000u;
constexpr uint32_t PORTF = 0x40025000u;
constexpr uint32_t TIMER1 = 0x40031000u;
constexpr uint32_t ADC0 = 0x40038000u;
constexpr uint32_t EEPROM = 0x400AF000u;
constexpr uint32_t NVIC = 0xE000E000u;

// Power-on with default costs, no listeners, no hooks; every test starts here.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Host-side register bring-up, as a driver would do it.
void clock_40mhz();
void enable_all_clocks();  // GPIO A-F, Timer 1, ADC0, EEPROM; waits until they answer
// Timer 1 periodic with the given TAILR, ADC trigger and time-out interrupt enabled, running.
void start_timer(uint32_t tailr, bool adc_trigger, bool interrupt);
// The three sequencers as the fluidiser uses them (3, 2, 0 on the timer, 16x averaging).
void configure_adc();

// Interrupt entries recorded by the fixture's handlers: vector and the cycle of entry.
struct Entry {
    unsigned vector;
    uint64_t cycle;
};
extern std::vector<Entry> entries;
void record_entries();  // installs a hook that records and acknowledges the interrupt sources

}  // namespace simtest
