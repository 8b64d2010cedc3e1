// GPIO pad set-up and the address-masked data register.
//
// Commit-protected pins (PC0-3, PD7, PF0) take AFSEL/PUR/PDR/DEN changes only after the HAL
// has unlocked them; the writes here are plain and the hardware drops what is not committed.
#include "gpio.h"

#include "hw_access.h"
#include "tm4c123gh6pm_regs.h"

namespace {

void set_pins(uint32_t port, uint32_t offset, uint8_t pins)
{
    hw_write32(port + offset, hw_read32(port + offset) | pins);
}

void clear_pins(uint32_t port, uint32_t offset, uint8_t pins)
{
    hw_write32(port + offset, hw_read32(port + offset) & ~static_cast<uint32_t>(pins));
}

// Standard digital pad: push-pull, 2 mA, no pulls, digital function on, analogue path off.
void make_digital_pad(uint32_t port, uint8_t pins)
{
    clear_pins(port, GPIO_O_AMSEL, pins);
    clear_pins(port, GPIO_O_AFSEL, pins);
    set_pins(port, GPIO_O_DR2R, pins);  // also clears DR4R/DR8R
    clear_pins(port, GPIO_O_ODR, pins);
    clear_pins(port, GPIO_O_PUR, pins);
    clear_pins(port, GPIO_O_PDR, pins);
    set_pins(port, GPIO_O_DEN, pins);
}

uint32_t masked_data_address(uint32_t port, uint8_t pins)
{
    return port + GPIO_O_DATA + (static_cast<uint32_t>(pins) << 2);
}

}  // namespace

// The pad is complete before the direction turns to output, so the pin starts driving its
// latched level from a finished digital pad.
void GPIOPinTypeGPIOOutput(uint32_t port, uint8_t pins)
{
    make_digital_pad(port, pins);
    set_pins(port, GPIO_O_DIR, pins);
}

// The driver lets go first, then the pad becomes a digital input.
void GPIOPinTypeGPIOInput(uint32_t port, uint8_t pins)
{
    clear_pins(port, GPIO_O_DIR, pins);
    make_digital_pad(port, pins);
}

// Digital side off before the analogue path is connected.
void GPIOPinTypeADC(uint32_t port, uint8_t pins)
{
    clear_pins(port, GPIO_O_DIR, pins);
    clear_pins(port, GPIO_O_DEN, pins);
    set_pins(port, GPIO_O_AFSEL, pins);
    set_pins(port, GPIO_O_AMSEL, pins);
}

// One store: the address mask lets only the named pins change, so no other pin of the port can
// be disturbed, whatever an interrupt does between two calls.
void GPIOPinWrite(uint32_t port, uint8_t pins, uint8_t value)
{
    hw_write32(masked_data_address(port, pins), value);
}

int32_t GPIOPinRead(uint32_t port, uint8_t pins)
{
    return static_cast<int32_t>(hw_read32(masked_data_address(port, pins)) & GPIO_PINS_M);
}
