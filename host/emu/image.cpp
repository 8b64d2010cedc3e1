// ELF reading with Debian's libelf (elfutils).
#include "emu/image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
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

// "truncated or damaged: the section header table ends at byte 131228, past the end of the
// file (131128 bytes)"
std::string outside(const std::string &what, const char *verb, uint64_t at, size_t file_size)
{
    return "truncated or damaged: " + what + " " + verb + " at byte " + std::to_string(at) +
           ", past the end of the file (" + std::to_string(file_size) + " bytes)";
}

// The tables the rest reads, inside the file: libelf would otherwise give no symbols, and the
// image be refused for a variable it seems to lack.
void check_headers(const std::string &path, Elf *elf, const GElf_Ehdr &header, size_t file_size)
{
    size_t programs = 0;
    if (elf_getphdrnum(elf, &programs) != 0) {
        refuse(path, "unreadable program headers");
    }
    const uint64_t programs_end = header.e_phoff + uint64_t{programs} * header.e_phentsize;
    if (programs != 0 && programs_end > file_size) {
        refuse(path, outside("the program header table", "ends", programs_end, file_size));
    }
    if (header.e_shoff > file_size) {
        refuse(path, outside("the section header table", "starts", header.e_shoff, file_size));
    }
    size_t sections = 0;
    if (elf_getshdrnum(elf, &sections) != 0) {
        refuse(path, "unreadable section headers");
    }
    // libelf counts none where the table runs past the end; the header's own count says.
    const uint64_t count = header.e_shnum != 0 ? header.e_shnum : sections;
    if (count != 0 && header.e_shentsize != sizeof(Elf32_Shdr)) {
        refuse(path, "bad section headers: entries of " + std::to_string(header.e_shentsize) +
                         " bytes, not " + std::to_string(sizeof(Elf32_Shdr)));
    }
    const uint64_t sections_end = header.e_shoff + count * header.e_shentsize;
    if (sections_end > file_size) {
        refuse(path, outside("the section header table (" + std::to_string(count) + " entries)", "ends",
                             sections_end, file_size));
    }
    Elf_Scn *section = nullptr;
    for (size_t i = 1; (section = elf_nextscn(elf, section)) != nullptr; ++i) {
        GElf_Shdr shdr;
        if (gelf_getshdr(section, &shdr) == nullptr) {
            refuse(path, "unreadable section header " + std::to_string(i));
        }
        if (shdr.sh_type != SHT_NOBITS && shdr.sh_offset + shdr.sh_size > file_size) {
            refuse(path, outside("section " + std::to_string(i), "ends", shdr.sh_offset + shdr.sh_size, file_size));
        }
    }
}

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
        if (header.p_offset + header.p_filesz > file_size) {
            refuse(path, outside("segment " + std::to_string(i), "ends", header.p_offset + header.p_filesz, file_size));
        }
        if (header.p_filesz > header.p_memsz) {
            refuse(path, "bad segment " + std::to_string(i) + ": more bytes in the file than in memory");
        }
        Segment segment;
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
    if (elf_version(EV_CURRENT) == EV_NONE) {
        refuse(path, "libelf is out of date");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        refuse(path, std::string("cannot open: ") + std::strerror(errno));
    }
    FileCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        refuse(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        refuse(path, "is a directory, not an ELF file");
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(path, "is not a regular file");  // a device or a pipe might never end
    }
    const auto file_size = static_cast<size_t>(info.st_size);
    char magic[SELFMAG] = {};
    if (::pread(fd, magic, SELFMAG, 0) != SELFMAG || std::memcmp(magic, ELFMAG, SELFMAG) != 0) {
        refuse(path, "not an ELF file");
    }
    if (file_size < sizeof(Elf32_Ehdr)) {
        refuse(path, "truncated: " + std::to_string(file_size) + " bytes, less than an ELF header");
    }
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        refuse(path, "not an ELF file");
    }
    size_t ident_size = 0;
    const char *ident = elf_getident(elf.get(), &ident_size);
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
    if (header.e_type != ET_EXEC) {
        refuse(path, "not an executable (ELF type " + std::to_string(header.e_type) + ")");
    }
    check_headers(path, elf.get(), header, file_size);
    Image image;
    image.entry = static_cast<uint32_t>(header.e_entry);
    read_segments(path, elf.get(), image);
    read_symbols(elf.get(), image);
    return image;
}

}  // namespace emu
