// A stub chip for the emulated core's tests and benchmark (the register model proper is
// host/sim).
#pragma once

#include <cstdint>

#include "fake_bus.h"

namespace emu_test {

// Just enough chip for the firmware to start and run its two interrupts: peripherals answer
// at once (ready mirrors the clock gates, the PLL is locked, the EEPROM never busy and
// erased), the 2 ms tick pends Timer 1A, and the conversions' end pends ADC0 SS0 190 us later.
class StubChip : public FakeBus {
public:
    uint64_t next_tick = 80'000;
    uint64_t next_adc = 0;

    uint32_t read(uint32_t address, unsigned size, uint32_t pc) override
    {
        ++accesses_made;
        if (address >= 0x400F'EA00 && address < 0x400F'EB00) {
            return registers[address - 0x400];  // PRx = RCGCx
        }
        switch (address) {
        case 0x400F'E050: return 1U << 6;        // RIS: PLL locked
        case 0x400F'E168: return 1U;             // PLLSTAT
        case 0x400A'F018: return 0;              // EEDONE: not working
        case 0x400A'F010: return 0xFFFF'FFFFU;   // EERDWR: erased
        default: break;
        }
        if (address < 0xE000'0000) {
            return registers[address];
        }
        return FakeBus::read(address, size, pc);
    }

    void write(uint32_t address, unsigned size, uint32_t value, uint32_t pc) override
    {
        ++accesses_made;
        if (address < 0xE000'0000) {
            registers[address] = value;
            return;
        }
        FakeBus::write(address, size, value, pc);
    }

    void elapse(uint64_t cycles) override
    {
        now += cycles;
        if (now >= next_tick) {
            next_tick += 80'000;
            pend(37);
            next_adc = now + 7'600;
        }
        if (next_adc != 0 && now >= next_adc) {
            next_adc = 0;
            pend(30);
        }
        stop = now >= end;
    }

    uint64_t end = UINT64_MAX;
    uint64_t accesses_made = 0;
};

}  // namespace emu_test
