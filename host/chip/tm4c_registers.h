// The TM4C123GH6PM's memory-mapped registers: the peripheral map (base, size, clock gate, name)
// and each modelled peripheral's register table (offset, name, reset value, access), as the
// datasheet lists them. The simulated chip dispatches on the constants taken from these tables
// and names addresses in its fault messages from them; the debug port model and the probe name
// chip addresses from them too. Header-only and free of the simulator, so any host tool may
// include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace tm4c {

// What an access does to a register.
enum Access : uint8_t {
    rw,   // read and write
    ro,   // read-only: writes are ignored
    wo,   // write-only (a command or a key): reads give nothing of use
    w1c,  // a 1 written clears that bit (status flags), a 0 does nothing
    w1s,  // a 1 written sets that bit, a 0 does nothing
    pop,  // a read takes the value away (a FIFO's output)
};

// How a row of a table covers addresses.
enum Shape : uint8_t {
    single,    // one word at `offset`
    window,    // `count` words from `offset`, all one register (GPIO DATA: the address masks)
    numbered,  // `count` registers `stride` bytes apart, named name0, name1, ...
    grouped,   // one register per clock-gate group at offset + the group's low offset,
               // named name + the group (RCGCGPIO)
};

struct Register {
    uint16_t offset;
    const char *name;
    uint32_t reset;  // after a power-on reset; 0 where the model implements no such register
    Access access;
    Shape shape = single;
    uint16_t count = 1;
    uint16_t stride = 4;
};

// ---- Clock gates ------------------------------------------------------------------------------

// The peripheral groups behind the gate registers (PPx, SRx, RCGCx, SCGCx, DCGCx, PRx), by
// their offset within each 0x100 block of those registers.
struct GateGroup {
    uint8_t low_offset;
    const char *name;
};

inline constexpr GateGroup gate_groups[] = {
    {0x00, "WD"},  {0x04, "TIMER"}, {0x08, "GPIO"}, {0x0C, "DMA"},  {0x14, "HIB"},
    {0x18, "UART"}, {0x1C, "SSI"},  {0x20, "I2C"},  {0x28, "USB"},  {0x34, "CAN"},
    {0x38, "ADC"}, {0x3C, "ACMP"},  {0x40, "PWM"},  {0x44, "QEI"},  {0x58, "EEPROM"},
    {0x5C, "WTIMER"},
};

// The groups whose peripherals are modelled: the simulator keeps their gate state by this index.
enum Gate : uint8_t { gate_timer, gate_gpio, gate_adc, gate_eeprom, modelled_gates, no_gate = 0xFF };
inline constexpr uint8_t gate_low_offset[modelled_gates] = {0x04, 0x08, 0x38, 0x58};

constexpr const char *gate_group_name(uint32_t low_offset)
{
    for (const GateGroup &group : gate_groups) {
        if (group.low_offset == low_offset) {
            return group.name;
        }
    }
    return nullptr;
}

constexpr const char *gate_name(Gate gate) { return gate_group_name(gate_low_offset[gate]); }

// ---- Register tables --------------------------------------------------------------------------

// The offset of the register called `name` in `table`; not a constant expression (so a compile
// error) when the table has no such register.
consteval uint32_t offset_in(std::span<const Register> table, std::string_view name)
{
    for (const Register &reg : table) {
        if (name == reg.name) {
            return reg.offset;
        }
    }
    throw "no register of that name";
}

// The reset value of the register at `offset` (the first of a family).
consteval uint32_t reset_in(std::span<const Register> table, uint32_t offset)
{
    for (const Register &reg : table) {
        if (reg.offset == offset) {
            return reg.reset;
        }
    }
    throw "no register at that offset";
}

// GPIO ports A to F (APB aperture). The reset values are a plain port's: CR's leaves out each
// port's commit-protected pins, and port C comes up with PC0-PC3 as JTAG/SWD; the model applies
// both per port.
namespace gpio {
inline constexpr Register registers[] = {
    {0x000, "DATA", 0x00, rw, window, 256},
    {0x400, "DIR", 0x00, rw},
    {0x404, "IS", 0x00, rw},
    {0x408, "IBE", 0x00, rw},
    {0x40C, "IEV", 0x00, rw},
    {0x410, "IM", 0x00, rw},
    {0x414, "RIS", 0x00, ro},
    {0x418, "MIS", 0x00, ro},
    {0x41C, "ICR", 0x00, wo},
    {0x420, "AFSEL", 0x00, rw},
    {0x500, "DR2R", 0xFF, rw},
    {0x504, "DR4R", 0x00, rw},
    {0x508, "DR8R", 0x00, rw},
    {0x50C, "ODR", 0x00, rw},
    {0x510, "PUR", 0x00, rw},
    {0x514, "PDR", 0x00, rw},
    {0x518, "SLR", 0x00, rw},
    {0x51C, "DEN", 0x00, rw},
    {0x520, "LOCK", 0x01, rw},  // reads 1 while locked
    {0x524, "CR", 0xFF, rw},
    {0x528, "AMSEL", 0x00, rw},
    {0x52C, "PCTL", 0x00, rw},
    {0x530, "ADCCTL", 0x00, rw},
    {0x534, "DMACTL", 0x00, rw},
    {0xFC0, "PP", 0x00, ro},
    {0xFC4, "PC", 0x00, rw},
};
consteval uint32_t at(std::string_view name) { return offset_in(registers, name); }
consteval uint32_t reset(uint32_t offset) { return reset_in(registers, offset); }
inline constexpr uint32_t DATA = at("DATA"), DIR = at("DIR"), IS = at("IS"), IBE = at("IBE"),
                          IEV = at("IEV"), IM = at("IM"), RIS = at("RIS"), MIS = at("MIS"),
                          ICR = at("ICR"), AFSEL = at("AFSEL"), DR2R = at("DR2R"),
                          DR4R = at("DR4R"), DR8R = at("DR8R"), ODR = at("ODR"), PUR = at("PUR"),
                          PDR = at("PDR"), SLR = at("SLR"), DEN = at("DEN"), LOCK = at("LOCK"),
                          CR = at("CR"), AMSEL = at("AMSEL"), PCTL = at("PCTL"),
                          ADCCTL = at("ADCCTL"), DMACTL = at("DMACTL");
// The DATA window: address bits 9:2 are the mask of the pins an access reaches.
inline constexpr uint32_t DATA_END = DATA + 256u * 4u;
inline constexpr uint32_t DATA_ALL_PINS = DATA + 0xFFu * 4u;
inline constexpr uint32_t LOCK_KEY = 0x4C4F434Bu;
}  // namespace gpio

// 16/32-bit timer (Timer 1 is the one modelled; timers 0-5 share the layout).
namespace timer {
inline constexpr Register registers[] = {
    {0x000, "CFG", 0x0, rw},
    {0x004, "TAMR", 0x0, rw},
    {0x008, "TBMR", 0x0, rw},
    {0x00C, "CTL", 0x0, rw},
    {0x010, "SYNC", 0x0, wo},
    {0x018, "IMR", 0x0, rw},
    {0x01C, "RIS", 0x0, ro},
    {0x020, "MIS", 0x0, ro},
    {0x024, "ICR", 0x0, w1c},
    {0x028, "TAILR", 0xFFFFFFFFu, rw},
    {0x02C, "TBILR", 0x0, rw},
    {0x030, "TAMATCHR", 0x0, rw},
    {0x034, "TBMATCHR", 0x0, rw},
    {0x038, "TAPR", 0x0, rw},
    {0x03C, "TBPR", 0x0, rw},
    {0x040, "TAPMR", 0x0, rw},
    {0x044, "TBPMR", 0x0, rw},
    {0x048, "TAR", 0xFFFFFFFFu, ro},
    {0x04C, "TBR", 0x0, ro},
    {0x050, "TAV", 0xFFFFFFFFu, rw},
    {0x054, "TBV", 0x0, rw},
    {0x058, "RTCPD", 0x0, ro},
    {0x05C, "TAPS", 0x0, ro},
    {0x060, "TBPS", 0x0, ro},
    {0x064, "TAPV", 0x0, ro},
    {0x068, "TBPV", 0x0, ro},
    {0xFC0, "PP", 0x0, ro},
};
consteval uint32_t at(std::string_view name) { return offset_in(registers, name); }
consteval uint32_t reset(uint32_t offset) { return reset_in(registers, offset); }
inline constexpr uint32_t CFG = at("CFG"), TAMR = at("TAMR"), TBMR = at("TBMR"), CTL = at("CTL"),
                          IMR = at("IMR"), RIS = at("RIS"), MIS = at("MIS"), ICR = at("ICR"),
                          TAILR = at("TAILR"), TAMATCHR = at("TAMATCHR"), TAPR = at("TAPR"),
                          TAR = at("TAR"), TAV = at("TAV");
inline constexpr uint32_t TAMR_MODE = 3u << 0;  // 1 one-shot, 2 periodic, 3 capture
inline constexpr uint32_t TAMR_TACDIR = 1u << 4;  // counts up
inline constexpr uint32_t TAMR_TAILD = 1u << 8;   // a TAILR write waits for the time-out
inline constexpr uint32_t CTL_TAEN = 1u << 0;
inline constexpr uint32_t CTL_TAOTE = 1u << 5;  // time-outs trigger the ADC
inline constexpr uint32_t TATO = 1u << 0;       // time-out: the bit of IMR, RIS, MIS and ICR
}  // namespace timer

// ADC0: the converter's registers, then the sample sequencers' blocks: SSMUXn and the rest of
// sequencer n's registers sit at their sequencer-0 offset + n * SEQUENCER_STRIDE.
namespace adc {
inline constexpr uint16_t SEQUENCER_STRIDE = 0x20;
inline constexpr Register registers[] = {
    {0x000, "ACTSS", 0x0, rw},
    {0x004, "RIS", 0x0, ro},
    {0x008, "IM", 0x0, rw},
    {0x00C, "ISC", 0x0, w1c},
    {0x010, "OSTAT", 0x0, w1c},
    {0x014, "EMUX", 0x0, rw},
    {0x018, "USTAT", 0x0, w1c},
    {0x01C, "TSSEL", 0x0, rw},
    {0x020, "SSPRI", 0x3210, rw},
    {0x024, "SPC", 0x0, rw},
    {0x028, "PSSI", 0x0, wo},
    {0x030, "SAC", 0x0, rw},
    {0x034, "DCISC", 0x0, w1c},
    {0x038, "CTL", 0x0, rw},
    {0x040, "SSMUX", 0x0, rw, numbered, 4, SEQUENCER_STRIDE},
    {0x044, "SSCTL", 0x0, rw, numbered, 4, SEQUENCER_STRIDE},
    {0x048, "SSFIFO", 0x0, pop, numbered, 4, SEQUENCER_STRIDE},
    {0x04C, "SSFSTAT", 0x100, ro, numbered, 4, SEQUENCER_STRIDE},  // EMPTY
    {0x050, "SSOP", 0x0, rw, numbered, 4, SEQUENCER_STRIDE},
    {0x054, "SSDC", 0x0, rw, numbered, 4, SEQUENCER_STRIDE},
    {0xD00, "DCRIC", 0x0, wo},
    {0xFC0, "PP", 0x0, ro},
    {0xFC4, "PC", 0x0, rw},
    {0xFC8, "CC", 0x0, rw},
};
consteval uint32_t at(std::string_view name) { return offset_in(registers, name); }
consteval uint32_t reset(uint32_t offset) { return reset_in(registers, offset); }
inline constexpr uint32_t ACTSS = at("ACTSS"), RIS = at("RIS"), IM = at("IM"), ISC = at("ISC"),
                          OSTAT = at("OSTAT"), EMUX = at("EMUX"), USTAT = at("USTAT"),
                          TSSEL = at("TSSEL"), SSPRI = at("SSPRI"), SPC = at("SPC"),
                          PSSI = at("PSSI"), SAC = at("SAC"), DCISC = at("DCISC"), CTL = at("CTL"),
                          SSMUX = at("SSMUX"), SSCTL = at("SSCTL"), SSFIFO = at("SSFIFO"),
                          SSFSTAT = at("SSFSTAT"), SSOP = at("SSOP"), SSDC = at("SSDC");
// The sequencers' blocks, from SSMUX0 to the end of sequencer 3's.
inline constexpr uint32_t SEQUENCERS_END = SSMUX + 4u * SEQUENCER_STRIDE;
static_assert(SSMUX % SEQUENCER_STRIDE == 0u, "each sequencer's block starts a stride");
// For an offset in the sequencers' blocks: the sequencer, and the place in its block, which
// is the same for a register (SSFIFO) and its offset in any sequencer's block (SSFIFO2).
constexpr unsigned sequencer_of(uint32_t offset) { return (offset - SSMUX) / SEQUENCER_STRIDE; }
constexpr uint32_t in_block(uint32_t offset) { return offset % SEQUENCER_STRIDE; }
static_assert(in_block(SSMUX) == 0u && in_block(SSDC) == SSDC - SSMUX, "SSMUX0-SSDC0 in one block");
// The fields of each step's nibble of SSCTLn.
inline constexpr uint32_t SSCTL_D = 1u << 0;    // differential sample
inline constexpr uint32_t SSCTL_END = 1u << 1;  // the sequence's last step
inline constexpr uint32_t SSCTL_IE = 1u << 2;   // raises the sequence's interrupt
inline constexpr uint32_t SSCTL_TS = 1u << 3;   // samples the temperature sensor
inline constexpr uint32_t EMUX_TIMER = 0x5u;    // EMn: the timer trigger
}  // namespace adc

// EEPROM controller.
namespace eeprom {
inline constexpr Register registers[] = {
    {0x000, "EESIZE", 0x00200200u, ro},  // 32 blocks, 512 words
    {0x004, "EEBLOCK", 0x0, rw},
    {0x008, "EEOFFSET", 0x0, rw},
    {0x010, "EERDWR", 0x0, rw},
    {0x014, "EERDWRINC", 0x0, rw},
    {0x018, "EEDONE", 0x0, ro},
    {0x01C, "EESUPP", 0x0, rw},
    {0x020, "EEUNLOCK", 0x0, rw},
    {0x030, "EEPROT", 0x0, rw},
    {0x034, "EEPASS0", 0x0, rw},
    {0x038, "EEPASS1", 0x0, rw},
    {0x03C, "EEPASS2", 0x0, rw},
    {0x040, "EEINT", 0x0, rw},
    {0x050, "EEHIDE", 0x0, rw},
    {0x080, "EEDBGME", 0x0, rw},
    {0xFC0, "EEPROMPP", 0x0, ro},
};
consteval uint32_t at(std::string_view name) { return offset_in(registers, name); }
consteval uint32_t reset(uint32_t offset) { return reset_in(registers, offset); }
inline constexpr uint32_t EESIZE = at("EESIZE"), EEBLOCK = at("EEBLOCK"),
                          EEOFFSET = at("EEOFFSET"), EERDWR = at("EERDWR"),
                          EERDWRINC = at("EERDWRINC"), EEDONE = at("EEDONE"),
                          EESUPP = at("EESUPP");
inline constexpr uint32_t EEDONE_WORKING = 1u << 0;
inline constexpr uint32_t EEDONE_NOPERM = 1u << 4;
inline constexpr uint32_t EEDONE_WRBUSY = 1u << 5;
inline constexpr uint32_t EESUPP_RETRY = (1u << 2) | (1u << 3);  // ERETRY, PRETRY
}  // namespace eeprom

// System control. The gate registers come one per group: PP + the group's low offset is
// PPGPIO, and so on.
namespace sysctl {
inline constexpr Register registers[] = {
    {0x000, "DID0", 0x0, ro},
    {0x004, "DID1", 0x0, ro},
    {0x008, "DC0", 0x0, ro},
    {0x010, "DC1", 0x0, ro},
    {0x014, "DC2", 0x0, ro},
    {0x018, "DC3", 0x0, ro},
    {0x01C, "DC4", 0x0, ro},
    {0x030, "PBORCTL", 0x0, rw},
    {0x040, "SRCR0", 0x0, ro},
    {0x044, "SRCR1", 0x0, ro},
    {0x048, "SRCR2", 0x0, ro},
    {0x050, "RIS", 0x0, ro},
    {0x054, "IMC", 0x0, rw},
    {0x058, "MISC", 0x0, w1c},
    {0x05C, "RESC", 0x0, rw},
    {0x060, "RCC", 0x078E3AD1u, rw},
    {0x06C, "GPIOHBCTL", 0x0, rw},
    {0x070, "RCC2", 0x07C06810u, rw},
    {0x07C, "MOSCCTL", 0x0, rw},
    {0x100, "RCGC0", 0x0, ro},
    {0x104, "RCGC1", 0x0, ro},
    {0x108, "RCGC2", 0x0, ro},
    {0x110, "SCGC0", 0x0, ro},
    {0x114, "SCGC1", 0x0, ro},
    {0x118, "SCGC2", 0x0, ro},
    {0x120, "DCGC0", 0x0, ro},
    {0x124, "DCGC1", 0x0, ro},
    {0x128, "DCGC2", 0x0, ro},
    {0x144, "DSLPCLKCFG", 0x0, rw},
    {0x14C, "SYSPROP", 0x0, ro},
    {0x150, "PIOSCCAL", 0x0, rw},
    {0x160, "PLLFREQ0", 0x0, ro},
    {0x164, "PLLFREQ1", 0x0, ro},
    {0x168, "PLLSTAT", 0x0, ro},
    {0x300, "PP", 0x0, ro, grouped},
    {0x500, "SR", 0x0, rw, grouped},
    {0x600, "RCGC", 0x0, rw, grouped},
    {0x700, "SCGC", 0x0, rw, grouped},
    {0x800, "DCGC", 0x0, rw, grouped},
    {0xA00, "PR", 0x0, ro, grouped},
};
consteval uint32_t at(std::string_view name) { return offset_in(registers, name); }
consteval uint32_t reset(uint32_t offset) { return reset_in(registers, offset); }
inline constexpr uint32_t RIS = at("RIS"), IMC = at("IMC"), MISC = at("MISC"), RCC = at("RCC"),
                          GPIOHBCTL = at("GPIOHBCTL"), RCC2 = at("RCC2"), PLLSTAT = at("PLLSTAT"),
                          PP = at("PP"), SR = at("SR"), RCGC = at("RCGC"), SCGC = at("SCGC"),
                          DCGC = at("DCGC"), PR = at("PR");
// A gate register: its group's block (PP, SR, ...) and the group's low offset.
inline constexpr uint32_t GROUP_BLOCK = 0xF00u;
inline constexpr uint32_t GROUP_LOW = 0xFFu;
constexpr uint32_t gate_register(uint32_t block, Gate gate) { return block + gate_low_offset[gate]; }

inline constexpr uint32_t RCC_MOSCDIS = 1u << 0;
inline constexpr uint32_t RCC_BYPASS = 1u << 11;
inline constexpr uint32_t RCC_PWRDN = 1u << 13;
inline constexpr uint32_t RCC_USESYSDIV = 1u << 22;
inline constexpr uint32_t RCC2_DIV400 = 1u << 30;
inline constexpr uint32_t RCC2_USERCC2 = 1u << 31;
inline constexpr uint32_t RIS_PLLLRIS = 1u << 6;  // also its IMC and MISC bit
}  // namespace sysctl

// NVIC and the system control block in the private peripheral bus's system control space.
// ISERn and its siblings come eight words to a bank; the priority bytes four to an IPRn word.
namespace nvic {
inline constexpr Register registers[] = {
    {0x004, "ICTR", 0x4, ro},  // INTLINESNUM: up to 160 lines
    {0x010, "SysTick CSR", 0x0, rw},
    {0x014, "SysTick RVR", 0x0, rw},
    {0x018, "SysTick CVR", 0x0, rw},
    {0x01C, "SysTick CALIB", 0x0, ro},
    {0x100, "ISER", 0x0, w1s, numbered, 8},
    {0x180, "ICER", 0x0, w1c, numbered, 8},
    {0x200, "ISPR", 0x0, w1s, numbered, 8},
    {0x280, "ICPR", 0x0, w1c, numbered, 8},
    {0x300, "IABR", 0x0, ro, numbered, 8},
    {0x400, "IPR", 0x0, rw, numbered, 60},
    {0xD00, "CPUID", 0x0, ro},
    {0xD04, "ICSR", 0x0, rw},
    {0xD08, "VTOR", 0x0, rw},
    {0xD0C, "AIRCR", 0xFA050000u, rw},  // VECTKEYSTAT reads 0xFA05; writes need 0x05FA
    {0xD10, "SCR", 0x0, rw},
    {0xD14, "CCR", 0x200, rw},  // STKALIGN
    {0xD18, "SHPR1", 0x0, rw},
    {0xD1C, "SHPR2", 0x0, rw},
    {0xD20, "SHPR3", 0x0, rw},
    {0xD24, "SHCSR", 0x0, rw},
    {0xD28, "CFSR", 0x0, w1c},
    {0xD2C, "HFSR", 0x0, w1c},
    {0xD34, "MMFAR", 0x0, rw},
    {0xD38, "BFAR", 0x0, rw},
    {0xD88, "CPACR", 0x0, rw},
    {0xF00, "STIR", 0x0, wo},
    {0xF34, "FPCCR", 0xC0000000u, rw},  // ASPEN, LSPEN
    {0xF38, "FPCAR", 0x0, rw},
    {0xF3C, "FPDSCR", 0x0, rw},
};
consteval uint32_t at(std::string_view name) { return offset_in(registers, name); }
consteval uint32_t reset(uint32_t offset) { return reset_in(registers, offset); }
inline constexpr uint32_t ICTR = at("ICTR"), ISER = at("ISER"), ICER = at("ICER"),
                          ISPR = at("ISPR"), ICPR = at("ICPR"), IABR = at("IABR"), IPR = at("IPR"),
                          ICSR = at("ICSR"), VTOR = at("VTOR"), AIRCR = at("AIRCR"),
                          SCR = at("SCR"), CCR = at("CCR"), SHPR1 = at("SHPR1"),
                          SHPR2 = at("SHPR2"), SHPR3 = at("SHPR3"), CPACR = at("CPACR"),
                          STIR = at("STIR"), FPCCR = at("FPCCR"), FPCAR = at("FPCAR");
// ISER and its siblings: a bank of 0x80 bytes each, of which the first eight words are used.
inline constexpr uint32_t BANK_SIZE = ICER - ISER;
inline constexpr uint32_t BANKS_END = IABR + BANK_SIZE;
inline constexpr uint32_t BANK_WORDS_BYTES = 8u * 4u;
inline constexpr uint32_t AIRCR_VECTKEY = 0x05FAu;  // in bits 31:16 of a write
inline constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
}  // namespace nvic

// ---- The peripheral map -----------------------------------------------------------------------

struct Peripheral {
    uint32_t base;
    uint32_t size;
    const char *name;
    Gate gate;  // the clock gate of a modelled peripheral; no_gate when always clocked
    uint8_t gate_bit;
    std::span<const Register> registers;  // empty for a peripheral the simulator does not model
};

// The modelled peripherals, by their index in `peripherals`.
enum Id : uint8_t {
    GPIO_A, GPIO_B, GPIO_C, GPIO_D, GPIO_E, GPIO_F, TIMER1, ADC0, EEPROM, SYSCTL, NVIC,
    modelled_peripherals
};

inline constexpr uint32_t page_size = 0x1000u;

inline constexpr Peripheral peripherals[] = {
    {0x40004000u, page_size, "GPIO A", gate_gpio, 0, gpio::registers},
    {0x40005000u, page_size, "GPIO B", gate_gpio, 1, gpio::registers},
    {0x40006000u, page_size, "GPIO C", gate_gpio, 2, gpio::registers},
    {0x40007000u, page_size, "GPIO D", gate_gpio, 3, gpio::registers},
    {0x40024000u, page_size, "GPIO E", gate_gpio, 4, gpio::registers},
    {0x40025000u, page_size, "GPIO F", gate_gpio, 5, gpio::registers},
    {0x40031000u, page_size, "Timer 1", gate_timer, 1, timer::registers},
    {0x40038000u, page_size, "ADC0", gate_adc, 0, adc::registers},
    {0x400AF000u, page_size, "EEPROM", gate_eeprom, 0, eeprom::registers},
    {0x400FE000u, page_size, "SYSCTL", no_gate, 0, sysctl::registers},
    {0xE000E000u, page_size, "NVIC", no_gate, 0, nvic::registers},
    // The chip's other peripherals: named in messages, not modelled.
    {0x40000000u, page_size, "Watchdog 0", no_gate, 0, {}},
    {0x40001000u, page_size, "Watchdog 1", no_gate, 0, {}},
    {0x4000C000u, page_size, "UART0", no_gate, 0, {}},
    {0x4000D000u, page_size, "UART1", no_gate, 0, {}},
    {0x40030000u, page_size, "Timer 0", no_gate, 0, {}},
    {0x40032000u, page_size, "Timer 2", no_gate, 0, {}},
    {0x40033000u, page_size, "Timer 3", no_gate, 0, {}},
    {0x40034000u, page_size, "Timer 4", no_gate, 0, {}},
    {0x40035000u, page_size, "Timer 5", no_gate, 0, {}},
    {0x40039000u, page_size, "ADC1", no_gate, 0, {}},
    {0x40058000u, page_size, "GPIO A (AHB)", no_gate, 0, {}},
    {0x40059000u, page_size, "GPIO B (AHB)", no_gate, 0, {}},
    {0x4005A000u, page_size, "GPIO C (AHB)", no_gate, 0, {}},
    {0x4005B000u, page_size, "GPIO D (AHB)", no_gate, 0, {}},
    {0x4005C000u, page_size, "GPIO E (AHB)", no_gate, 0, {}},
    {0x4005D000u, page_size, "GPIO F (AHB)", no_gate, 0, {}},
    {0x400F9000u, page_size, "System exception", no_gate, 0, {}},
    {0x400FD000u, page_size, "Flash controller", no_gate, 0, {}},
};

constexpr uint32_t base(Id id) { return peripherals[id].base; }
// The base of the peripheral called `name`, modelled or not; a compile error when none is.
consteval uint32_t base_named(std::string_view name)
{
    for (const Peripheral &p : peripherals) {
        if (name == p.name) {
            return p.base;
        }
    }
    throw "no peripheral of that name";
}
constexpr uint32_t address(Id id, uint32_t offset) { return peripherals[id].base + offset; }
// GPIO port n (0 = A) of the APB aperture.
constexpr Id gpio_port(unsigned port) { return static_cast<Id>(GPIO_A + port); }

// The peripheral whose page holds `address`, nullptr when none does.
constexpr const Peripheral *peripheral_at(uint32_t address)
{
    for (const Peripheral &p : peripherals) {
        if (address - p.base < p.size) {
            return &p;
        }
    }
    return nullptr;
}

// The row of `table` that covers `offset`, -1 for none; `index` is which of its family the
// offset is (numbered: n; grouped: the group's low offset).
constexpr int row_at(std::span<const Register> table, uint32_t offset, uint32_t &index)
{
    index = 0;
    for (std::size_t row = 0; row < table.size(); ++row) {
        const Register &reg = table[row];
        const uint32_t from = reg.offset;
        bool covers = false;
        switch (reg.shape) {
        case single: covers = offset == from; break;
        case window: covers = offset - from < reg.count * 4u && (offset & 3u) == 0u; break;
        case numbered:
            covers = offset - from < reg.count * uint32_t{reg.stride} &&
                     (offset - from) % reg.stride == 0u;
            if (covers) {
                index = (offset - from) / reg.stride;
            }
            break;
        case grouped:
            covers = (offset & ~0xFFu) == from && gate_group_name(offset & 0xFFu) != nullptr;
            if (covers) {
                index = offset & 0xFFu;
            }
            break;
        }
        if (covers) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// A register of a table found by offset: the row, and which of its family it is.
struct Found {
    const Register *reg = nullptr;
    uint32_t index = 0;  // numbered: n; grouped: the group's low offset
};

constexpr Found find_register(std::span<const Register> table, uint32_t offset)
{
    Found found;
    const int row = row_at(table, offset, found.index);
    if (row >= 0) {
        found.reg = &table[static_cast<std::size_t>(row)];
    }
    return found;
}

// ---- Checks of the tables ---------------------------------------------------------------------
// (By row numbers, not addresses: a compiler checking pointers at run time may not compare
// them in a constant expression.)

namespace check {
constexpr uint32_t words(const Register &reg)
{
    return reg.shape == single ? 1u : reg.shape == grouped ? 0x100u / 4u : reg.count;
}

// Every address of a table's rows belongs to that row alone, and is a word in the page.
constexpr bool table_is_sound(std::span<const Register> table)
{
    for (std::size_t row = 0; row < table.size(); ++row) {
        const Register &reg = table[row];
        if (reg.offset % 4u != 0u || reg.stride % 4u != 0u || reg.stride == 0u) {
            return false;
        }
        const uint32_t span = reg.shape == numbered ? reg.count * uint32_t{reg.stride}
                                                    : words(reg) * 4u;
        if (reg.offset + span > page_size) {
            return false;
        }
        const uint32_t step = reg.shape == numbered ? reg.stride : 4u;
        for (uint32_t offset = reg.offset; offset < reg.offset + span; offset += step) {
            uint32_t index = 0;
            const int found = row_at(table, offset, index);
            if (found >= 0 && static_cast<std::size_t>(found) != row) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool map_is_sound()
{
    constexpr std::size_t count = std::size(peripherals);
    for (std::size_t i = 0; i < count; ++i) {
        const Peripheral &a = peripherals[i];
        if (a.base % a.size != 0u || !table_is_sound(a.registers)) {
            return false;
        }
        for (std::size_t j = 0; j < count; ++j) {
            const Peripheral &b = peripherals[j];
            if (i != j && a.base < b.base + b.size && b.base < a.base + a.size) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool ids_name_their_peripherals()
{
    constexpr std::string_view names[modelled_peripherals] = {
        "GPIO A", "GPIO B", "GPIO C", "GPIO D", "GPIO E", "GPIO F",
        "Timer 1", "ADC0", "EEPROM", "SYSCTL", "NVIC"};
    for (std::size_t id = 0; id < modelled_peripherals; ++id) {
        if (names[id] != peripherals[id].name || peripherals[id].registers.empty()) {
            return false;
        }
    }
    return peripherals[modelled_peripherals].registers.empty();
}
}  // namespace check

static_assert(check::map_is_sound(), "a register or a peripheral overlaps another");
static_assert(check::ids_name_their_peripherals(), "the modelled peripherals sit at their Id");

}  // namespace tm4c
