// Cycles the emulated Cortex-M4 charges, by instruction class: every timing figure of the core
// in one place. After the Cortex-M4's published timings for zero-wait-state memory (flash at
// 40 MHz); where the published figure is a range, the choice is noted.
#pragma once

#include <cstdint>

namespace emu::cycles {

// Pipeline refill after a taken branch (published: 1 to 3, by target alignment and width).
inline constexpr uint32_t refill = 2;

inline constexpr uint32_t data_processing = 1;  // MOV, ADD, logic, compare, shifts, extends
inline constexpr uint32_t multiply = 1;         // MUL, MLA, MLS, UMULL, SMULL, UMLAL, SMLAL
inline constexpr uint32_t divide = 12;          // SDIV, UDIV (published 2 to 12): the worst case
inline constexpr uint32_t load = 2;             // LDR, LDRB, LDRH, LDRSB, LDRSH, LDREX...
inline constexpr uint32_t store = 2;            // STR, STRB, STRH, STREX (no pipelining of neighbours)
inline constexpr uint32_t load_store_pair = 3;  // LDRD, STRD: 1 + 2 registers
inline constexpr uint32_t multiple_base = 1;    // LDM, STM, PUSH, POP: 1 + registers (+ refill with PC)
inline constexpr uint32_t branch = 1;           // B, BL, BX, BLX, CBZ, CBNZ: 1, + refill when taken
inline constexpr uint32_t table_branch = 2;     // TBB, TBH: 2 + refill
inline constexpr uint32_t barrier = 1;          // DMB, DSB: nothing outstanding to wait for
inline constexpr uint32_t isb = 1 + refill;     // ISB: at least a refill
inline constexpr uint32_t status = 1;           // MRS, MSR, CPS, IT, NOP, WFI, SVC...

inline constexpr uint32_t fp_simple = 1;        // VMOV, VADD, VSUB, VMUL, VCMP, VCVT, VABS, VNEG, VMRS, VMSR
inline constexpr uint32_t fp_multiply_add = 3;  // VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS
inline constexpr uint32_t fp_divide = 14;       // VDIV, VSQRT
inline constexpr uint32_t fp_load_store = 2;    // VLDR, VSTR
// VLDM, VSTM, VPUSH, VPOP: 1 + one per 32-bit register.

// Exceptions (request to first handler instruction, return to the interrupted code).
inline constexpr uint32_t exception_entry = 12;
inline constexpr uint32_t exception_return = 10;
inline constexpr uint32_t fp_frame_extra = 17;  // the extended frame, entry and return alike
inline constexpr uint32_t tail_chain = 6;

}  // namespace emu::cycles
