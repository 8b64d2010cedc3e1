// A system bus for the emulated core's tests: an NVIC with enables, pendings and priorities,
// CPACR and VTOR, every other register stored as written, and one address range it refuses.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "system_bus.h"

namespace emu_test {

class FakeBus : public emu::SystemBus {
public:
    struct Access {
        bool write;
        uint32_t address;
        uint32_t value;
        uint32_t pc;
        uint64_t cycle;
    };

    uint64_t now = 0;
    uint32_t cpacr_value = 0x00F0'0000;  // the tests start sequences with the FPU on
    bool stop = false;
    uint32_t refused_begin = 0;
    uint32_t refused_end = 0;
    bool faulted = false;
    uint32_t fault_pc = 0;
    std::vector<Access> accesses;
    std::vector<unsigned> entered;
    std::vector<unsigned> returned;
    std::map<uint32_t, uint32_t> registers;
    uint32_t enabled[5] = {};
    uint32_t pending[5] = {};
    uint8_t priority[160] = {};

    void enable(unsigned exception, uint8_t prio = 0)
    {
        enabled[(exception - 16) / 32] |= 1U << ((exception - 16) % 32);
        priority[exception - 16] = prio;
    }
    void pend(unsigned exception) { pending[(exception - 16) / 32] |= 1U << ((exception - 16) % 32); }

    uint32_t read(uint32_t address, unsigned, uint32_t pc) override
    {
        accesses.push_back({false, address, 0, pc, now});
        if (refuse(address, pc)) {
            return 0;
        }
        if (address >= 0xE000'E100 && address < 0xE000'E114) {
            return enabled[(address - 0xE000'E100) / 4];
        }
        if (address >= 0xE000'E200 && address < 0xE000'E214) {
            return pending[(address - 0xE000'E200) / 4];
        }
        if (address == 0xE000'ED88) {
            return cpacr_value;
        }
        return registers[address];
    }

    void write(uint32_t address, unsigned size, uint32_t value, uint32_t pc) override
    {
        accesses.push_back({true, address, value, pc, now});
        if (refuse(address, pc)) {
            return;
        }
        if (address >= 0xE000'E100 && address < 0xE000'E114) {
            enabled[(address - 0xE000'E100) / 4] |= value;
        } else if (address >= 0xE000'E180 && address < 0xE000'E194) {
            enabled[(address - 0xE000'E180) / 4] &= ~value;
        } else if (address >= 0xE000'E200 && address < 0xE000'E214) {
            pending[(address - 0xE000'E200) / 4] |= value;
        } else if (address >= 0xE000'E280 && address < 0xE000'E294) {
            pending[(address - 0xE000'E280) / 4] &= ~value;
        } else if (address >= 0xE000'E400 && address < 0xE000'E4A0) {
            for (unsigned i = 0; i < size; ++i) {
                priority[address - 0xE000'E400 + i] = static_cast<uint8_t>(value >> (8 * i));
            }
        } else if (address == 0xE000'ED88) {
            cpacr_value = value;
        } else {
            registers[address] = value;
        }
    }

    // Pends `exception` once the clock reaches `cycle` (0: never).
    uint64_t pend_at_cycle = 0;
    unsigned pend_at_exception = 0;

    void elapse(uint64_t cycles) override
    {
        now += cycles;
        if (pend_at_cycle != 0 && now >= pend_at_cycle) {
            pend(pend_at_exception);
            pend_at_cycle = 0;
        }
    }

    unsigned pending_interrupt(uint8_t &prio) override
    {
        uint32_t any = 0;
        for (unsigned word = 0; word < 5; ++word) {
            any |= enabled[word] & pending[word];
        }
        if (any == 0) {
            return 0;
        }
        unsigned best = 0;
        for (unsigned irq = 0; irq < 139; ++irq) {
            const bool ready = ((enabled[irq / 32] & pending[irq / 32]) >> (irq % 32) & 1U) != 0;
            if (ready && (best == 0 || priority[irq] < prio)) {
                best = 16 + irq;
                prio = priority[irq];
            }
        }
        return best;
    }

    void interrupt_entered(unsigned exception) override
    {
        pending[(exception - 16) / 32] &= ~(1U << ((exception - 16) % 32));
        entered.push_back(exception);
    }
    void interrupt_returned(unsigned exception) override { returned.push_back(exception); }
    uint32_t vtor() override { return 0; }
    uint32_t cpacr() override { return cpacr_value; }
    uint32_t fpccr() override { return 0xC000'0000; }
    bool stop_requested() override { return stop; }

private:
    bool refuse(uint32_t address, uint32_t pc)
    {
        if (address >= refused_begin && address < refused_end) {
            faulted = stop = true;
            fault_pc = pc;
            return true;
        }
        return false;
    }
};

}  // namespace emu_test
