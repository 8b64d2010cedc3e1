// Register names for fault messages, and what lies at addresses without a register. Only the
// fault path uses this file.
#include "chip.h"

#include <cstdio>

namespace sim::detail {

namespace {

// Turns a register address into text: register_name gives a name such as "GPIO A DIR", and
// absent_reason words why an address has no register. Both split the address into a 4 KiB page and
// a 12-bit offset. The page picks the peripheral; the offset is then looked up in that
// peripheral's table, or worked out by arithmetic where registers repeat in a regular pattern. The
// lookups signal "no name" by nullptr or an empty string, which the callers test before joining
// text. The tables are constant and no chip state is read, so calls may come in any order.
struct Named {
    // Byte offset within the 4 KiB page, except in sysctl_groups, where it is only the low eight
    // bits.
    uint32_t offset;
    const char *name;
};

// Shared by all six ports. Starts at 0x400 because local_name answers the data register below that
// itself.
const Named gpio_registers[] = {
    {0x400, "DIR"},   {0x404, "IS"},    {0x408, "IBE"},   {0x40C, "IEV"},   {0x410, "IM"},
    {0x414, "RIS"},   {0x418, "MIS"},   {0x41C, "ICR"},   {0x420, "AFSEL"}, {0x500, "DR2R"},
    {0x504, "DR4R"},  {0x508, "DR8R"},  {0x50C, "ODR"},   {0x510, "PUR"},   {0x514, "PDR"},
    {0x518, "SLR"},   {0x51C, "DEN"},   {0x520, "LOCK"},  {0x524, "CR"},    {0x528, "AMSEL"},
    {0x52C, "PCTL"},  {0x530, "ADCCTL"}, {0x534, "DMACTL"}, {0xFC0, "PP"},  {0xFC4, "PC"},
};

const Named timer_registers[] = {
    {0x000, "CFG"},     {0x004, "TAMR"},     {0x008, "TBMR"},     {0x00C, "CTL"},
    {0x010, "SYNC"},    {0x018, "IMR"},      {0x01C, "RIS"},      {0x020, "MIS"},
    {0x024, "ICR"},     {0x028, "TAILR"},    {0x02C, "TBILR"},    {0x030, "TAMATCHR"},
    {0x034, "TBMATCHR"}, {0x038, "TAPR"},    {0x03C, "TBPR"},     {0x040, "TAPMR"},
    {0x044, "TBPMR"},   {0x048, "TAR"},      {0x04C, "TBR"},      {0x050, "TAV"},
    {0x054, "TBV"},     {0x058, "RTCPD"},    {0x05C, "TAPS"},     {0x060, "TBPS"},
    {0x064, "TAPV"},    {0x068, "TBPV"},     {0xFC0, "PP"},
};

const Named adc_registers[] = {
    {0x000, "ACTSS"}, {0x004, "RIS"},   {0x008, "IM"},    {0x00C, "ISC"},  {0x010, "OSTAT"},
    {0x014, "EMUX"},  {0x018, "USTAT"}, {0x01C, "TSSEL"}, {0x020, "SSPRI"}, {0x024, "SPC"},
    {0x028, "PSSI"},  {0x030, "SAC"},   {0x034, "DCISC"}, {0x038, "CTL"},  {0xD00, "DCRIC"},
    {0xFC0, "PP"},    {0xFC4, "PC"},    {0xFC8, "CC"},
};

const Named eeprom_registers[] = {
    {0x000, "EESIZE"},   {0x004, "EEBLOCK"}, {0x008, "EEOFFSET"}, {0x010, "EERDWR"},
    {0x014, "EERDWRINC"}, {0x018, "EEDONE"}, {0x01C, "EESUPP"},  {0x020, "EEUNLOCK"},
    {0x030, "EEPROT"},   {0x034, "EEPASS0"}, {0x038, "EEPASS1"}, {0x03C, "EEPASS2"},
    {0x040, "EEINT"},    {0x050, "EEHIDE"},  {0x080, "EEDBGME"}, {0xFC0, "EEPROMPP"},
};

const Named sysctl_registers[] = {
    {0x000, "DID0"},  {0x004, "DID1"},   {0x008, "DC0"},     {0x010, "DC1"},
    {0x014, "DC2"},   {0x018, "DC3"},    {0x01C, "DC4"},     {0x030, "PBORCTL"},
    {0x040, "SRCR0"}, {0x044, "SRCR1"},  {0x048, "SRCR2"},   {0x050, "RIS"},
    {0x054, "IMC"},   {0x058, "MISC"},   {0x05C, "RESC"},    {0x060, "RCC"},
    {0x06C, "GPIOHBCTL"}, {0x070, "RCC2"}, {0x07C, "MOSCCTL"}, {0x100, "RCGC0"},
    {0x104, "RCGC1"}, {0x108, "RCGC2"},  {0x110, "SCGC0"},   {0x114, "SCGC1"},
    {0x118, "SCGC2"}, {0x120, "DCGC0"},  {0x124, "DCGC1"},   {0x128, "DCGC2"},
    {0x144, "DSLPCLKCFG"}, {0x14C, "SYSPROP"}, {0x150, "PIOSCCAL"}, {0x160, "PLLFREQ0"},
    {0x164, "PLLFREQ1"}, {0x168, "PLLSTAT"},
};

// Holds only the single registers; the enable, pending, active and priority arrays are numbered by
// nvic_name.
const Named nvic_registers[] = {
    {0x004, "ICTR"},  {0x010, "SysTick CSR"}, {0x014, "SysTick RVR"}, {0x018, "SysTick CVR"},
    {0x01C, "SysTick CALIB"}, {0xD00, "CPUID"}, {0xD04, "ICSR"}, {0xD08, "VTOR"},
    {0xD0C, "AIRCR"}, {0xD10, "SCR"}, {0xD14, "CCR"}, {0xD18, "SHPR1"}, {0xD1C, "SHPR2"},
    {0xD20, "SHPR3"}, {0xD24, "SHCSR"}, {0xD28, "CFSR"}, {0xD2C, "HFSR"}, {0xD34, "MMFAR"},
    {0xD38, "BFAR"}, {0xD88, "CPACR"}, {0xF00, "STIR"}, {0xF34, "FPCCR"}, {0xF38, "FPCAR"},
    {0xF3C, "FPDSCR"},
};

// Peripheral groups behind the clock-gate registers, by low offset.
const Named sysctl_groups[] = {
    {0x00, "WD"},  {0x04, "TIMER"}, {0x08, "GPIO"}, {0x0C, "DMA"},  {0x14, "HIB"},
    {0x18, "UART"}, {0x1C, "SSI"},  {0x20, "I2C"},  {0x28, "USB"},  {0x34, "CAN"},
    {0x38, "ADC"}, {0x3C, "ACMP"},  {0x40, "PWM"},  {0x44, "QEI"},  {0x58, "EEPROM"},
    {0x5C, "WTIMER"},
};

struct Block {
    // Compared with an address whose low 12 bits are masked off, so an entry with any of those
    // bits set would never match.
    uint32_t page;
    const char *name;
};

// Peripherals of the chip that the simulator does not model.
const Block unmodelled_blocks[] = {
    {0x40000000u, "Watchdog 0"}, {0x40001000u, "Watchdog 1"}, {0x4000C000u, "UART0"},
    {0x4000D000u, "UART1"},      {0x40030000u, "Timer 0"},    {0x40032000u, "Timer 2"},
    {0x40033000u, "Timer 3"},    {0x40034000u, "Timer 4"},    {0x40035000u, "Timer 5"},
    {0x40039000u, "ADC1"},       {0x40058000u, "GPIO A (AHB)"}, {0x40059000u, "GPIO B (AHB)"},
    {0x4005A000u, "GPIO C (AHB)"}, {0x4005B000u, "GPIO D (AHB)"}, {0x4005C000u, "GPIO E (AHB)"},
    {0x4005D000u, "GPIO F (AHB)"}, {0x400F9000u, "System exception"},
    {0x400FD000u, "Flash controller"},
};

// The table length is deduced from the array, so a table can grow without a count to update. Only
// an exact offset matches: 0x401 does not find the entry at 0x400.
template <std::size_t N>
const char *find(const Named (&table)[N], uint32_t offset)
{
    for (const Named &entry : table) {
        if (entry.offset == offset) {
            return entry.name;
        }
    }
    return nullptr;
}

// Decides for both public functions which pages count as modelled. A page added here also needs a
// case in local_name, or its offsets are named from the GPIO table.
const char *peripheral_name(uint32_t page)
{
    switch (page) {
    case 0x40004000u: return "GPIO A";
    case 0x40005000u: return "GPIO B";
    case 0x40006000u: return "GPIO C";
    case 0x40007000u: return "GPIO D";
    case 0x40024000u: return "GPIO E";
    case 0x40025000u: return "GPIO F";
    case 0x40031000u: return "Timer 1";
    case 0x40038000u: return "ADC0";
    case 0x400AF000u: return "EEPROM";
    case 0x400FE000u: return "SYSCTL";
    case 0xE000E000u: return "NVIC";
    default: return nullptr;
    }
}

std::string offset_text(uint32_t offset)
{
    char text[16];
    // Twelve bytes hold the longest result, "+0x", eight hex digits and the terminator, so even a
    // full 32-bit offset fits.
    std::snprintf(text, sizeof text, "+0x%03X", offset);
    return text;
}

std::string adc_name(uint32_t offset)
{
    // Four sequencers with 0x20 bytes of registers each. Offset 0x068 has 0x08 within its block,
    // index 2, and (0x068 - 0x040) >> 5 is 1, which gives "SSFIFO1".
    if (offset >= 0x040u && offset < 0x0C0u) {
        static const char *const sequencer_regs[8] = {"SSMUX", "SSCTL", "SSFIFO", "SSFSTAT",
                                                      "SSOP",  "SSDC",  nullptr,  nullptr};
        const char *reg = sequencer_regs[(offset & 0x1Fu) / 4u];
        // The two unused words at the end of each block are nullptr and must be caught before the
        // number is appended.
        return reg == nullptr ? "" : reg + std::to_string((offset - 0x040u) >> 5);
    }
    const char *name = find(adc_registers, offset);
    return name == nullptr ? "" : name;
}

std::string sysctl_name(uint32_t offset)
{
    if (const char *name = find(sysctl_registers, offset)) {
        return name;
    }
    // Outside the table, the low byte selects the peripheral and bits 8 to 11 the kind of
    // register: 0x608 splits into 0x08, GPIO, and 0x600, RCGC, which gives "RCGCGPIO".
    const char *group = find(sysctl_groups, offset & 0xFFu);
    if (group == nullptr) {
        return "";
    }
    switch (offset & 0xF00u) {
    case 0x300u: return std::string("PP") + group;
    case 0x500u: return std::string("SR") + group;
    case 0x600u: return std::string("RCGC") + group;
    case 0x700u: return std::string("SCGC") + group;
    case 0x800u: return std::string("DCGC") + group;
    case 0xA00u: return std::string("PR") + group;
    // A known low byte alone is not enough: 0x020 matches the I2C group, but no register kind lies
    // at 0x000.
    default: return "";
    }
}

std::string nvic_name(uint32_t offset)
{
    // Each array occupies the first 0x20 bytes of a 0x80-byte bank; the 0x60 test rejects the rest
    // of the bank. Offset 0x184 lies in bank 0x180 at word 1, so it becomes "ICER1".
    if (offset >= 0x100u && offset < 0x320u && (offset & 0x60u) == 0u) {
        const char *kind = "";
        switch (offset & 0xF80u) {
        case 0x100u: kind = "ISER"; break;
        case 0x180u: kind = "ICER"; break;
        case 0x200u: kind = "ISPR"; break;
        case 0x280u: kind = "ICPR"; break;
        default: kind = "IABR"; break;
        }
        return kind + std::to_string((offset & 0x1Fu) / 4u);
    }
    // Four interrupts share a priority word. The range goes beyond 0x48C, where nvic_read stops
    // taking priorities, so 0x48C is still named, as "IPR35".
    if (offset >= 0x400u && offset < 0x4F0u) {
        return "IPR" + std::to_string((offset - 0x400u) / 4u);
    }
    const char *name = find(nvic_registers, offset);
    return name == nullptr ? "" : name;
}

// The register's own name within its modelled peripheral, "" if the chip has none there.
std::string local_name(uint32_t page, uint32_t offset)
{
    const char *name = nullptr;
    switch (page) {
    case 0x40031000u: name = find(timer_registers, offset); break;
    case 0x40038000u: return adc_name(offset);
    case 0x400AF000u: name = find(eeprom_registers, offset); break;
    case 0x400FE000u: return sysctl_name(offset);
    case 0xE000E000u: return nvic_name(offset);
    default:
        // Address bits 2 to 9 are the write and read mask of the data register, so all these
        // offsets reach the same register.
        if (offset < 0x400u) {
            return "DATA";
        }
        name = find(gpio_registers, offset);
        break;
    }
    return name == nullptr ? "" : name;
}

}  // namespace

std::string register_name(uint32_t address)
{
    const uint32_t page = address & 0xFFFFF000u;
    const uint32_t offset = address & 0xFFFu;
    // A modelled page ends here even when the offset has no name; the empty result leaves the
    // wording to absent_reason.
    if (const char *peripheral = peripheral_name(page)) {
        const std::string local = local_name(page, offset);
        return local.empty() ? "" : std::string(peripheral) + " " + local;
    }
    // Only the block is known here, so the raw offset stands in for a register name: 0x4000C018
    // gives "UART0 +0x018".
    for (const Block &block : unmodelled_blocks) {
        if (block.page == page) {
            return std::string(block.name) + " " + offset_text(offset);
        }
    }
    return "";
}

// Does not check whether the register exists, so the answer is meaningful only for an address that
// has none.
std::string absent_reason(uint32_t address)
{
    const uint32_t page = address & 0xFFFFF000u;
    // Must come before the range tests, because the modelled pages lie inside those ranges and
    // would be reported as not modelled.
    if (const char *peripheral = peripheral_name(page)) {
        return std::string("absent: ") + peripheral + " has no register at " +
               offset_text(address & 0xFFFu);
    }
    if (address >= 0x40000000u && address < 0x40100000u) {
        return "not modelled: a peripheral the simulator does not model";
    }
    // Bit-banding gives each bit a 32-bit word, so the 1 MiB peripheral region fills 32 MiB of
    // alias.
    if (address >= 0x42000000u && address < 0x44000000u) {
        return "not modelled: peripheral bit-band alias";
    }
    if (address >= 0xE0000000u && address < 0xE0100000u) {
        return "not modelled: private peripheral bus outside the NVIC page";
    }
    // The range at 0x22000000 is the bit-band alias of the 32 KiB at 0x20000000: 32 times the
    // size, 1 MiB.
    if (address < 0x00040000u || (address >= 0x20000000u && address < 0x20008000u) ||
        (address >= 0x22000000u && address < 0x22100000u) ||
        (address >= 0x01000000u && address < 0x01010000u)) {
        return "not modelled: memory is not reached through register accesses";
    }
    return "absent: no memory or peripheral at this address";
}

}  // namespace sim::detail
