#include "object_coverage.h"

#include <cstddef>

namespace emu {

std::vector<uint8_t> settled_marks(const ObjectCoverage &coverage)
{
    std::vector<uint8_t> marks = coverage.marks;
    for (std::size_t i = 0; i < coverage.late_pending.size() && i < coverage.it_instructions.size(); ++i) {
        const uint32_t halfword = coverage.it_instructions[i].address >> 1;
        if (coverage.late_pending[i] != 0 && halfword < marks.size()) {
            marks[halfword] |= mark::failed;
        }
    }
    return marks;
}

bool condition_holds(uint8_t cond, uint32_t apsr)
{
    const bool n = (apsr >> 31 & 1U) != 0;
    const bool z = (apsr >> 30 & 1U) != 0;
    const bool c = (apsr >> 29 & 1U) != 0;
    const bool v = (apsr >> 28 & 1U) != 0;
    switch (cond) {
    case 0: return z;               // EQ
    case 1: return !z;              // NE
    case 2: return c;               // CS
    case 3: return !c;              // CC
    case 4: return n;               // MI
    case 5: return !n;              // PL
    case 6: return v;               // VS
    case 7: return !v;              // VC
    case 8: return c && !z;         // HI
    case 9: return !c || z;         // LS
    case 10: return n == v;         // GE
    case 11: return n != v;         // LT
    case 12: return !z && n == v;   // GT
    case 13: return z || n != v;    // LE
    default: return true;           // AL
    }
}

}  // namespace emu
