// The register map the simulated chip is built from: its reset values, names and read-only
// registers against the chip's facts. Addresses and values here are the datasheet's.
#include "chip.h"
#include "sim_fixture.h"
#include "tm4c_registers.h"

using namespace simtest;

namespace {

struct Reset {
    uint32_t address;
    uint32_t value;
    const char *what;
};

// Registers whose reset values the map supplies and no other test reads.
const Reset resets[] = {
    {SYSCTL + 0x070u, 0x07C06810u, "RCC2: USERCC2 clear, PLL powered down, bypassed"},
    {PORTA + 0x520u, 0x1u, "GPIO LOCK reads 1: locked"},
    {PORTA + 0x420u, 0x00u, "GPIO A AFSEL: plain GPIO"},
    {0x40006000u + 0x420u, 0x0Fu, "GPIO C AFSEL: PC0-PC3 as JTAG/SWD"},
    {0x40006000u + 0x51Cu, 0x0Fu, "GPIO C DEN: PC0-PC3"},
    {0x40006000u + 0x510u, 0x0Fu, "GPIO C PUR: PC0-PC3 pulled up"},
    {0x40006000u + 0x52Cu, 0x00001111u, "GPIO C PCTL: PC0-PC3 function 1"},
    {PORTD + 0x510u, 0x00u, "GPIO D PUR: PD7 as plain GPIO"},
    {ADC0 + 0x020u, 0x00003210u, "SSPRI: SS0 first, SS3 last"},
    {ADC0 + 0x04Cu, 0x100u, "SSFSTAT0: EMPTY"},
    {ADC0 + 0x0ACu, 0x100u, "SSFSTAT3: EMPTY"},
    {TIMER1 + 0x028u, 0xFFFFFFFFu, "TAILR"},
    {TIMER1 + 0x048u, 0xFFFFFFFFu, "TAR"},
    {TIMER1 + 0x050u, 0xFFFFFFFFu, "TAV"},
    {NVIC + 0xD08u, 0x0u, "VTOR"},
    {NVIC + 0xD0Cu, 0xFA050000u, "AIRCR: VECTKEYSTAT, PRIGROUP 0"},
    {NVIC + 0xD14u, 0x200u, "CCR: STKALIGN"},
    {NVIC + 0xD88u, 0x0u, "CPACR: FPU off"},
    {NVIC + 0xF34u, 0xC0000000u, "FPCCR: ASPEN, LSPEN"},
    {EEPROM + 0x004u, 0x0u, "EEBLOCK"},
};

}  // namespace

TEST_F(SimTest, RegistersComeUpAtTheirResetValues)
{
    for (const Reset &r : resets) {
        EXPECT_EQ(sim::peek(r.address), r.value) << r.what;
    }
}

// A name for every shape of register: the DATA window's two ends, numbered banks, the clock-gate
// registers of each group, and the first address past each; a page the simulator does not model
// by its offset. The debug port reads exactly the named addresses.
TEST(RegisterNames, EachAddressIsNamedByItsPeripheralAndRegister)
{
    struct Case {
        uint32_t address;
        const char *name;  // "" where the chip has no register
    };
    const Case cases[] = {
        {0x40004000u, "GPIO A DATA"},
        {0x400253FCu, "GPIO F DATA"},
        {0x40025400u, "GPIO F DIR"},
        {0x40024534u, "GPIO E DMACTL"},
        {0x40024538u, ""},
        {0x40038040u, "ADC0 SSMUX0"},
        {0x400380A0u, "ADC0 SSMUX3"},
        {0x400380A8u, "ADC0 SSFIFO3"},
        {0x400380B4u, "ADC0 SSDC3"},
        {0x400380B8u, ""},
        {0x40038058u, ""},  // between sequencer 0's registers and sequencer 1's
        {0xE000E010u, "NVIC SysTick CSR"},
        {0xE000E100u, "NVIC ISER0"},
        {0xE000E11Cu, "NVIC ISER7"},
        {0xE000E120u, ""},
        {0xE000E29Cu, "NVIC ICPR7"},
        {0xE000E40Cu, "NVIC IPR3"},
        {0x400FE060u, "SYSCTL RCC"},
        {0x400FE304u, "SYSCTL PPTIMER"},
        {0x400FE558u, "SYSCTL SREEPROM"},
        {0x400FE608u, "SYSCTL RCGCGPIO"},
        {0x400FE638u, "SYSCTL RCGCADC"},
        {0x400FEA58u, "SYSCTL PREEPROM"},
        {0x400AF018u, "EEPROM EEDONE"},
        {0x40031050u, "Timer 1 TAV"},
        {0x40030000u, "Timer 0 +0x000"},
        {0x4005DFFCu, "GPIO F (AHB) +0xFFC"},
        {0x40026000u, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sim::detail::register_name(c.address), c.name) << std::hex << c.address;
        uint32_t value = 0;
        EXPECT_EQ(sim::debug_read(c.address, value), *c.name != '\0') << std::hex << c.address;
    }
}

// The datasheet's read-only registers: the map says so, and the model keeps their value
// through a write of every bit.
TEST_F(SimTest, ReadOnlyRegistersAreMarkedSoAndIgnoreWrites)
{
    const uint32_t read_only[] = {
        PORTA + 0x414u,  PORTA + 0x418u,  // RIS, MIS
        ADC0 + 0x004u,   ADC0 + 0x04Cu,   ADC0 + 0x08Cu,   // RIS, SSFSTAT0, SSFSTAT2
        TIMER1 + 0x01Cu, TIMER1 + 0x020u, TIMER1 + 0x048u,  // RIS, MIS, TAR
        EEPROM + 0x000u, EEPROM + 0x018u,                  // EESIZE, EEDONE
        SYSCTL + 0x050u, SYSCTL + 0x168u, SYSCTL + 0x308u, SYSCTL + 0xA08u,  // RIS, PLLSTAT, PP, PR
        NVIC + 0x300u,   // IABR0
    };
    enable_all_clocks();
    while ((hw_read32(EEPROM + 0x018u) & 1u) != 0u) {  // EEDONE.WORKING: the start-up check
    }
    for (const uint32_t address : read_only) {
        SCOPED_TRACE(sim::detail::register_name(address));
        const tm4c::Peripheral *peripheral = tm4c::peripheral_at(address);
        ASSERT_NE(peripheral, nullptr);
        const tm4c::Found found = tm4c::find_register(peripheral->registers,
                                                      address - peripheral->base);
        ASSERT_NE(found.reg, nullptr);
        EXPECT_EQ(int{found.reg->access}, int{tm4c::ro});
        const uint32_t before = sim::peek(address);
        hw_write32(address, 0xFFFFFFFFu);
        EXPECT_FALSE(sim::faulted()) << sim::fault_message();
        EXPECT_EQ(sim::peek(address), before);
    }
}
