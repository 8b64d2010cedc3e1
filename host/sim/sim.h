// The simulated TM4C123GH6PM and the board around it.
//
// The firmware runs on a processor of the chip (processor.h): by default the host core, the
// firmware's real main() on the host, whose register accesses through hw_access.h land here and
// whose interrupts are dispatched through its own g_pfnVectors (host_core.h). The chip keeps a
// 40 MHz cycle clock, models the registers the firmware uses, raises Timer 1 and ADC0
// interrupts, and stops the run on what would be a bus fault.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

constexpr uint64_t clock_hz = 40'000'000;
constexpr uint64_t cycles_per_ms = clock_hz / 1000;
constexpr uint32_t eeprom_words = 512;

// ---- Power and time ------------------------------------------------------------------------

// Power cycle: every register at its reset value, all firmware RAM 0, EEPROM contents kept,
// board inputs kept. The firmware starts from main() at the next run. The clock keeps counting
// (simulated time is the board's, not the chip's).
void power_on();
uint64_t power_ons();  // since the simulation began, a debugger's resets included

// Runs the firmware until the clock reaches `cycle` (or the chip halts on a fault). Called from
// inside a run (a listener), it does nothing.
void run_until(uint64_t cycle);
void run_for(uint64_t cycles);
uint64_t now();  // cycles since the simulation began
// Cycles of the processor's own clock since the simulation began: the 40 MHz time base scaled
// by the system clock of each stretch (16 MHz from a power-on until the firmware's clock set-up).
uint64_t processor_cycles();

bool faulted();
std::string fault_message();  // names the register or address and what was wrong

// ---- EEPROM --------------------------------------------------------------------------------

uint32_t eeprom_word(uint32_t word_index);
void set_eeprom_word(uint32_t word_index, uint32_t value);
void erase_eeprom();                    // every word 0xFFFFFFFF
void set_eeprom_fails(bool fails);      // EEPROMInit reports an error from the next power-on

// Faults the EEPROM controller shows from the next power-on, until another is set.
enum class EepromFault : uint8_t {
    none,
    worn,       // every start-up check (the first, and each after a reset) leaves retry bits
    recovered,  // the first start-up check finds an interrupted write; a reset recovers it
    noperm,     // every word program is refused with EEDONE.NOPERM
    busy,       // every word program is refused with EEDONE.WRBUSY
};
void set_eeprom_fault(EepromFault fault);

// ---- Board inputs --------------------------------------------------------------------------

// Voltage at an analogue input pin, in converter counts 0 to 4095 (AIN0 to AIN11).
// AIN2, AIN4, AIN5 and AIN6 are current-sense lines: set them with set_output_current.
void set_analog_input(unsigned ain, uint32_t counts);
// External level on PF4 (the air switch), seen while PF4 is an input.
void set_air_switch(bool high);
// Current reading that an output channel (out_t 0 to 11) presents on its sense line: channels
// 1 to 8 on AIN2 through the multiplexer, 9 on AIN4, 11 on AIN5. Channel 12 stands for the
// second fan reading on AIN6.
void set_output_current(unsigned channel, uint32_t counts);
// What AIN2 reads while the multiplexer selects no output (pattern 0 or an unused one).
void set_unselected_current(uint32_t counts);

// ---- Board outputs -------------------------------------------------------------------------

// Level a pin shows to the board: its output latch while it is a digital output, else the
// level outside drives (the air switch on PF4), else low.
bool pin_level(char port, unsigned pin);

struct PinChange {
    uint64_t cycle;
    char port;    // 'A' to 'F'
    uint8_t pin;  // 0 to 7
    bool level;
};
// Called for every change of a pin's level, in time order.
void on_pin_change(std::function<void(const PinChange &)> listener);

// Called after every interrupt handler returns, with the vector-table entry it served.
void on_interrupt_done(std::function<void(unsigned vector)> listener);

// Called at every loop pass boundary (the foreground's tick take), before the new pass runs.
// Passes the fast-forward skips are not reported: they change nothing.
void on_loop_pass(std::function<void(uint64_t cycle)> listener);

// ---- Inspection ----------------------------------------------------------------------------

// Reads a register's current value with no side effect and no clock or fault check.
uint32_t peek(uint32_t address);

// A debugger's word access through the access port: no cost charged, no fault recorded, no
// side effect of a read (a FIFO is not popped). A read of a clocked-off peripheral gives the
// register as it holds; false where the chip has no register (the access port's fault
// response) and, for a write, where the chip would refuse it (clocked off, read-only).
bool debug_read(uint32_t address, uint32_t &value);
bool debug_write(uint32_t address, uint32_t value);
// Runs `work` (a debugger's single step) with the run target lifted, outside run_until.
void run_unbounded(const std::function<void()> &work);
// Ends the run_until in progress at the current cycle (a breakpoint stopped the processor).
void end_run();
// While muted, the pin, interrupt and loop-pass listeners hear nothing: a debugger's replay of
// moments they have already been told about.
void mute_listeners(bool muted);

struct Counters {
    uint64_t passes;            // foreground loop passes (tick takes)
    uint64_t timer_interrupts;  // Timer 1A handler runs
    uint64_t adc_interrupts;    // ADC0 sequencer 0 handler runs
    uint64_t conversion_replays;  // conversion runs taken from the converter memo
    uint64_t passes_skipped;      // of the passes, those the fast-forward accounted unrun
    uint64_t conversion_lookups;  // conversion runs looked up in the converter memo
    uint64_t passes_cut;          // passes run only up to an interrupt, their rest accounted unrun
};
Counters counters();

// ---- Cost model and options (extensions) ---------------------------------------------------

// Cycles charged to the clock. Interrupts preempt the foreground at every register access and
// exchange it makes: the cost is charged, due events happen, pending interrupts run, then the
// access is done.
struct Costs {
    uint64_t register_access = 10;   // each hw_read32 / hw_write32, foreground or handler
    uint64_t exchange8 = 10;         // each hw_exchange8
    uint64_t loop_pass = 200;        // each hw_exchange32: the tick take of one loop pass
    uint64_t exception_entry = 12;
    uint64_t exception_exit = 10;
};
void set_costs(const Costs &costs);  // kept across power_on
Costs costs();

// Exact fast-forward over loop passes that repeat unchanged (on by default); see
// docs/simulated-chip.md.
void set_fast_forward(bool on);

// Further exact shortcuts, each on by default and each with the same results off; see
// docs/simulated-chip.md. Kept across power_on.
struct Shortcuts {
    bool converter_memo = true;  // a conversion sequence's results kept on everything it samples
    bool visible_ram_only = true;  // the fast-forward compares only RAM the foreground reaches
};
void set_shortcuts(const Shortcuts &shortcuts);
Shortcuts shortcuts();

// Timer 1A times out at the processor's next access, and its period runs on from there: its
// interrupt, and the conversions it triggers, land where a test chooses. Nothing if stopped.
void time_out_timer_now();

// Levels of all eight pins of a port ('A' to 'F'), bit n = pin n.
uint8_t port_levels(char port);

}  // namespace sim
