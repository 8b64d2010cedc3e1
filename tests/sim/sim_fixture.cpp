#include "sim_fixture.h"

void (*fixture_body)(void) = nullptr;
void (*fixture_irq_hook)(unsigned vector) = nullptr;
void (*fixture_loop)(void) = nullptr;

namespace simtest {

std::vector<Entry> entries;

void SimTest::SetUp()
{
    fixture_body = nullptr;
    fixture_irq_hook = nullptr;
    fixture_loop = nullptr;
    entries.clear();
    sim::set_costs(sim::Costs{});
    sim::set_fast_forward(true);
    sim::on_pin_change(nullptr);
    sim::on_interrupt_done(nullptr);
    sim::set_eeprom_fails(false);
    sim::set_air_switch(false);
    sim::power_on();
}

void SimTest::TearDown()
{
    fixture_loop = nullptr;
    fixture_body = nullptr;
    fixture_irq_hook = nullptr;
    sim::on_pin_change(nullptr);
    sim::on_interrupt_done(nullptr);
}

void clock_40mhz()
{
    uint32_t rcc = hw_read32(SYSCTL + 0x060u);
    rcc = (rcc & ~0x000007F1u) | 0x00000540u | 0x800u;  // MOSC, 16 MHz crystal, bypassed
    hw_write32(SYSCTL + 0x060u, rcc);
    hw_write32(SYSCTL + 0x058u, 0x40u);
    rcc &= ~0x2000u;  // PLL on
    hw_write32(SYSCTL + 0x060u, rcc);
    while ((hw_read32(SYSCTL + 0x050u) & 0x40u) == 0u) {
    }
    rcc = (rcc & ~0x07C00000u) | 0x02400000u;  // SYSDIV 4, USESYSDIV
    hw_write32(SYSCTL + 0x060u, rcc);
    hw_write32(SYSCTL + 0x060u, rcc & ~0x800u);  // from the PLL
}

void enable_all_clocks()
{
    hw_write32(RCGCGPIO, 0x3Fu);
    hw_write32(RCGCTIMER, 0x2u);
    hw_write32(RCGCADC, 0x1u);
    hw_write32(RCGCEEPROM, 0x1u);
    while (hw_read32(PRGPIO) != 0x3Fu) {
    }
}

void start_timer(uint32_t tailr, bool adc_trigger, bool interrupt)
{
    hw_write32(TIMER1 + 0x000u, 0u);
    hw_write32(TIMER1 + 0x004u, 0x22u);
    hw_write32(TIMER1 + 0x028u, tailr);
    hw_write32(TIMER1 + 0x024u, 1u);
    if (interrupt) {
        hw_write32(TIMER1 + 0x018u, 1u);
        hw_write32(NVIC + 0x100u, 1u << 21);
    }
    hw_write32(TIMER1 + 0x00Cu, adc_trigger ? 0x21u : 0x01u);
}

void configure_adc()
{
    // Analogue pins: PB4/5, PD0-3, PE0-5.
    for (const auto &[port, pins] : {std::pair{0x40005000u, 0x30u}, std::pair{PORTD, 0x0Fu},
                                    std::pair{PORTE, 0x3Fu}}) {
        hw_write32(port + 0x420u, pins);
        hw_write32(port + 0x528u, pins);
    }
    hw_write32(ADC0 + 0x030u, 4u);        // 16x
    hw_write32(ADC0 + 0x014u, 0x5505u);   // SS0, SS2, SS3 on the timer
    hw_write32(ADC0 + 0x020u, 0x0123u);   // SS3 first, then SS2, then SS1, SS0 last
    hw_write32(ADC0 + 0x0A0u, 2u);        // SS3: AIN2
    hw_write32(ADC0 + 0x0A4u, 0x2u);
    hw_write32(ADC0 + 0x080u, 0x456u);    // SS2: AIN6, AIN5, AIN4
    hw_write32(ADC0 + 0x084u, 0x200u);
    hw_write32(ADC0 + 0x040u, 0x310BA987u);  // SS0: AIN7 8 9 10 11 0 1 3
    hw_write32(ADC0 + 0x044u, 0x60000000u);  // IE and END on step 7
    hw_write32(ADC0 + 0x000u, 0xDu);
}

void record_entries()
{
    fixture_irq_hook = [](unsigned vector) {
        entries.push_back(Entry{vector, sim::now()});
        if (vector == 37u) {
            hw_write32(TIMER1 + 0x024u, 1u);
        } else if (vector >= 30u && vector <= 33u) {
            hw_write32(ADC0 + 0x00Cu, 1u << (vector - 30u));
        }
    };
}

}  // namespace simtest
