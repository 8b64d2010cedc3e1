// The image's code as the coverage counts it: every Thumb instruction of its executable
// sections (literal pools left out, as the mapping symbols mark them), its conditional
// branches and the instructions its IT blocks make conditional.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/object_coverage.h"

namespace image_coverage {

class CoverageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Kind : uint8_t {
    plain,
    branch,           // B<cond>, CBZ, CBNZ: taken or fallen through
    it_conditional,   // made conditional by an IT: condition met or not
};

struct Instruction {
    uint32_t address = 0;
    uint8_t size = 0;
    Kind kind = Kind::plain;
    uint8_t condition = 14;  // of an it_conditional one
    // An it_conditional one whose condition is a decision of its own: the block's first, or
    // the first after an instruction of the block that sets the flags. The others follow from
    // it. `check_at`: the block's IT.
    bool decides = false;
    bool late = false;
    uint32_t check_at = 0;
    std::string text;        // "bne.n 0x2a4", for the report
};

struct FunctionSymbol {
    std::string name;  // as the symbol table has it (mangled)
    uint32_t address = 0;
    uint32_t size = 0;
};

struct CodeMap {
    std::vector<Instruction> instructions;  // by address
    std::vector<FunctionSymbol> functions;  // the symbol table's, with a size
    uint64_t fingerprint = 0;               // of the code: tells one build from another

    const Instruction *at(uint32_t address) const;
    std::vector<emu::ItInstruction> it_instructions() const;
};

// Throws CoverageError when the file is no readable ELF file.
CodeMap load_code_map(const std::string &elf_path);

}  // namespace image_coverage
