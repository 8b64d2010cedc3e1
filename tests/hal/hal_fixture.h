// Runs the real HAL on the simulated chip, under a stand-in main() whose start-up and loop body
// each test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "hal_io.h"
#include "sim.h"

namespace hal_fixture {

// AIN number of each analogue input, indexed by din_t.
constexpr unsigned input_ain[8] = {7, 8, 9, 10, 11, 0, 1, 3};
constexpr unsigned AIN_PTO_VOLTS = 3;  // also the voltage the charts record

constexpr uint64_t TICK = 80'000;  // cycles of the 2 ms sampling clock
constexpr unsigned VECTOR_ADC0SS0 = 30;
constexpr unsigned VECTOR_TIMER1A = 37;

// What the stand-in main() runs: `startup` once, then `pass` after hal_timer_update() in every
// loop pass. They run inside the firmware's context.
struct Firmware {
    std::function<void()> startup;
    std::function<void()> pass;
};
Firmware &firmware();

// Listeners for the whole test; cleared before each test.
std::function<void(const sim::PinChange &)> &pin_listener();
std::function<void(unsigned vector)> &interrupt_listener();

// Every board input at a level that reads high, air switch low, no output currents.
void set_board_defaults();
void set_input(unsigned channel, uint32_t counts);  // din_t 0 to 7
void set_analogue_inputs(uint32_t counts);

// Power cycle and run until the stand-in has finished its start-up and one loop pass.
void power_up();
// Runs until `count` more ADC0 interrupts have completed (a little past the last one), or
// fails the test if the chip stops.
void run_adc_interrupts(unsigned count);
void run_ms(unsigned ms);
uint64_t loop_passes();  // passes of the stand-in since power_up()

// PF0 to PF4 as one value: the multiplexer pattern the board sees.
uint8_t mux_pattern();

// The default test: default board, default stand-in (hal_init, hal_adc_start, empty loop).
class HalTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace hal_fixture
