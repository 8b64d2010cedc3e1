// Test double for the HAL's hardware side, behind hal_io.h. The software timers are the real
// ones (fw_timers); everything that would touch the chip is modelled here and set or inspected
// by the test between loop passes.
//
// The double's hw_exchange32 is where the firmware hands control back: hal_timer_update's
// take of the tick count yields to the test first, so each firmware_runner::resume() runs
// exactly one loop pass, and ticks added while the firmware is parked are taken by that pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal_io.h"

namespace hal_double {

struct OutputWrite {
    uint64_t pass;  // 0: during start-up
    uint64_t tick;  // ticks added since power-on
    uint32_t channel;
    unsigned char on;
};

// Power-on reset of chip and firmware (EEPROM contents and its failure setting kept), then
// the firmware's start-up, up to the tick take of its first pass.
void power_on();

void run_passes(uint64_t count);
// One tick at a time, each followed by `passes_per_tick` passes (at least 1).
void run_ticks(uint64_t count, uint32_t passes_per_tick = 1);
// Ticks that arrive before the next pass, all taken by it.
void add_ticks(uint32_t count);
uint64_t passes();
uint64_t ticks();

// Filtered inputs. A new level raises the input's change flag, as the filter does on a flip.
void set_input(din_t channel, bool high);
void raise_input_change(din_t channel);
bool input_change_pending(din_t channel);
void set_input_A1_live(bool high);

void set_adc_input(uint32_t slot, uint32_t counts);
void set_adc_other(uint32_t slot, uint32_t counts);
void set_adc_diag(uint32_t counts);
void set_adc_diag_output(uint32_t channel, uint32_t counts);

// Outputs as last commanded, and every hal_output_set in order.
unsigned char output(uint32_t channel);
const std::vector<OutputWrite> &output_writes();
std::vector<OutputWrite> writes_of(uint32_t channel);
bool green_led();
uint32_t green_led_writes();

const std::vector<uint32_t> &charts_started();
uint32_t fan_charts_started();

// EEPROM by byte address; the open fails from the next power-on while set.
void set_eeprom_word(uint32_t address, uint32_t value);
uint32_t eeprom_word(uint32_t address);
void set_eeprom_open_fails(bool fails);
// 0 unopened, 1 open, 2 after a transfer, 6 after a refused transfer.
uint32_t eeprom_status();

// Names of the HAL start-up and EEPROM calls in the order made.
const std::vector<std::string> &hal_calls();

}  // namespace hal_double
