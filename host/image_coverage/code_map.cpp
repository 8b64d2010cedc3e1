// Disassembly with Debian's capstone, over the sections libelf names executable.
#include "code_map.h"

#include <capstone/capstone.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace image_coverage {

namespace {

struct Elf_ {
    int fd = -1;
    Elf *elf = nullptr;
    ~Elf_()
    {
        if (elf != nullptr) {
            elf_end(elf);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct Capstone {
    csh handle = 0;
    Capstone()
    {
        if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) !=
            CS_ERR_OK) {
            throw CoverageError("capstone: cannot open a Thumb disassembler");
        }
        cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~Capstone() { cs_close(&handle); }
};

struct Section {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// The condition of each instruction an IT covers: firstcond, then for each further one the
// mask bit that says "then" (firstcond's low bit) or "else" (its inverse).
std::vector<uint8_t> it_conditions(uint16_t it)
{
    const auto firstcond = static_cast<uint8_t>(it >> 4 & 0xF);
    const unsigned mask = it & 0xFU;
    std::vector<uint8_t> conditions{firstcond};
    const unsigned length = mask & 1U ? 4U : mask & 2U ? 3U : mask & 4U ? 2U : 1U;
    for (unsigned k = 1; k < length; ++k) {
        const unsigned bit = mask >> (4U - k) & 1U;
        conditions.push_back(static_cast<uint8_t>((firstcond & 0xEU) | bit));
    }
    return conditions;
}

bool sets_flags(const cs_insn &insn)
{
    if (insn.detail->arm.update_flags || insn.id == ARM_INS_CMP || insn.id == ARM_INS_CMN ||
        insn.id == ARM_INS_TST || insn.id == ARM_INS_TEQ || insn.id == ARM_INS_MSR) {
        return true;
    }
    for (uint8_t i = 0; i < insn.detail->regs_write_count; ++i) {
        if (insn.detail->regs_write[i] == ARM_REG_CPSR) {
            return true;
        }
    }
    return false;
}

void disassemble(const Capstone &cs, const Section &section, uint32_t begin, uint32_t end,
                 std::vector<Instruction> &out)
{
    cs_insn *insn = cs_malloc(cs.handle);
    const uint8_t *code = section.bytes.data() + (begin - section.address);
    size_t left = end - begin;
    uint64_t pc = begin;
    std::vector<uint8_t> pending;  // conditions still to come of the current IT block
    size_t next_condition = 0;
    uint32_t it_at = 0;        // the current IT block's IT
    bool decide_next = false;  // the next conditional instruction decides
    bool late = false;         // ... after a flag change inside the block
    while (left >= 2) {
        if (!cs_disasm_iter(cs.handle, &code, &left, &pc, insn)) {
            code += 2;
            left -= 2;
            pc += 2;
            pending.clear();
            continue;
        }
        Instruction instruction;
        instruction.address = static_cast<uint32_t>(insn->address);
        instruction.size = static_cast<uint8_t>(insn->size);
        instruction.text = std::string(insn->mnemonic) + (insn->op_str[0] != 0 ? " " : "") + insn->op_str;
        if (next_condition < pending.size()) {
            instruction.kind = Kind::it_conditional;
            instruction.condition = pending[next_condition++];
            if (decide_next) {
                instruction.decides = true;
                instruction.late = late;
                instruction.check_at = it_at;
                decide_next = false;
            }
            if (sets_flags(*insn)) {
                decide_next = true;  // the next one sees the new flags
                late = true;
            }
        } else if (insn->id == ARM_INS_CBZ || insn->id == ARM_INS_CBNZ ||
                   (insn->id == ARM_INS_B && insn->detail->arm.cc != ARM_CC_AL &&
                    insn->detail->arm.cc != ARM_CC_INVALID)) {
            instruction.kind = Kind::branch;
        }
        if (insn->id == ARM_INS_IT) {
            uint16_t encoding = 0;
            std::memcpy(&encoding, insn->bytes, 2);
            pending = it_conditions(encoding);
            next_condition = 0;
            it_at = instruction.address;
            decide_next = true;
            late = false;
        } else if (next_condition >= pending.size()) {
            pending.clear();
            next_condition = 0;
        }
        out.push_back(std::move(instruction));
    }
    cs_free(insn, 1);
}

}  // namespace

const Instruction *CodeMap::at(uint32_t address) const
{
    const auto where = std::lower_bound(instructions.begin(), instructions.end(), address,
                                        [](const Instruction &i, uint32_t a) { return i.address < a; });
    return where != instructions.end() && where->address == address ? &*where : nullptr;
}

std::vector<emu::ItInstruction> CodeMap::it_instructions() const
{
    std::vector<emu::ItInstruction> out;
    for (const Instruction &i : instructions) {
        if (i.decides) {
            out.push_back({i.check_at, i.address, i.condition, i.late});
        }
    }
    return out;
}

CodeMap load_code_map(const std::string &elf_path)
{
    elf_version(EV_CURRENT);
    Elf_ file;
    file.fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        throw CoverageError(elf_path + ": " + std::strerror(errno));
    }
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    GElf_Ehdr header;
    if (file.elf == nullptr || elf_kind(file.elf) != ELF_K_ELF || gelf_getehdr(file.elf, &header) == nullptr ||
        header.e_machine != EM_ARM) {
        throw CoverageError(elf_path + ": not an ARM ELF file");
    }
    size_t names = 0;
    elf_getshdrstrndx(file.elf, &names);
    std::map<size_t, Section> code;           // by section index
    std::map<uint32_t, bool> mapping;         // address -> data follows ($d) or code ($t)
    std::vector<FunctionSymbol> functions;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(file.elf, scn)) != nullptr) {
        GElf_Shdr shdr;
        if (gelf_getshdr(scn, &shdr) == nullptr) {
            continue;
        }
        if (shdr.sh_type == SHT_PROGBITS && (shdr.sh_flags & SHF_EXECINSTR) != 0 &&
            (shdr.sh_flags & SHF_ALLOC) != 0) {
            Elf_Data *data = elf_getdata(scn, nullptr);
            Section section;
            section.address = static_cast<uint32_t>(shdr.sh_addr);
            if (data != nullptr && data->d_buf != nullptr) {
                const auto *bytes = static_cast<const uint8_t *>(data->d_buf);
                section.bytes.assign(bytes, bytes + data->d_size);
            }
            code.emplace(elf_ndxscn(scn), std::move(section));
        }
        if (shdr.sh_type == SHT_SYMTAB) {
            Elf_Data *data = elf_getdata(scn, nullptr);
            const size_t count = shdr.sh_entsize != 0 ? shdr.sh_size / shdr.sh_entsize : 0;
            for (size_t i = 0; data != nullptr && i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                    continue;
                }
                const char *name = elf_strptr(file.elf, shdr.sh_link, sym.st_name);
                if (name != nullptr && GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size != 0) {
                    functions.push_back({name, static_cast<uint32_t>(sym.st_value & ~1U),
                                         static_cast<uint32_t>(sym.st_size)});
                }
                if (name == nullptr || name[0] != '$' || (name[1] != 'd' && name[1] != 't' && name[1] != 'a') ||
                    (name[2] != 0 && name[2] != '.')) {
                    continue;
                }
                mapping[static_cast<uint32_t>(sym.st_value)] = name[1] != 't';
            }
        }
    }
    if (code.empty()) {
        throw CoverageError(elf_path + ": no executable section");
    }
    Capstone cs;
    CodeMap map;
    for (const auto &[index, section] : code) {
        const uint32_t end = section.address + static_cast<uint32_t>(section.bytes.size());
        // Runs of code: from each $t (or the section's start when no symbol says) to the next $d.
        uint32_t at = section.address;
        bool data = false;
        for (auto m = mapping.lower_bound(section.address); m != mapping.end() && m->first < end; ++m) {
            if (!data && m->first > at) {
                disassemble(cs, section, at, m->first, map.instructions);
            }
            at = m->first;
            data = m->second;
        }
        if (!data && at < end) {
            disassemble(cs, section, at, end, map.instructions);
        }
    }
    map.functions = std::move(functions);
    std::sort(map.instructions.begin(), map.instructions.end(),
              [](const Instruction &a, const Instruction &b) { return a.address < b.address; });
    // FNV-1a over what was decoded: runs of another build are not added to these.
    uint64_t hash = 0xCBF2'9CE4'8422'2325ULL;
    auto add = [&hash](const void *bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            hash = (hash ^ static_cast<const uint8_t *>(bytes)[i]) * 0x100'0000'01B3ULL;
        }
    };
    for (const Instruction &i : map.instructions) {
        add(&i.address, sizeof i.address);
        add(i.text.data(), i.text.size());
    }
    map.fingerprint = hash;
    return map;
}

}  // namespace image_coverage
