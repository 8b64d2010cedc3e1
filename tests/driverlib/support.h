// Host side of the driver-library tests: runs operations inside the fixture firmware on the
// simulated chip, and records the register accesses they make.
#pragma once

#include <cstdint>
#include <vector>

extern void (*volatile fixture_action)(void);
extern volatile uint32_t fixture_actions_done;
extern volatile uint32_t fixture_timer_interrupts;
extern volatile uint32_t fixture_adc_interrupts;
extern volatile uint32_t fixture_other_interrupts;

namespace drvtest {

struct Access {
    bool write;
    uint32_t address;
    uint32_t value;
    bool operator==(const Access &) const = default;
};

// Power-on reset of the simulated chip with the fixture firmware idling.
void power_on();

// Runs action to completion inside the firmware (interrupts may preempt it as on the chip).
void run(void (*action)(void));

// The same, returning every hw_read32/hw_write32 the action made, in order.
std::vector<Access> run_logged(void (*action)(void));

void run_ms(uint64_t ms);

uint32_t peek(uint32_t address);
uint32_t field(uint32_t value, unsigned lsb, unsigned width);

}  // namespace drvtest
