// Run-time start-up of the chip image: what runs between the reset handler and main().
//
// The first steps run before the FPU is enabled and before .bss is cleared, so they are written
// in assembly: compiled code could use FP registers (hard-float ABI) or read a variable that is not
// yet 0. Only after both steps does control reach compiled code again.
#include <cstdint>

#include "startup.h"

extern "C" {

// Linker-script symbols: the bounds of .bss and of the termination-function table.
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern void (*const __fini_array_start[])(void);
extern void (*const __fini_array_end[])(void);

[[noreturn]] void runtime_exit(int status);

// CPACR: full access for CP10 and CP11 (the FPU); the DSB/ISB pair makes it take effect before
// the next instruction. The stack pointer is set again, and interrupts are masked until main(),
// so that a debugger's jump to the reset handler of a running image starts as clean as a reset
// (where nothing is enabled yet). .bss is cleared word by word (the linker script aligns both
// ends to 4). main() gets no arguments; should it return, its result goes to runtime_exit.
__attribute__((naked)) void runtime_start(void)
{
    __asm volatile(
        "    cpsid i\n"
        "    ldr   r0, =0xE000ED88\n"
        "    ldr   r1, [r0]\n"
        "    orr   r1, r1, #0x00F00000\n"
        "    str   r1, [r0]\n"
        "    dsb\n"
        "    isb\n"
        "    ldr   r0, =__STACK_TOP\n"
        "    mov   sp, r0\n"
        "    ldr   r0, =__bss_start__\n"
        "    ldr   r1, =__bss_end__\n"
        "    movs  r2, #0\n"
        "1:  cmp   r0, r1\n"
        "    bhs   2f\n"
        "    str   r2, [r0], #4\n"
        "    b     1b\n"
        "2:  cpsie i\n"
        "    movs  r0, #0\n"
        "    movs  r1, #0\n"
        "    bl    main\n"
        "    bl    runtime_exit\n"
        "    .ltorg\n");
}

// Exit processing: the termination functions in reverse order of registration, then a spin
// that leaves everything as it is for the debugger. The status is kept for it to read.
volatile int runtime_exit_status;

[[noreturn]] void runtime_exit(int status)
{
    runtime_exit_status = status;
    // Counted through the addresses: start and end are distinct symbols to the compiler.
    const auto bytes = reinterpret_cast<uintptr_t>(__fini_array_end) -
                       reinterpret_cast<uintptr_t>(__fini_array_start);
    for (uintptr_t count = bytes / sizeof(__fini_array_start[0]); count > 0; --count) {
        __fini_array_start[count - 1]();
    }
    for (;;) {
        __asm volatile("");
    }
}
}
