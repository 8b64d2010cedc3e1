// NVIC enables for peripheral interrupts, addressed by vector-table entry number.
#include "interrupt.h"

#include "hw_access.h"
#include "hw_memmap.h"
#include "tm4c123gh6pm_regs.h"

namespace {

bool is_peripheral_vector(uint32_t interrupt)
{
    return interrupt >= NVIC_FIRST_IRQ_VECTOR &&
           interrupt < NVIC_FIRST_IRQ_VECTOR + NVIC_IRQ_COUNT;
}

// The word offset of the IRQ's 32-line bank and its bit in that bank.
uint32_t bank_offset(uint32_t interrupt)
{
    return ((interrupt - NVIC_FIRST_IRQ_VECTOR) / 32u) * 4u;
}

uint32_t line_bit(uint32_t interrupt)
{
    return 1u << ((interrupt - NVIC_FIRST_IRQ_VECTOR) % 32u);
}

// On the core a disable takes effect only once the store has completed; the barriers make sure
// no instruction after IntDisable can still be interrupted by the line. The simulated chip
// applies every store at once.
void complete_nvic_store()
{
#if defined(__arm__)
    __asm volatile("dsb\n\tisb" ::: "memory");
#endif
}

}  // namespace

// System exceptions (vectors below 16) are not NVIC lines; such numbers are ignored.
void IntEnable(uint32_t interrupt)
{
    if (!is_peripheral_vector(interrupt)) {
        return;
    }
    hw_write32(NVIC_BASE + NVIC_O_ISER0 + bank_offset(interrupt), line_bit(interrupt));
}

void IntDisable(uint32_t interrupt)
{
    if (!is_peripheral_vector(interrupt)) {
        return;
    }
    hw_write32(NVIC_BASE + NVIC_O_ICER0 + bank_offset(interrupt), line_bit(interrupt));
    complete_nvic_store();
}
