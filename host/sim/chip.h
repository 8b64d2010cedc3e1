// Internal state of the simulated chip, shared by the files of host/sim. Not for the firmware.
#pragma once

#include "sim.h"
#include "tm4c_registers.h"

#include <cstdint>
#include <string>

namespace sim::detail {

constexpr uint64_t never = UINT64_MAX;

// ---- Choices where the chip's behaviour is not pinned down: all of them here ---------------
struct Choices {
    uint64_t peripheral_ready_sysclks = 6;     // RCGC bit set -> PR bit set
    uint64_t pll_lock_cycles = 2'000;          // PWRDN cleared -> PLL locked (50 us)
    uint64_t conversion_cycles = 40;           // one ADC conversion, 1 us, whatever the sysclk
    uint64_t eeprom_startup_cycles = 800;      // WORKING after the clock comes up / reset, 20 us
    uint64_t eeprom_program_cycles = 10'000;   // one word programmed, 250 us
    uint64_t eeprom_block_settle_sysclks = 4;  // EEBLOCK write -> the new block answers
    // GPIO CR: false, the unprotected pins' bits read 1 and ignore writes; true, every bit is
    // writable while the port is unlocked (the unprotected ones reset to 1 all the same).
    bool commit_all_bits_writable = false;
};
// Tests may set a choice before a power-on; it holds until they set it back.
inline Choices choices{};

// ---- Peripheral state (reset to its power-on values by power_on) --------------------------

// The clock-gate groups of the modelled peripherals, as the register map numbers them.
constexpr unsigned GATE_TIMER = tm4c::gate_timer;
constexpr unsigned GATE_GPIO = tm4c::gate_gpio;
constexpr unsigned GATE_ADC = tm4c::gate_adc;
constexpr unsigned GATE_EEPROM = tm4c::gate_eeprom;
constexpr unsigned GATE_GROUPS = tm4c::modelled_gates;

struct SysCtl {
    uint32_t rcc;
    uint32_t rcc2;
    uint32_t gpiohbctl;
    uint32_t imc;
    uint32_t rcgc[GATE_GROUPS];
    uint32_t scgc[GATE_GROUPS];
    uint32_t dcgc[GATE_GROUPS];
    uint32_t sr[GATE_GROUPS];
    uint64_t ready_at[GATE_GROUPS][8];  // cycle from which the peripheral answers; never = off
    uint64_t pll_lock_at;               // never while powered down
    uint64_t pll_flag_cleared_at;       // last MISC write of PLLLMIS
    uint32_t sysclk_hz;
};

struct GpioPort {
    uint8_t data, dir, is, ibe, iev, im, afsel, dr2r, dr4r, dr8r, odr, pur, pdr, slr, den, cr,
        amsel, adcctl, dmactl;
    bool locked;
    uint32_t pctl;
    uint8_t level;  // the levels last reported to the board
};

struct AdcSequencer {
    uint32_t mux, ctl, op, dc;
    uint16_t fifo[8];
    uint8_t head;  // next slot written
    uint8_t tail;  // next slot read
    uint8_t count;
};

struct Adc {
    uint32_t actss, ris, im, ostat, emux, ustat, tssel, sspri, spc, sac, dcisc, ctl;
    AdcSequencer ss[4];
    uint8_t pending;  // sequencers triggered and waiting for the converter
    uint8_t with_end;  // sequencers whose SSCTL has an END step
    int8_t running;   // sequencer being converted, -1 when idle
    uint8_t step;     // step being converted
    uint64_t step_end;
    // Steps are converted lazily: a step whose end has passed is taken when anything could
    // tell, that is before anything it samples changes and before any ADC0 register is read
    // or written. Only steps that reach outside the converter (IE, or a differential sample
    // that stops the run) are scheduled events: the first of them ends at `event_end`.
    uint64_t event_end;
    uint8_t event_sequencer;
    uint8_t event_step;
};

struct Timer {
    uint32_t cfg, tamr, tbmr, ctl, imr, ris, tailr, tamatchr, tapr;
    uint64_t next_timeout;  // never while stopped
    uint64_t period;        // cycles between time-outs
};

constexpr unsigned irq_count = 139;
constexpr unsigned irq_words = 5;

struct Nvic {
    uint32_t enable[irq_words];
    uint32_t pending[irq_words];  // latched: by a line, ISPR or STIR; cleared by entry or ICPR
    uint32_t lines[irq_words];    // level of the peripheral lines
    uint8_t priority[irq_count + 1];
    uint32_t vtor, aircr, scr, ccr, cpacr, fpccr, fpcar;
    uint32_t shpr[3];
    unsigned active;  // exception number being handled, 0 in thread mode
};

struct Eeprom {
    uint32_t block, offset, supp, done_errors;
    uint64_t busy_until;      // WORKING while now < busy_until
    uint64_t block_ready_at;  // the block last written is in effect from this cycle
    EepromFault failing;      // latched from the board at power-on
    bool reset_since_power_on;  // a software reset has recovered an interrupted write
    uint64_t program_started_at;  // of the last word programmed
    uint64_t program_ends_at;     // 0 when none was programmed since the reset
    uint32_t program_index;
    uint32_t program_old;         // the word's value before the program
};

struct Chip {
    SysCtl sysctl;
    GpioPort gpio[6];
    Adc adc;
    Timer timer;
    Nvic nvic;
    Eeprom eeprom;
};

// ---- Simulation state that survives power_on -----------------------------------------------

struct Board {
    uint32_t ain[12];
    uint32_t current[13];
    uint32_t unselected_current;
    bool air_switch;
    EepromFault eeprom_fails;
    uint32_t eeprom[eeprom_words];
    bool eeprom_interrupted;  // a word program was cut by a power-off; the next start-up sees it
};

struct Run {
    uint64_t now;
    uint64_t target;
    uint64_t clock_remainder;  // charges at a slower system clock: fraction of a cycle owed
    // Processor clock cycles up to the last change of the system clock, and when that was.
    uint64_t processor_cycles_before;
    uint64_t system_clock_since;
    uint64_t next_event;       // earliest of the timer time-out and the ADC step end
    // Accesses that end before this cycle need nothing but their charge: no event is due, the
    // run target is not reached, no interrupt waits, the clock is 40 MHz and nothing faulted.
    // 0 while any of that does not hold. Kept by update_horizon().
    uint64_t horizon;
    bool any_irq_ready;        // some enabled interrupt is pending
    bool faulted;
    std::string fault_message;
    Counters counters;
    Costs costs;
    bool fast_forward;
    Shortcuts shortcuts;
    uint64_t state_changes;   // bumped by every change of chip state or pins (fast-forward)
    bool time_read;           // a register whose value follows the clock was read
    bool event_state_read;    // a Timer 1, ADC0 or NVIC register was read (fast-forward)
};

extern Chip chip;
extern Board board;
extern Run run;

// ---- Shared operations ---------------------------------------------------------------------

// Records a bus fault or an unrecoverable stop (the first one counts). Inside the firmware,
// the access on whose way it happened halts the run on its way out.
void fault(const std::string &message);
// An access to an address without a modelled register: "not modelled" when the chip has a
// register there, "absent" when it has none.
void bad_register(uint32_t address, bool write, uint32_t value);
std::string absent_reason(uint32_t address);
std::string hex(uint32_t value);
std::string register_name(uint32_t address);
// Whether the chip has a register at the address: one of a modelled peripheral's table, or any
// word of a peripheral's page that is not modelled. Exactly the addresses register_name names.
bool chip_has_register(uint32_t address);

void reschedule();         // recompute run.next_event after a timer or ADC change
void process_events();     // everything due at or before run.now
void process_next_event(); // the earliest scheduled event, at its own cycle
bool next_event_interrupts();  // whether it would make an enabled interrupt pending
void update_irq_ready();   // after any change of enables, pendings or lines
void update_horizon();     // after any change of what run.horizon depends on
void set_irq_line(unsigned irq, bool level);
inline bool irq_enabled(unsigned irq)
{
    return ((chip.nvic.enable[irq / 32u] >> (irq % 32u)) & 1u) != 0u;
}

inline void changed() { ++run.state_changes; }

// Cycles of the 40 MHz time base for `sysclks` cycles of the current system clock.
uint64_t sysclks_to_cycles(uint64_t sysclks);

void charge_slow_clock(uint64_t cpu_cycles);
// Adds CPU cycles at the current system clock to the 40 MHz time base and takes the events
// that fall due.
inline void charge(uint64_t cpu_cycles)
{
    if (chip.sysctl.sysclk_hz == clock_hz) [[likely]] {
        run.now += cpu_cycles;
    } else {
        charge_slow_clock(cpu_cycles);
    }
    if (run.now >= run.next_event) [[unlikely]] {
        process_events();
    }
}

// ---- The bus as the host core reaches it (host_core.cpp) -----------------------------------

// One word access: the peripheral's gate, then its register. `peek` reads skip the gate and
// have no side effect.
uint32_t bus_read(uint32_t address, bool peek);
void bus_write(uint32_t address, uint32_t value);
// The short path of the most frequent accesses, with exactly the full path's effect; false
// sends the access there.
bool quick_read(uint32_t address, uint32_t &value);
bool quick_write(uint32_t address, uint32_t value);
std::string access_text(bool write, uint32_t address, uint32_t value);
void unaligned(bool write, uint32_t address, uint32_t value);

// Whether the peripheral answers now; a fault message otherwise (empty when it does).
inline bool peripheral_ready(unsigned group, unsigned bit)
{
    return run.now >= chip.sysctl.ready_at[group][bit];
}
std::string unclocked_reason(unsigned group, unsigned bit);

// Per-peripheral register models. `peek` reads have no side effect.
uint32_t sysctl_read(uint32_t offset, bool peek);
void sysctl_write(uint32_t offset, uint32_t value);
void sysctl_reset();
// Before the system clock changes: the processor cycles so far at the old clock.
void settle_processor_cycles();

uint32_t gpio_read(unsigned port, uint32_t offset, bool peek);
// The accesses the firmware makes most, for the entry points' short path: a read of DATA or
// a pad register, and whether a write would leave every register as it was. Both have
// exactly the full path's effect; false sends the access there.
bool gpio_quick_read(unsigned port, uint32_t offset, uint32_t &value);
bool gpio_write_changes_nothing(unsigned port, uint32_t offset, uint32_t value);
void gpio_write(unsigned port, uint32_t offset, uint32_t value);
void gpio_reset(unsigned port);
void gpio_refresh_levels(unsigned port);  // report pin changes after any change
uint8_t gpio_levels(unsigned port);       // what the board sees

uint32_t adc_read(uint32_t offset, bool peek);
bool adc_quick_read(uint32_t offset, uint32_t &value);  // FIFO and FIFO status, nothing due
void adc_write(uint32_t offset, uint32_t value);
void adc_reset();
void adc_trigger(unsigned sequencer_mask);
void adc_timer_trigger(uint64_t at);  // every sequencer on the timer trigger, from cycle `at`
void adc_steps_until(uint64_t at);  // takes every step ending at or before `at`
void adc_forget_memo();             // the kept conversion runs (the memo switched)
// Before anything a step samples changes, and before any ADC0 register access.
inline void adc_catch_up()
{
    if (chip.adc.running >= 0 && chip.adc.step_end <= run.now) {
        adc_steps_until(run.now);
    }
}
void adc_plan();             // finds the next step that is an event (event_end)
bool adc_step_interrupts();  // the step at event_end ends with an enabled interrupt

uint32_t timer_read(uint32_t offset, bool peek);
void timer_write(uint32_t offset, uint32_t value);
void timer_reset();
void timer_timeout(uint64_t at);
bool timer_timeout_interrupts();

uint32_t nvic_read(uint32_t offset, bool peek);
void nvic_write(uint32_t offset, uint32_t value);
void nvic_reset();
unsigned next_interrupt();  // IRQ number of the pending interrupt to take first
void enter_interrupt(unsigned vector);
void leave_interrupt();

uint32_t eeprom_read(uint32_t offset, bool peek);
void eeprom_write(uint32_t offset, uint32_t value);
void eeprom_reset();
void eeprom_power_cut();  // before the reset of a power-on: settles a word program cut short
void eeprom_software_reset();  // SREEPROM set: as a power-on reset, and it recovers the storage
void eeprom_clock_up(uint64_t at);  // the controller starts up when its clock first answers

// Board side.
uint32_t board_ain(unsigned channel);
void report_pin_change(char port, unsigned pin, bool level);
void report_interrupt_done(unsigned vector);
void report_loop_pass();
// A foreground loop pass ended, on either core: counted, and reported to the listener.
void count_loop_pass();

}  // namespace sim::detail
