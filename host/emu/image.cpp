// ELF reading with Debian's libelf (elfutils).
#include "image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace emu {

namespace {

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// Lets unique_ptr end the libelf handle on every way out of load_image, including the exceptions
// thrown by refuse.
struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};

[[noreturn]] void refuse(const std::string &path, const std::string &why)
{
    throw ImageError(path + ": " + why);
}

// Copies each non-empty PT_LOAD segment into the image. The bytes are copied because the libelf
// handle they come from ends with load_image.
void read_segments(const std::string &path, Elf *elf, Image &image)
{
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) {
        refuse(path, "no program headers");
    }
    size_t file_size = 0;
    const char *file = elf_rawfile(elf, &file_size);
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr header;
        if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr) {
            refuse(path, "unreadable program header");
        }
        if (header.p_type != PT_LOAD || header.p_memsz == 0) {
            continue;
        }
        // load_image has already made sure the file is 32-bit, so this 64-bit sum cannot wrap. A
        // segment with 0x100 bytes in the file and 0x400 in memory passes; the reverse is refused.
        if (header.p_offset + header.p_filesz > file_size || header.p_filesz > header.p_memsz) {
            refuse(path, "segment " + std::to_string(i) + " lies outside the file");
        }
        Segment segment;
        // The physical address is where the content is loaded. For initialised data it commonly
        // differs from the virtual address the program uses at run time.
        segment.address = static_cast<uint32_t>(header.p_paddr);
        segment.memory_size = static_cast<uint32_t>(header.p_memsz);
        segment.bytes.assign(file + header.p_offset, file + header.p_offset + header.p_filesz);
        image.segments.push_back(std::move(segment));
    }
    if (image.segments.empty()) {
        refuse(path, "no loadable segment");
    }
}

// Gathers named functions, objects and untyped symbols from the symbol tables. A file without any
// such table is accepted and leaves the map empty.
void read_symbols(Elf *elf, Image &image)
{
    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        GElf_Shdr header;
        // The entry size is the divisor of the count below, so a table that gives it as zero is
        // passed over.
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB ||
            header.sh_entsize == 0) {
            continue;
        }
        Elf_Data *data = elf_getdata(section, nullptr);
        const size_t count = header.sh_size / header.sh_entsize;
        for (size_t i = 0; data != nullptr && i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                continue;
            }
            const int type = GELF_ST_TYPE(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF ||
                (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)) {
                continue;
            }
            // For a symbol table, sh_link is the index of the section that holds its names.
            const char *name = elf_strptr(elf, header.sh_link, sym.st_name);
            if (name == nullptr || name[0] == '\0' || name[0] == '$') {
                continue;  // mapping symbols ($t, $d) say nothing about names
            }
            Symbol symbol;
            symbol.function = type == STT_FUNC;
            // Bit 0 of a function's value marks Thumb code and is no part of the address: 0x101
            // becomes 0x100. An object at an odd address keeps it.
            symbol.address = static_cast<uint32_t>(sym.st_value) & (symbol.function ? ~1U : ~0U);
            symbol.size = static_cast<uint32_t>(sym.st_size);
            // A global definition wins over a file-local one of the same name.
            const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            // try_emplace leaves an existing entry alone, so among local symbols of one name the
            // first stays, while a later global one replaces whatever is there.
            auto [where, inserted] = image.symbols.try_emplace(name, symbol);
            if (!inserted && global) {
                where->second = symbol;
            }
        }
    }
}

}  // namespace

// The map's transparent comparison lets a string_view be looked up without building a string. The
// result is a copy, independent of the image.
std::optional<Symbol> Image::find(std::string_view name) const
{
    const auto where = symbols.find(name);
    if (where == symbols.end()) {
        return std::nullopt;
    }
    return where->second;
}

uint32_t Image::address_of(std::string_view name) const
{
    const auto symbol = find(name);
    if (!symbol) {
        throw ImageError("the image has no symbol " + std::string(name));
    }
    return symbol->address;
}

Image load_image(const std::string &path)
{
    // libelf requires this call before it will open anything.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        refuse(path, "libelf is out of date");
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        refuse(path, std::string("cannot open: ") + std::strerror(errno));
    }
    // Declared before elf, so it is destroyed after it: the handle ends while its descriptor is
    // still open.
    FileCloser closer{fd};
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        refuse(path, "not an ELF file");
    }
    size_t ident_size = 0;
    const char *ident = elf_getident(elf.get(), &ident_size);
    // The identification bytes are checked first, since the narrowing to 32-bit addresses further
    // on relies on the file's class.
    if (ident == nullptr || ident_size < EI_NIDENT || ident[EI_CLASS] != ELFCLASS32) {
        refuse(path, "not a 32-bit ELF file");
    }
    if (ident[EI_DATA] != ELFDATA2LSB) {
        refuse(path, "not a little-endian ELF file");
    }
    GElf_Ehdr header;
    if (gelf_getehdr(elf.get(), &header) == nullptr) {
        refuse(path, "unreadable ELF header");
    }
    if (header.e_machine != EM_ARM) {
        refuse(path, "not an ARM ELF file (machine " + std::to_string(header.e_machine) + ")");
    }
    // Addresses are used as they stand and nothing is relocated, so object files and shared
    // objects are refused.
    if (header.e_type != ET_EXEC) {
        refuse(path, "not an executable (ELF type " + std::to_string(header.e_type) + ")");
    }
    Image image;
    image.entry = static_cast<uint32_t>(header.e_entry);
    read_segments(path, elf.get(), image);
    read_symbols(elf.get(), image);
    return image;
}

}  // namespace emu
