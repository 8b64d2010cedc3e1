// Output drivers and the two indicator LEDs.
//
// Every pin write is one GPIOPinWrite with that pin's mask only: the masked data-register store
// changes no other pin of the port, so an interrupt that drives PA0 between two foreground
// writes to port A can never be undone by them.
#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "hal_io.h"
#include "hal_io_internal.h"

namespace {

struct output_pin_t {
    uint32_t port;
    uint8_t mask;
    uint8_t on_level_high;  // 1: the output stage switches on with a high pin
};

constexpr uint32_t OUTPUT_COUNT = 12u;  // out_t 0 to 11

constexpr output_pin_t output_pins[OUTPUT_COUNT] = {
    {GPIO_PORTB_BASE, GPIO_PIN_7, 1},  // OUT_OCD
    {GPIO_PORTB_BASE, GPIO_PIN_3, 1},  // OUT1_0
    {GPIO_PORTC_BASE, GPIO_PIN_4, 1},  // OUT1_1
    {GPIO_PORTC_BASE, GPIO_PIN_5, 1},  // OUT2_0
    {GPIO_PORTC_BASE, GPIO_PIN_6, 1},  // OUT2_1
    {GPIO_PORTC_BASE, GPIO_PIN_7, 1},  // OUT3_0
    {GPIO_PORTD_BASE, GPIO_PIN_6, 1},  // OUT3_1
    {GPIO_PORTD_BASE, GPIO_PIN_7, 1},  // OUT3_2
    {GPIO_PORTB_BASE, GPIO_PIN_2, 1},  // OUT3_3
    {GPIO_PORTA_BASE, GPIO_PIN_6, 1},  // OUT_4
    {GPIO_PORTA_BASE, GPIO_PIN_7, 1},  // OUT_5
    {GPIO_PORTB_BASE, GPIO_PIN_6, 0},  // OUT_20Amp: the fan's stage switches on with a low pin
};

// Last state commanded per channel; entry 12 exists but is never written.
uint8_t diag_output_on[DIAG_CHANNEL_COUNT];

void write_pin(uint32_t port, uint8_t mask, bool high)
{
    GPIOPinWrite(port, mask, high ? mask : uint8_t{0});
}

}  // namespace

void hal_output_set(out_t channel, unsigned char on)
{
    if (channel >= OUTPUT_COUNT) {
        return;
    }
    const output_pin_t &pin = output_pins[channel];
    write_pin(pin.port, pin.mask, (on != 0) == (pin.on_level_high != 0));
    diag_output_on[channel] = on;
}

unsigned char hal_output_get(uint32_t channel)
{
    return channel < DIAG_CHANNEL_COUNT ? diag_output_on[channel] : 0;
}

void hal_green_led(unsigned char on)
{
    write_pin(GPIO_PORTA_BASE, GPIO_PIN_1, on != 0);
}

void hal_other_led(unsigned char on)
{
    write_pin(GPIO_PORTA_BASE, GPIO_PIN_0, on != 0);
}
