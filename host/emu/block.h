// A translated block of the emulated core, decoded once: what it costs and where it may reach
// the bus.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <vector>

namespace emu {

// A load or store whose address comes from registers (not PC-relative): the instructions that
// can reach the peripheral space, or, SP-based, fault on a stack overflow. `total` bytes from
// the start address.
struct AccessSite {
    uint16_t instruction = 0;   // index in the block
    bool store = false;
    bool stack = false;         // SP-based: never a bus access, only looked at for faults
    bool decrement_before = false;  // STMDB/LDMDB/VSTMDB: the range ends at the base
    int8_t base = -1;           // r0-r14 number
    int8_t index = -1;          // r0-r14 number, or -1
    int8_t index_sign = 1;
    uint8_t shift = 0;
    int32_t offset = 0;
    uint16_t total = 0;
};

struct Block {
    uint32_t address = 0;
    uint32_t size = 0;
    std::vector<uint32_t> addresses;       // of each instruction
    std::vector<uint32_t> cycles_before;   // cycles of instructions [0, i); one more entry than addresses
    std::vector<bool> in_it_block;         // the instructions an IT makes conditional
    bool conditional_exit = false;         // the last instruction is a conditional branch: +refill when taken
    int first_fp = -1;                     // index of the first FP instruction, -1 when none
    int32_t lowest_sp_offset = 0;          // lowest SP relative to the entry SP, from pushes and SUB SP
    bool loads_exclusive = false;          // holds an LDREX, LDREXB or LDREXH
    bool closes_monitor = false;           // run to its end, it leaves the exclusive monitor clear
    bool writes_basepri = false;           // holds an MSR to BASEPRI or BASEPRI_MAX
    std::vector<AccessSite> sites;
    mutable bool coverage_noted = false;   // run to its end once with ObjectCoverage on

    uint32_t instruction_count() const { return static_cast<uint32_t>(addresses.size()); }
    uint32_t total_cycles() const { return cycles_before.back(); }
    // Index of the instruction at `pc`, or the count when `pc` is not one of the block's.
    uint32_t index_of(uint32_t pc) const;
};

class BlockDecoder {
public:
    BlockDecoder();
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder &) = delete;
    BlockDecoder &operator=(const BlockDecoder &) = delete;

    Block decode(const uint8_t *code, uint32_t address, uint32_t size) const;
    // The register-addressed loads and stores of the straight-line runs in this code where an
    // earlier one's address registers change before a later one of the same kind: there the
    // registers at an access could match the earlier one too, so these get a code hook.
    std::vector<uint32_t> ambiguous_sites(const uint8_t *code, uint32_t address, uint32_t size) const;
    // True when the 16-bit or 32-bit instruction at `code` is WFI.
    bool is_wfi(const uint8_t *code, uint32_t address, uint32_t size) const;

private:
    csh handle_ = 0;
};

}  // namespace emu
