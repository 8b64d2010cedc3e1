// What of the image's flash the emulated core ran: marks per flash halfword, filled while a run
// goes (CortexM4::set_coverage) and read by the image's coverage report.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// Bits of a flash halfword's mark; only the halfword an instruction starts at carries any.
namespace mark {
inline constexpr uint8_t executed = 1;     // the instruction completed (in an IT block: issued)
inline constexpr uint8_t taken = 2;        // a conditional branch went to its target
inline constexpr uint8_t fell_through = 4; // a conditional branch went on to the next instruction
inline constexpr uint8_t passed = 8;       // an instruction of an IT block met its condition
inline constexpr uint8_t failed = 16;      // ... or did not, and did nothing
}  // namespace mark

// The first instruction an IT block makes conditional, or the first after an instruction of
// the block that sets the flags (a late one): its condition (0 EQ ... 13 LE) decides it and the
// rest of the block. `check_at` is the block's IT. Unicorn runs a code hook inside an IT block
// only when the instruction's condition holds: a first one's condition is seen from the flags
// before the IT; a late one's hook notes it met, and a pass of the IT with no such note since
// the last means a pass where it was not.
struct ItInstruction {
    uint32_t check_at = 0;
    uint32_t address = 0;
    uint8_t condition = 0;
    bool late = false;
};

struct ObjectCoverage {
    // Set before the core's first run: a hook at each check_at sees their conditions.
    std::vector<ItInstruction> it_instructions;
    std::vector<uint8_t> marks;  // by flash halfword; sized by the core when empty
    // By it_instructions index: a late one's IT has run since its condition was last seen met.
    std::vector<uint8_t> late_pending;

    void note(uint32_t address, uint8_t bits)
    {
        const uint32_t halfword = address >> 1;
        if (halfword < marks.size()) {
            marks[halfword] |= bits;
        }
    }
};

// The marks with what the pending late IT instructions say: not met at their IT's last pass.
std::vector<uint8_t> settled_marks(const ObjectCoverage &coverage);

// Whether condition `cond` (ARM's encoding, 0-14) holds with these N, Z, C, V flags (APSR
// bits 31-28).
bool condition_holds(uint8_t cond, uint32_t apsr);

}  // namespace emu
