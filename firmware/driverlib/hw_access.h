// Register access: the bottom layer, the only code that differs between the chip and the host.
//
// On the chip every access is a volatile load or store at the real address. On the host the
// same calls go to the simulated chip, which models the registers and decides when interrupts
// preempt the firmware.
#pragma once

#include <cstdint>

#if defined(__arm__)

inline uint32_t hw_read32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

inline void hw_write32(uint32_t address, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t *>(address) = value;
}

// Indivisible exchange with respect to interrupts (LDREX/STREX on the Cortex-M4): an exception
// taken between the two clears the exclusive monitor, so the store fails and the pair runs again.
inline uint32_t hw_exchange32(volatile uint32_t *word, uint32_t value)
{
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

inline uint8_t hw_exchange8(volatile uint8_t *byte, uint8_t value)
{
    return __atomic_exchange_n(byte, value, __ATOMIC_SEQ_CST);
}

#else

extern "C" {
uint32_t hw_read32(uint32_t address);
void hw_write32(uint32_t address, uint32_t value);
uint32_t hw_exchange32(volatile uint32_t *word, uint32_t value);
uint8_t hw_exchange8(volatile uint8_t *byte, uint8_t value);
}

#endif
