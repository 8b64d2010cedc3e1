#include "probe/image.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "errors.h"
#include "names.h"

namespace probe {
namespace {

using machine::same_name;

constexpr const char *record_variable = "app_state";
constexpr const char *state_member = "fsc_state";
constexpr const char *state_enumeration = "fluidiser_state";
constexpr const char *controller_outputs = "output_channels";
constexpr const char *hal_outputs = "out_t";

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw ProbeError(Failure::image, path + ": " + what);
}

std::string die_name(Dwarf_Die *die)
{
    Dwarf_Attribute attr;
    if (dwarf_attr_integrate(die, DW_AT_name, &attr) == nullptr) {
        return {};
    }
    const char *name = dwarf_formstring(&attr);
    return name != nullptr ? name : "";
}

bool die_type(Dwarf_Die *die, Dwarf_Die &type)
{
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, &type) != nullptr;
}

bool die_unsigned(Dwarf_Die *die, unsigned name, Dwarf_Word &value)
{
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, name, &attr) != nullptr && dwarf_formudata(&attr, &value) == 0;
}

template <typename Visit>
void for_each_child(Dwarf_Die *parent, Visit visit)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) {
        return;
    }
    do {
        visit(child);
    } while (dwarf_siblingof(&child, &child) == 0);
}

// Element counts of each dimension, outermost first.
std::vector<uint32_t> array_dimensions(Dwarf_Die *array, const std::string &path)
{
    std::vector<uint32_t> dims;
    for_each_child(array, [&](Dwarf_Die &sub) {
        if (dwarf_tag(&sub) != DW_TAG_subrange_type) {
            return;
        }
        Dwarf_Word n = 0;
        if (die_unsigned(&sub, DW_AT_count, n)) {
            dims.push_back(static_cast<uint32_t>(n));
        } else if (die_unsigned(&sub, DW_AT_upper_bound, n)) {
            dims.push_back(static_cast<uint32_t>(n + 1));
        } else {
            fail(path, "an array without bounds in the debug information");
        }
    });
    return dims;
}

uint32_t type_size(Dwarf_Die *type, const std::string &path)
{
    Dwarf_Word size = 0;
    if (dwarf_aggregate_size(type, &size) != 0) {
        fail(path, "a type of unknown size in the debug information");
    }
    return static_cast<uint32_t>(size);
}

void flatten(Dwarf_Die *declared, const std::string &name, const std::string &top, uint32_t offset,
             const std::string &path, std::vector<Member> &out)
{
    Dwarf_Die type;
    if (dwarf_peel_type(declared, &type) != 0) {
        fail(path, "cannot follow the type of " + name);
    }
    switch (dwarf_tag(&type)) {
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
        for_each_child(&type, [&](Dwarf_Die &member) {
            if (dwarf_tag(&member) != DW_TAG_member) {
                return;
            }
            Dwarf_Word at = 0;
            Dwarf_Die member_type;
            if (!die_unsigned(&member, DW_AT_data_member_location, at) ||
                !die_type(&member, member_type)) {
                fail(path, "member " + name + "." + die_name(&member) + " has no plain offset");
            }
            flatten(&member_type, name.empty() ? die_name(&member) : name + "." + die_name(&member),
                    top.empty() ? die_name(&member) : top, offset + static_cast<uint32_t>(at), path,
                    out);
        });
        return;
    case DW_TAG_array_type: {
        Dwarf_Die element;
        if (!die_type(&type, element)) {
            fail(path, "array " + name + " without an element type");
        }
        const std::vector<uint32_t> dims = array_dimensions(&type, path);
        const uint32_t element_size = type_size(&element, path);
        uint32_t total = 1;
        for (const uint32_t d : dims) {
            total *= d;
        }
        for (uint32_t linear = 0; linear < total; ++linear) {
            std::string index;
            uint32_t rest = linear;
            for (std::size_t d = dims.size(); d-- > 0;) {
                index = "[" + std::to_string(rest % dims[d]) + "]" + index;
                rest /= dims[d];
            }
            flatten(&element, name + index, top, offset + linear * element_size, path, out);
        }
        return;
    }
    case DW_TAG_base_type:
    case DW_TAG_enumeration_type:
    case DW_TAG_pointer_type: {
        Member m;
        m.name = name;
        m.top = top;
        m.offset = offset;
        m.size = static_cast<uint8_t>(type_size(&type, path));
        Dwarf_Word encoding = 0;
        m.is_signed = die_unsigned(&type, DW_AT_encoding, encoding) &&
                      (encoding == DW_ATE_signed || encoding == DW_ATE_signed_char);
        if (m.size != 1 && m.size != 2 && m.size != 4) {
            fail(path, "member " + name + " is " + std::to_string(m.size) +
                           " bytes wide; the tool reads 1, 2 and 4");
        }
        out.push_back(m);
        return;
    }
    default:
        fail(path, "member " + name + " has a type the tool cannot show");
    }
}

struct DwarfReader {
    const std::string &path;
    Image &image;
    std::map<std::string, Dwarf_Die> variable_types;

    void variable(Dwarf_Die &die)
    {
        Dwarf_Attribute attr;
        Dwarf_Op *ops = nullptr;
        std::size_t n = 0;
        if (dwarf_attr(&die, DW_AT_location, &attr) == nullptr ||
            dwarf_getlocation(&attr, &ops, &n) != 0 || n != 1 || ops[0].atom != DW_OP_addr) {
            return;
        }
        const std::string name = die_name(&die);
        Dwarf_Die type;
        if (name.empty() || image.variables.count(name) != 0 || !die_type(&die, type)) {
            return;
        }
        Variable v;
        v.address = static_cast<uint32_t>(ops[0].number);
        Dwarf_Word size = 0;
        if (dwarf_aggregate_size(&type, &size) != 0) {
            return;
        }
        v.size = static_cast<uint32_t>(size);
        v.element_size = v.size;
        Dwarf_Die peeled;
        if (dwarf_peel_type(&type, &peeled) == 0 && dwarf_tag(&peeled) == DW_TAG_array_type) {
            Dwarf_Die element;
            if (die_type(&peeled, element)) {
                v.element_size = type_size(&element, path);
                v.count = v.element_size != 0 ? v.size / v.element_size : 0;
            }
        }
        image.variables[name] = v;
        variable_types[name] = type;
    }

    void enumeration(Dwarf_Die &die)
    {
        Dwarf_Attribute attr;
        const std::string name = die_name(&die);
        if (name.empty() || image.enumerations.count(name) != 0 ||
            dwarf_attr(&die, DW_AT_declaration, &attr) != nullptr) {
            return;
        }
        std::vector<Enumerator> list;
        for_each_child(&die, [&](Dwarf_Die &e) {
            Dwarf_Attribute value;
            if (dwarf_tag(&e) != DW_TAG_enumerator ||
                dwarf_attr(&e, DW_AT_const_value, &value) == nullptr) {
                return;
            }
            Dwarf_Sword sv = 0;
            Dwarf_Word uv = 0;
            if (dwarf_whatform(&value) == DW_FORM_sdata && dwarf_formsdata(&value, &sv) == 0) {
                list.push_back({die_name(&e), sv});
            } else if (dwarf_formudata(&value, &uv) == 0) {
                list.push_back({die_name(&e), static_cast<int64_t>(uv)});
            }
        });
        image.enumerations[name] = std::move(list);
    }

    void scope(Dwarf_Die &parent)
    {
        for_each_child(&parent, [&](Dwarf_Die &die) {
            switch (dwarf_tag(&die)) {
            case DW_TAG_variable:
                variable(die);
                break;
            case DW_TAG_enumeration_type:
                enumeration(die);
                break;
            case DW_TAG_namespace:
                scope(die);
                break;
            default:
                break;
            }
        });
    }
};

void read_dwarf(Elf *elf, const std::string &path, Image &image)
{
    Dwarf *dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    if (dw == nullptr) {
        fail(path, "no debug information (build the image with -g)");
    }
    DwarfReader reader{path, image, {}};
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    std::size_t header_size = 0;
    while (dwarf_nextcu(dw, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dw, offset + header_size, &cu) != nullptr) {
            reader.scope(cu);
        }
        offset = next;
    }
    const auto record = reader.variable_types.find(record_variable);
    if (record == reader.variable_types.end()) {
        dwarf_end(dw);
        fail(path, std::string("no variable ") + record_variable + " in the debug information");
    }
    image.record = image.variables.at(record_variable);
    try {
        flatten(&record->second, "", "", 0, path, image.members);
    } catch (...) {
        dwarf_end(dw);
        throw;
    }
    dwarf_end(dw);
}

void read_elf(Elf *elf, const std::string &path, Image &image)
{
    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr || header.e_machine != EM_ARM) {
        fail(path, "not an ARM image");
    }
    std::size_t raw_size = 0;
    const char *raw = elf_rawfile(elf, &raw_size);
    std::size_t count = 0;
    elf_getphdrnum(elf, &count);
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD ||
            ph.p_filesz == 0) {
            continue;
        }
        if (raw == nullptr || ph.p_offset + ph.p_filesz > raw_size) {
            fail(path, "a load segment lies outside the file");
        }
        FlashBlock block;
        block.address = static_cast<uint32_t>(ph.p_paddr);
        block.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        image.flash.push_back(std::move(block));
    }
    std::size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_flags & SHF_ALLOC) == 0) {
            continue;
        }
        const char *name = elf_strptr(elf, names, sh.sh_name);
        image.sections.push_back({name != nullptr ? name : "?", static_cast<uint32_t>(sh.sh_addr),
                                  static_cast<uint32_t>(sh.sh_size)});
    }
    if (image.flash.empty()) {
        fail(path, "nothing to load into flash");
    }
}

}  // namespace

const Member *Image::find_member(std::string_view name) const
{
    for (const Member &m : members) {
        if (same_name(m.name, name)) {
            return &m;
        }
    }
    return nullptr;
}

const Variable *Image::find_variable(const std::string &name) const
{
    const auto it = variables.find(name);
    return it != variables.end() ? &it->second : nullptr;
}

const std::vector<Enumerator> *Image::enumeration(const std::string &name) const
{
    const auto it = enumerations.find(name);
    return it != enumerations.end() ? &it->second : nullptr;
}

const std::vector<Enumerator> &Image::states() const { return enumerations.at(state_enumeration); }

std::optional<std::string> Image::state_name(uint32_t value) const
{
    for (const Enumerator &e : states()) {
        if (e.value == value) {
            return e.name;
        }
    }
    return std::nullopt;
}

std::string Image::output_name(uint32_t channel) const
{
    for (const char *which : {controller_outputs, hal_outputs}) {
        if (const auto *list = enumeration(which)) {
            for (const Enumerator &e : *list) {
                if (e.value == channel) {
                    return e.name;
                }
            }
        }
    }
    return "channel " + std::to_string(channel);
}

std::string Image::section_of(uint32_t address) const
{
    for (const Section &s : sections) {
        if (address >= s.address && address - s.address < s.size) {
            return s.name;
        }
    }
    return "no section";
}

Image load_image(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    elf_version(EV_CURRENT);
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        if (elf != nullptr) {
            elf_end(elf);
        }
        ::close(fd);
        fail(path, "not an ELF file");
    }
    Image image;
    image.path = path;
    try {
        read_elf(elf, path, image);
        read_dwarf(elf, path, image);
    } catch (...) {
        elf_end(elf);
        ::close(fd);
        throw;
    }
    elf_end(elf);
    ::close(fd);
    if (image.enumeration(state_enumeration) == nullptr) {
        fail(path, std::string("no enumeration ") + state_enumeration + " in the debug information");
    }
    if (image.find_member(state_member) == nullptr) {
        fail(path, std::string("the record has no member ") + state_member);
    }
    return image;
}

}  // namespace probe
