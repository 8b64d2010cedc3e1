#include "hal_fixture.h"

namespace {

hal_fixture::Firmware current_firmware;
std::function<void(const sim::PinChange &)> current_pin_listener;
std::function<void(unsigned)> current_interrupt_listener;
uint64_t passes_since_power_up;

// The simulated chip keeps one listener of each kind; these forward to the current test's.
void install_listeners()
{
    sim::on_pin_change([](const sim::PinChange &change) {
        if (current_pin_listener) {
            current_pin_listener(change);
        }
    });
    sim::on_interrupt_done([](unsigned vector) {
        if (current_interrupt_listener) {
            current_interrupt_listener(vector);
        }
    });
}

void expect_running()
{
    EXPECT_FALSE(sim::faulted()) << sim::fault_message();
}

}  // namespace

// Called by the stand-in main().
void hal_fixture_startup()
{
    if (current_firmware.startup) {
        current_firmware.startup();
    }
}

void hal_fixture_pass()
{
    // Counted before the test's own body runs, so a non-zero count proves that start-up has
    // returned.
    ++passes_since_power_up;
    if (current_firmware.pass) {
        current_firmware.pass();
    }
}

namespace hal_fixture {

Firmware &firmware() { return current_firmware; }
std::function<void(const sim::PinChange &)> &pin_listener() { return current_pin_listener; }
std::function<void(unsigned)> &interrupt_listener() { return current_interrupt_listener; }

void set_board_defaults()
{
    set_analogue_inputs(2000);
    sim::set_air_switch(false);
    for (unsigned channel = 0; channel <= 12; ++channel) {
        sim::set_output_current(channel, 0);
    }
    sim::set_unselected_current(0);
    sim::set_eeprom_fails(false);
}

void set_input(unsigned channel, uint32_t counts)
{
    sim::set_analog_input(input_ain[channel], counts);
}

void set_analogue_inputs(uint32_t counts)
{
    for (unsigned ain : input_ain) {
        sim::set_analog_input(ain, counts);
    }
}

void power_up()
{
    sim::power_on();
    // A count left from an earlier power-up would end the wait below at once.
    passes_since_power_up = 0;
    const uint64_t limit = sim::now() + 100 * TICK;
    while (passes_since_power_up == 0 && !sim::faulted() && sim::now() < limit) {
        sim::run_for(1000);
    }
    ASSERT_GT(passes_since_power_up, 0u) << "the stand-in never finished its start-up";
    expect_running();
}

void run_adc_interrupts(unsigned count)
{
    const uint64_t target = sim::counters().adc_interrupts + count;
    // Two spare ticks: for one interrupt the wait gives up after 240,000 cycles. The 2000-cycle
    // steps are far shorter than a tick, so the exact count can be checked afterwards.
    const uint64_t limit = sim::now() + (count + 2) * TICK;
    while (sim::counters().adc_interrupts < target && !sim::faulted() && sim::now() < limit) {
        sim::run_for(2000);
    }
    expect_running();
    ASSERT_EQ(sim::counters().adc_interrupts, target) << "the sampling interrupt stopped";
}

void run_ms(unsigned ms)
{
    sim::run_for(ms * sim::cycles_per_ms);
    expect_running();
}

uint64_t loop_passes() { return passes_since_power_up; }

uint8_t mux_pattern()
{
    uint8_t pattern = 0;
    for (unsigned pin = 0; pin < 5; ++pin) {
        // PF0 and PF2 high give 0x05.
        if (sim::pin_level('F', pin)) {
            pattern = static_cast<uint8_t>(pattern | (1u << pin));
        }
    }
    return pattern;
}

void HalTest::SetUp()
{
    install_listeners();
    current_pin_listener = nullptr;
    current_interrupt_listener = nullptr;
    // Read only when main() starts, so a test can still replace it before power_up().
    current_firmware.startup = [] {
        hal_init();
        hal_adc_start();
    };
    current_firmware.pass = nullptr;
    set_board_defaults();
}

void HalTest::TearDown()
{
    // Listeners may capture the test's locals or `this`, and the forwarders stay installed after
    // the test ends.
    current_pin_listener = nullptr;
    current_interrupt_listener = nullptr;
    current_firmware = {};
}

}  // namespace hal_fixture
