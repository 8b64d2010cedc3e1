// A stand-in firmware for the driver-library tests. main() runs, inside the firmware context,
// each action that a test hands it, then idles on register reads so that simulated time passes.
// Its vector table counts the two interrupts the system uses and acknowledges them.
#include "driverlib/adc.h"
#include "driverlib/hw_access.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/timer.h"
#include "startup.h"

#include <cstdint>

void (*volatile fixture_action)(void);
volatile uint32_t fixture_actions_done;
volatile uint32_t fixture_timer_interrupts;
volatile uint32_t fixture_adc_interrupts;
volatile uint32_t fixture_other_interrupts;

namespace {

constexpr uint32_t SYSCTL_RCC = SYSCTL_BASE + 0x060u;

void count(volatile uint32_t &counter)
{
    counter = counter + 1u;
}

void timer1a_handler(void)
{
    TimerIntClear(TIMER1_BASE, TIMER_TIMA_TIMEOUT);
    count(fixture_timer_interrupts);
}

void adc0ss0_handler(void)
{
    ADCIntClear(ADC0_BASE, 0u);
    count(fixture_adc_interrupts);
}

void other_handler(void)
{
    count(fixture_other_interrupts);
}

}  // namespace

extern "C" {
void ResetISR(void) { runtime_start(); }
void NmiSR(void) { other_handler(); }
void FaultISR(void) { other_handler(); }
void IntDefaultHandler(void) { other_handler(); }
}

#define OTHER4 other_handler, other_handler, other_handler, other_handler
#define OTHER16 OTHER4, OTHER4, OTHER4, OTHER4

extern "C" void (*const g_pfnVectors[VECTOR_COUNT])(void) = {
    nullptr, ResetISR, NmiSR, FaultISR,          // 0-3
    OTHER16, OTHER4, OTHER4, other_handler,      // 4-28
    other_handler,                               // 29
    adc0ss0_handler,                             // 30
    other_handler, other_handler, other_handler, // 31-33
    other_handler, other_handler, other_handler, // 34-36
    timer1a_handler,                             // 37
    OTHER16, OTHER16, OTHER16, OTHER16, OTHER16, OTHER16, OTHER16, OTHER4,  // 38-153
    other_handler,                               // 154
};

int main(void)
{
    for (;;) {
        void (*action)(void) = fixture_action;
        if (action != nullptr) {
            fixture_action = nullptr;
            action();
            count(fixture_actions_done);
        }
        (void)hw_read32(SYSCTL_RCC);
    }
}
