// Test-only faults in the chip image, one per test build (IMAGE_FAULT picks it): the image is
// linked as it ships, with a few of its calls wrapped by the linker's --wrap, so the firmware's
// own sources stay as they are.
#include <cstdint>

#include "driverlib/hw_access.h"
#include "fluidiser.h"
#include "hal_io.h"
#include "hal_io_internal.h"

namespace {

enum class ImageFault : uint8_t {
    bad_access_in_timer_handler = 1,
    bad_access_in_adc_handler = 2,
    bad_access_in_foreground = 3,
    both_valves = 4,  // opening the truck valve opens the trailer valve too
};
constexpr auto fault = static_cast<ImageFault>(IMAGE_FAULT);

// Reserved space: nothing answers there, so a read is a bus fault, escalated to a hard fault.
constexpr uint32_t nowhere = 0x1000'0000u;
constexpr uint32_t fault_from_tick = 500;  // 1 s of 2 ms ticks

volatile uint32_t ticks_since_power_on;

void bad_access_from_one_second(ImageFault where)
{
    if (fault == where && ticks_since_power_on >= fault_from_tick) {
        (void)hw_read32(nowhere);
    }
}

}  // namespace

extern "C" {
void __real_hal_timer_update(void);
void __real_hal_output_set(out_t channel, unsigned char on);

void __wrap_hal_timer_update(void)
{
    bad_access_from_one_second(ImageFault::bad_access_in_foreground);
    __real_hal_timer_update();
}

void __wrap_hal_output_set(out_t channel, unsigned char on)
{
    __real_hal_output_set(channel, on);
    if (fault == ImageFault::both_valves && channel == static_cast<out_t>(OUT_FLUIDISER_TRUCK) &&
        on != 0) {
        __real_hal_output_set(static_cast<out_t>(OUT_FLUIDISER_TRAILER), 1);
    }
}
}

// The timer handler switches the other LED on, the ADC handler switches it off. A C++ function:
// the wrappers name the mangled symbols.
void real_other_led(unsigned char on) __asm__("__real__Z13hal_other_ledh");
void wrap_other_led(unsigned char on) __asm__("__wrap__Z13hal_other_ledh");

void wrap_other_led(unsigned char on)
{
    if (on != 0) {
        ticks_since_power_on = ticks_since_power_on + 1;
    }
    bad_access_from_one_second(on != 0 ? ImageFault::bad_access_in_timer_handler
                                       : ImageFault::bad_access_in_adc_handler);
    real_other_led(on);
}
