// What the emulated core meets outside its own flash and SRAM.
#pragma once

#include <cstdint>

namespace emu {

// The peripheral space (0x4000_0000 to 0x5FFF_FFFF), the system control space (0xE000_E000 to
// 0xE000_EFFF: NVIC, SCB, FPU registers), time and interrupt requests. The simulated chip
// implements it; tests use fakes.
class SystemBus {
public:
    virtual ~SystemBus() = default;
    // A data access; size 1, 2 or 4. `pc`: the address of the instruction that makes it.
    // A bus fault is recorded by the bus and shows through stop_requested().
    virtual uint32_t read(uint32_t address, unsigned size, uint32_t pc) = 0;
    virtual void write(uint32_t address, unsigned size, uint32_t value, uint32_t pc) = 0;
    // Cycles the core spent since the last call (instructions, exception entry and return).
    // Before an access the core charges the instructions of its block up to and including the
    // accessing one, so the access happens at its own cycle.
    virtual void elapse(uint64_t cycles) = 0;
    // The enabled, pending interrupt to take first: its exception number (16 + IRQ) and its
    // priority byte; 0 when none. Only consulted when the core's execution priority allows.
    virtual unsigned pending_interrupt(uint8_t &priority) = 0;
    // Entry and return of interrupts (exception 16 and up) only: the faults and the other system
    // exceptions the core raises itself are the core's business.
    virtual void interrupt_entered(unsigned exception) = 0;   // clears its pending state, marks it active
    virtual void interrupt_returned(unsigned exception) = 0;  // clears its active state
    // System-control state the core itself needs (the bus owns these registers).
    virtual uint32_t vtor() = 0;
    virtual uint32_t cpacr() = 0;
    virtual uint32_t fpccr() = 0;
    // The core returns from run() as soon as this is true: run target reached, a bus fault
    // recorded, a host action due. Checked at every translated block and after each bus access.
    virtual bool stop_requested() = 0;
};

}  // namespace emu
