// The vector table, the reset entry and the handlers of everything the system does not expect.
//
// The table is constant data placed at flash address 0 by the chip's linker script. It must be
// filled at compile time: the processor reads it before any start-up code has run.
#include "startup.h"

#include "hal_io.h"

namespace {

using vector_t = void (*)(void);

// The stack top is a linker symbol, not a function; the same symbol under a function type lets
// it stand in the table as an address constant.
extern "C" void stack_top_vector(void) __asm__("__STACK_TOP");

// Stops here for good: the loop has a side effect, so it is not undefined behaviour.
[[noreturn]] void stop_on_the_spot(void)
{
    for (;;) {
        __asm__ volatile("");
    }
}

}  // namespace

extern "C" {

void ResetISR(void)
{
    runtime_start();
}

void NmiSR(void)
{
    stop_on_the_spot();
}

void FaultISR(void)
{
    stop_on_the_spot();
}

void IntDefaultHandler(void)
{
    stop_on_the_spot();
}

__attribute__((section(".isr_vector"), used))
void (*const g_pfnVectors[VECTOR_COUNT])(void) = {
    stack_top_vector,        // 0: initial stack pointer
    ResetISR,                // 1: reset
    NmiSR,                   // 2: NMI
    FaultISR,                // 3: hard fault
    IntDefaultHandler,       // 4: memory management fault
    IntDefaultHandler,       // 5: bus fault
    IntDefaultHandler,       // 6: usage fault
    nullptr,                 // 7: reserved
    nullptr,                 // 8: reserved
    nullptr,                 // 9: reserved
    nullptr,                 // 10: reserved
    IntDefaultHandler,       // 11: SVCall
    IntDefaultHandler,       // 12: debug monitor
    nullptr,                 // 13: reserved
    IntDefaultHandler,       // 14: PendSV
    IntDefaultHandler,       // 15: SysTick
    IntDefaultHandler,       // 16: GPIO port A
    IntDefaultHandler,       // 17: GPIO port B
    IntDefaultHandler,       // 18: GPIO port C
    IntDefaultHandler,       // 19: GPIO port D
    IntDefaultHandler,       // 20: GPIO port E
    IntDefaultHandler,       // 21: UART0
    IntDefaultHandler,       // 22: UART1
    IntDefaultHandler,       // 23: SSI0
    IntDefaultHandler,       // 24: I2C0
    IntDefaultHandler,       // 25: PWM0 fault
    IntDefaultHandler,       // 26: PWM0 generator 0
    IntDefaultHandler,       // 27: PWM0 generator 1
    IntDefaultHandler,       // 28: PWM0 generator 2
    IntDefaultHandler,       // 29: QEI0
    hal_adc_int_handler,     // 30: ADC0 sequencer 0
    hal_adc_int_handler,     // 31: ADC0 sequencer 1, never enabled
    hal_adc_int_handler,     // 32: ADC0 sequencer 2, never enabled
    hal_adc_int_handler,     // 33: ADC0 sequencer 3, never enabled
    IntDefaultHandler,       // 34: watchdog timers 0 and 1
    IntDefaultHandler,       // 35: timer 0A
    IntDefaultHandler,       // 36: timer 0B
    hal_timer1_int_handler,  // 37: timer 1A
    IntDefaultHandler,       // 38: timer 1B
    IntDefaultHandler,       // 39: timer 2A
    IntDefaultHandler,       // 40: timer 2B
    IntDefaultHandler,       // 41: analogue comparator 0
    IntDefaultHandler,       // 42: analogue comparator 1
    IntDefaultHandler,       // 43: other interrupt of the chip family
    IntDefaultHandler,       // 44: system control
    IntDefaultHandler,       // 45: flash and EEPROM control
    IntDefaultHandler,       // 46: GPIO port F
    IntDefaultHandler,       // 47: other interrupt of the chip family
    IntDefaultHandler,       // 48: other interrupt of the chip family
    IntDefaultHandler,       // 49: UART2
    IntDefaultHandler,       // 50: SSI1
    IntDefaultHandler,       // 51: timer 3A
    IntDefaultHandler,       // 52: timer 3B
    IntDefaultHandler,       // 53: I2C1
    IntDefaultHandler,       // 54: QEI1
    IntDefaultHandler,       // 55: CAN0
    IntDefaultHandler,       // 56: CAN1
    nullptr,                 // 57: reserved
    nullptr,                 // 58: reserved
    IntDefaultHandler,       // 59: hibernation module
    IntDefaultHandler,       // 60: USB
    IntDefaultHandler,       // 61: PWM0 generator 3
    IntDefaultHandler,       // 62: uDMA software
    IntDefaultHandler,       // 63: uDMA error
    IntDefaultHandler,       // 64: ADC1 sequencer 0
    IntDefaultHandler,       // 65: ADC1 sequencer 1
    IntDefaultHandler,       // 66: ADC1 sequencer 2
    IntDefaultHandler,       // 67: ADC1 sequencer 3
    nullptr,                 // 68: reserved
    nullptr,                 // 69: reserved
    IntDefaultHandler,       // 70: other interrupt of the chip family
    IntDefaultHandler,       // 71: other interrupt of the chip family
    IntDefaultHandler,       // 72: other interrupt of the chip family
    IntDefaultHandler,       // 73: SSI2
    IntDefaultHandler,       // 74: SSI3
    IntDefaultHandler,       // 75: UART3
    IntDefaultHandler,       // 76: UART4
    IntDefaultHandler,       // 77: UART5
    IntDefaultHandler,       // 78: UART6
    IntDefaultHandler,       // 79: UART7
    nullptr,                 // 80: reserved
    nullptr,                 // 81: reserved
    nullptr,                 // 82: reserved
    nullptr,                 // 83: reserved
    IntDefaultHandler,       // 84: I2C2
    IntDefaultHandler,       // 85: I2C3
    IntDefaultHandler,       // 86: timer 4A
    IntDefaultHandler,       // 87: timer 4B
    nullptr,                 // 88: reserved
    nullptr,                 // 89: reserved
    nullptr,                 // 90: reserved
    nullptr,                 // 91: reserved
    nullptr,                 // 92: reserved
    nullptr,                 // 93: reserved
    nullptr,                 // 94: reserved
    nullptr,                 // 95: reserved
    nullptr,                 // 96: reserved
    nullptr,                 // 97: reserved
    nullptr,                 // 98: reserved
    nullptr,                 // 99: reserved
    nullptr,                 // 100: reserved
    nullptr,                 // 101: reserved
    nullptr,                 // 102: reserved
    nullptr,                 // 103: reserved
    nullptr,                 // 104: reserved
    nullptr,                 // 105: reserved
    nullptr,                 // 106: reserved
    nullptr,                 // 107: reserved
    IntDefaultHandler,       // 108: timer 5A
    IntDefaultHandler,       // 109: timer 5B
    IntDefaultHandler,       // 110: wide timer 0A
    IntDefaultHandler,       // 111: wide timer 0B
    hal_timer1_int_handler,  // 112: wide timer 1A, never enabled
    IntDefaultHandler,       // 113: wide timer 1B
    IntDefaultHandler,       // 114: wide timer 2A
    IntDefaultHandler,       // 115: wide timer 2B
    IntDefaultHandler,       // 116: wide timer 3A
    IntDefaultHandler,       // 117: wide timer 3B
    IntDefaultHandler,       // 118: wide timer 4A
    IntDefaultHandler,       // 119: wide timer 4B
    IntDefaultHandler,       // 120: wide timer 5A
    IntDefaultHandler,       // 121: wide timer 5B
    IntDefaultHandler,       // 122: FPU
    nullptr,                 // 123: reserved
    nullptr,                 // 124: reserved
    IntDefaultHandler,       // 125: other interrupt of the chip family
    IntDefaultHandler,       // 126: other interrupt of the chip family
    IntDefaultHandler,       // 127: other interrupt of the chip family
    IntDefaultHandler,       // 128: other interrupt of the chip family
    IntDefaultHandler,       // 129: other interrupt of the chip family
    nullptr,                 // 130: reserved
    nullptr,                 // 131: reserved
    IntDefaultHandler,       // 132: other interrupt of the chip family
    IntDefaultHandler,       // 133: other interrupt of the chip family
    IntDefaultHandler,       // 134: other interrupt of the chip family
    IntDefaultHandler,       // 135: other interrupt of the chip family
    IntDefaultHandler,       // 136: other interrupt of the chip family
    IntDefaultHandler,       // 137: other interrupt of the chip family
    IntDefaultHandler,       // 138: other interrupt of the chip family
    IntDefaultHandler,       // 139: other interrupt of the chip family
    IntDefaultHandler,       // 140: other interrupt of the chip family
    IntDefaultHandler,       // 141: other interrupt of the chip family
    IntDefaultHandler,       // 142: other interrupt of the chip family
    IntDefaultHandler,       // 143: other interrupt of the chip family
    IntDefaultHandler,       // 144: other interrupt of the chip family
    IntDefaultHandler,       // 145: other interrupt of the chip family
    IntDefaultHandler,       // 146: other interrupt of the chip family
    IntDefaultHandler,       // 147: other interrupt of the chip family
    IntDefaultHandler,       // 148: other interrupt of the chip family
    IntDefaultHandler,       // 149: other interrupt of the chip family
    IntDefaultHandler,       // 150: PWM1 generator 0
    IntDefaultHandler,       // 151: PWM1 generator 1
    IntDefaultHandler,       // 152: PWM1 generator 2
    IntDefaultHandler,       // 153: PWM1 generator 3
    IntDefaultHandler,       // 154: PWM1 fault
};

}  // extern "C"
