// The simulated chip's core: the clock, the bus, events, run control and the bus that the
// processor in use (host_core.h, or another through processor_bus.h) reaches the chip by.
#include "chip.h"
#include "fast_forward.h"
#include "host_core.h"
#include "processor.h"
#include "processor_bus.h"

#include <cstdio>

namespace sim::detail {

Chip chip;
Board board;
Run run;

namespace {

Processor *chosen_processor = &host_core;
Processor *processor_in_use = &host_core;  // since the last power-on
bool processor_running = false;            // inside run_until's call of its run()

void reset_chip()
{
    settle_processor_cycles();  // at the clock in force until this reset
    chip = Chip{};
    sysctl_reset();
    for (unsigned port = 0; port < 6; ++port) {
        gpio_reset(port);
    }
    adc_reset();
    timer_reset();
    nvic_reset();
    eeprom_reset();
    reschedule();
    update_irq_ready();
}

struct StaticStart {
    StaticStart()
    {
        run.costs = Costs{};
        run.shortcuts = Shortcuts{};
        run.fast_forward = true;
        for (auto &word : board.eeprom) {
            word = 0xFFFFFFFFu;
        }
        reset_chip();
        for (unsigned port = 0; port < 6; ++port) {
            chip.gpio[port].level = gpio_levels(port);
        }
    }
} static_start;

}  // namespace

std::string access_text(bool write, uint32_t address, uint32_t value)
{
    std::string name = register_name(address);
    std::string where = name.empty() ? hex(address) : name + " (" + hex(address) + ")";
    return write ? "write of " + hex(value) + " to " + where : "read of " + where;
}

__attribute__((noinline, cold)) void unaligned(bool write, uint32_t address, uint32_t value)
{
    fault("bus fault: unaligned " + access_text(write, address, value));
}

// A bus fault for an access to a peripheral that does not answer.
__attribute__((noinline, cold)) void unclocked(bool write, uint32_t address, uint32_t value,
                                               unsigned group, unsigned bit)
{
    fault("bus fault: " + access_text(write, address, value) + ": " +
          unclocked_reason(group, bit));
}

// The modelled GPIO ports' pages: port n is gated by bit n of the GPIO group (kept as constants
// on the paths that reach a port by number).
constexpr bool gpio_gates_are_port_numbers()
{
    for (unsigned port = 0; port < 6; ++port) {
        const tm4c::Peripheral &p = tm4c::peripherals[tm4c::gpio_port(port)];
        if (p.gate != GATE_GPIO || p.gate_bit != port) {
            return false;
        }
    }
    return true;
}
static_assert(gpio_gates_are_port_numbers());

constexpr uint32_t page_of(uint32_t address) { return address & ~(tm4c::page_size - 1u); }
constexpr uint32_t offset_in_page(uint32_t address) { return address & (tm4c::page_size - 1u); }

// Whether the modelled peripheral `id` answers now; a bus fault for the access otherwise.
template <tm4c::Id id>
inline bool answers(bool write, uint32_t address, uint32_t value)
{
    constexpr unsigned group = tm4c::peripherals[id].gate;
    constexpr unsigned bit = tm4c::peripherals[id].gate_bit;
    if (peripheral_ready(group, bit)) {
        return true;
    }
    unclocked(write, address, value, group, bit);
    return false;
}

// One word access on the bus: the peripheral's gate, then its register. `peek` reads skip
// the gate and have no side effect.
uint32_t bus_read(uint32_t address, bool peek)
{
    using namespace tm4c;
    const uint32_t offset = offset_in_page(address);
    unsigned group = 0;
    unsigned port = 0;
    switch (page_of(address)) {
    case base(GPIO_A): group = GATE_GPIO; port = 0; break;
    case base(GPIO_B): group = GATE_GPIO; port = 1; break;
    case base(GPIO_C): group = GATE_GPIO; port = 2; break;
    case base(GPIO_D): group = GATE_GPIO; port = 3; break;
    case base(GPIO_E): group = GATE_GPIO; port = 4; break;
    case base(GPIO_F): group = GATE_GPIO; port = 5; break;
    case base(TIMER1):
        if (!peek && !answers<TIMER1>(false, address, 0)) {
            return 0;
        }
        return timer_read(offset, peek);
    case base(ADC0):
        if (!peek && !answers<ADC0>(false, address, 0)) {
            return 0;
        }
        return adc_read(offset, peek);
    case base(EEPROM):
        if (!peek && !answers<EEPROM>(false, address, 0)) {
            return 0;
        }
        return eeprom_read(offset, peek);
    case base(SYSCTL): return sysctl_read(offset, peek);
    case base(NVIC): return nvic_read(offset, peek);
    default:
        if (!peek) {
            bad_register(address, false, 0);
        }
        return 0;
    }
    if (!peek && !peripheral_ready(group, port)) {
        unclocked(false, address, 0, group, port);
        return 0;
    }
    return gpio_read(port, offset, peek);
}

void bus_write(uint32_t address, uint32_t value)
{
    using namespace tm4c;
    const uint32_t offset = offset_in_page(address);
    unsigned port = 0;
    switch (page_of(address)) {
    case base(GPIO_A): port = 0; break;
    case base(GPIO_B): port = 1; break;
    case base(GPIO_C): port = 2; break;
    case base(GPIO_D): port = 3; break;
    case base(GPIO_E): port = 4; break;
    case base(GPIO_F): port = 5; break;
    case base(TIMER1):
        if (answers<TIMER1>(true, address, value)) {
            timer_write(offset, value);
        }
        return;
    case base(ADC0):
        if (answers<ADC0>(true, address, value)) {
            adc_write(offset, value);
        }
        return;
    case base(EEPROM):
        if (answers<EEPROM>(true, address, value)) {
            eeprom_write(offset, value);
        }
        return;
    case base(SYSCTL): sysctl_write(offset, value); return;
    case base(NVIC): nvic_write(offset, value); return;
    default: bad_register(address, true, value); return;
    }
    if (!peripheral_ready(GATE_GPIO, port)) {
        unclocked(true, address, value, GATE_GPIO, port);
        return;
    }
    gpio_write(port, offset, value);
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void fault(const std::string &message)
{
    if (!run.faulted) {
        run.faulted = true;
        run.fault_message = message;
        changed();
        update_horizon();
    }
}

__attribute__((noinline, cold)) void bad_register(uint32_t address, bool write, uint32_t value)
{
    const std::string name = register_name(address);
    if (!name.empty()) {
        fault("bus fault: " + access_text(write, address, value) +
              ": register not modelled by the simulator");
    } else {
        fault("bus fault: " + access_text(write, address, value) + ": " + absent_reason(address));
    }
}

uint64_t sysclks_to_cycles(uint64_t sysclks)
{
    const uint64_t hz = chip.sysctl.sysclk_hz;
    return hz == clock_hz ? sysclks : (sysclks * clock_hz + hz - 1) / hz;
}

void reschedule()
{
    adc_plan();
    const uint64_t adc_end = chip.adc.event_end;
    run.next_event = adc_end < chip.timer.next_timeout ? adc_end : chip.timer.next_timeout;
    update_horizon();
}

void update_horizon()
{
    const bool plain = chip.sysctl.sysclk_hz == clock_hz && !run.faulted &&
                       !(run.any_irq_ready && chip.nvic.active == 0);
    const uint64_t limit = run.next_event < run.target ? run.next_event : run.target;
    run.horizon = plain ? limit : 0;
}

void process_next_event()
{
    const uint64_t adc_end = chip.adc.event_end;
    if (adc_end <= chip.timer.next_timeout) {
        adc_steps_until(adc_end);
    } else {
        timer_timeout(chip.timer.next_timeout);
    }
    changed();
    reschedule();
}

bool next_event_interrupts()
{
    const uint64_t adc_end = chip.adc.event_end;
    return adc_end <= chip.timer.next_timeout ? adc_step_interrupts() : timer_timeout_interrupts();
}

void process_events()
{
    while (run.next_event <= run.now) {
        process_next_event();
    }
}

void count_loop_pass()
{
    ++run.counters.passes;
    report_loop_pass();
}

__attribute__((noinline)) void charge_slow_clock(uint64_t cpu_cycles)
{
    const uint64_t scaled = cpu_cycles * clock_hz + run.clock_remainder;
    run.now += scaled / chip.sysctl.sysclk_hz;
    run.clock_remainder = scaled % chip.sysctl.sysclk_hz;
}

// The short path of the most frequent accesses, taken only below the horizon (so after a
// charge and nothing else): a clocked GPIO port's DATA or pad register, the converter's FIFOs,
// and writes that change nothing. It has no calls, so the entry points need no frame for it.
bool quick_read(uint32_t address, uint32_t &value)
{
    using namespace tm4c;
    if ((address & 3u) != 0u) {
        return false;
    }
    const uint32_t offset = offset_in_page(address);
    switch (page_of(address)) {
    case base(GPIO_F):
        return peripheral_ready(GATE_GPIO, 5) && gpio_quick_read(5, offset, value);
    case base(ADC0):
        return peripheral_ready(GATE_ADC, 0) && adc_quick_read(offset, value);
    default: return false;
    }
}

bool quick_write(uint32_t address, uint32_t value)
{
    using namespace tm4c;
    if ((address & 3u) != 0u) {
        return false;
    }
    unsigned port = 0;
    switch (page_of(address)) {
    case base(GPIO_A): port = 0; break;
    case base(GPIO_B): port = 1; break;
    case base(GPIO_C): port = 2; break;
    case base(GPIO_D): port = 3; break;
    case base(GPIO_E): port = 4; break;
    case base(GPIO_F): port = 5; break;
    default: return false;
    }
    return peripheral_ready(GATE_GPIO, port) &&
           gpio_write_changes_nothing(port, offset_in_page(address), value);
}

}  // namespace sim::detail

// ---- Public interface ------------------------------------------------------------------------

namespace sim {

using namespace detail;

namespace {
uint64_t power_on_count = 0;
}  // namespace

uint64_t power_ons() { return power_on_count; }

void power_on()
{
    ++power_on_count;
    adc_catch_up();
    eeprom_power_cut();
    const uint8_t old_levels[6] = {chip.gpio[0].level, chip.gpio[1].level, chip.gpio[2].level,
                                   chip.gpio[3].level, chip.gpio[4].level, chip.gpio[5].level};
    reset_chip();
    run.faulted = false;
    run.fault_message.clear();
    run.clock_remainder = 0;
    run.counters = Counters{};
    chip.eeprom.failing = board.eeprom_fails;
    for (unsigned port = 0; port < 6; ++port) {
        chip.gpio[port].level = old_levels[port];
        gpio_refresh_levels(port);
    }
    changed();
    update_horizon();
    fast_forward_forget();
    processor_in_use = chosen_processor;
    processor_in_use->power_on();
}

void run_until(uint64_t cycle)
{
    if (processor_running) {
        return;  // called from inside the run (a listener): the run in progress goes on
    }
    run.target = cycle;
    update_horizon();
    struct Running {
        Running() { processor_running = true; }
        ~Running() { processor_running = false; }
    } running;
    while (run.now < run.target && !run.faulted && !processor_in_use->halted()) {
        processor_in_use->run();
    }
}

void use_processor(Processor *processor)
{
    chosen_processor = processor != nullptr ? processor : &host_core;
    if (processor == nullptr) {
        processor_in_use = &host_core;  // the other may be gone: nothing may reach it any more
    }
}

bool firmware_halted() { return processor_in_use->halted(); }

std::string firmware_halt_reason() { return processor_in_use->halt_reason(); }

void run_for(uint64_t cycles) { run_until(run.now + cycles); }

uint64_t now() { return run.now; }

uint64_t processor_cycles()
{
    return run.processor_cycles_before +
           (run.now - run.system_clock_since) * chip.sysctl.sysclk_hz / clock_hz;
}
bool faulted() { return run.faulted; }
std::string fault_message() { return run.fault_message; }
Counters counters() { return run.counters; }

uint32_t peek(uint32_t address)
{
    adc_catch_up();
    return bus_read(address & ~3u, true);
}

bool debug_read(uint32_t address, uint32_t &value)
{
    if ((address & 3u) != 0u || !chip_has_register(address)) {
        return false;
    }
    value = peek(address);
    return true;
}

bool debug_write(uint32_t address, uint32_t value)
{
    if ((address & 3u) != 0u || run.faulted) {
        return false;
    }
    bus_write(address, value);
    if (!run.faulted) {
        return true;
    }
    run.faulted = false;
    run.fault_message.clear();
    update_horizon();
    return false;
}

void run_unbounded(const std::function<void()> &work)
{
    const uint64_t target = run.target;
    run.target = UINT64_MAX;
    update_horizon();
    work();
    run.target = target;
    update_horizon();
}

void end_run()
{
    run.target = run.now;
    update_horizon();
}

void set_costs(const Costs &costs)
{
    run.costs = costs;
    changed();
}
Costs costs() { return run.costs; }
void set_fast_forward(bool on)
{
    run.fast_forward = on;
    fast_forward_forget();
}

void set_shortcuts(const Shortcuts &shortcuts)
{
    run.shortcuts = shortcuts;
    fast_forward_forget();
    adc_forget_memo();
}
Shortcuts shortcuts() { return run.shortcuts; }

}  // namespace sim

// ---- The bus of a processor other than the host core -----------------------------------------

namespace sim::bus {

using namespace sim::detail;

namespace {

std::string pc_text(uint32_t pc) { return " at pc " + hex(pc); }

// Whether the access may reach a register, after its charge: nothing faulted yet, and an
// aligned word (peripheral registers are words; a narrower access is refused rather than
// guessed at).
bool may_access(bool write, uint32_t address, unsigned size, uint32_t value, uint32_t pc)
{
    charge(run.costs.register_access);
    if (run.faulted) {
        return false;
    }
    if (size != 4u) {
        fault("bus fault: " + std::to_string(size * 8u) + "-bit " +
              access_text(write, address, value) + ": only word accesses are modelled" +
              pc_text(pc));
        return false;
    }
    if ((address & 3u) != 0u) {
        fault("bus fault: unaligned " + access_text(write, address, value) + pc_text(pc));
        return false;
    }
    return true;
}

// A fault the register model raised names the access's program counter too.
void name_pc_of_fault(uint32_t pc)
{
    if (run.faulted) {
        run.fault_message += pc_text(pc);
    }
}

}  // namespace

uint32_t read(uint32_t address, unsigned size, uint32_t pc)
{
    if (!may_access(false, address, size, 0, pc)) {
        return 0;
    }
    const uint32_t value = bus_read(address, false);
    name_pc_of_fault(pc);
    return value;
}

void write(uint32_t address, unsigned size, uint32_t value, uint32_t pc)
{
    if (may_access(true, address, size, value, pc)) {
        bus_write(address, value);
        name_pc_of_fault(pc);
    }
}

void elapse(uint64_t cpu_cycles) { charge(cpu_cycles); }

unsigned pending_interrupt(uint8_t &priority)
{
    if (!run.any_irq_ready) {
        return 0;
    }
    const unsigned irq = next_interrupt();
    priority = chip.nvic.priority[irq];
    return irq + 16u;
}

void interrupt_entered(unsigned exception) { enter_interrupt(exception); }

void interrupt_returned(unsigned exception)
{
    leave_interrupt();
    if (exception == 37u) {
        ++run.counters.timer_interrupts;
    } else if (exception == 30u) {
        ++run.counters.adc_interrupts;
    }
    report_interrupt_done(exception);
}

uint32_t vtor() { return chip.nvic.vtor; }
uint32_t cpacr() { return chip.nvic.cpacr; }
uint32_t fpccr() { return chip.nvic.fpccr; }

bool stop_requested() { return run.now >= run.target || run.faulted; }

void fault(const std::string &message) { sim::detail::fault(message); }

bool pass_boundary(const unsigned char *state, std::size_t size)
{
    count_loop_pass();
    const StatePart whole{state, size};
    return run.fast_forward && fast_forward_at_boundary(&whole, 1, true);
}

bool write_changes_nothing(uint32_t address, unsigned size, uint32_t value)
{
    return size == 4u && quick_write(address, value);
}

uint64_t pass_boundary_repeating(const unsigned char *state, std::size_t size, uint64_t period)
{
    count_loop_pass();
    const StatePart whole{state, size};
    return run.fast_forward ? fast_forward_repeating(&whole, 1, period) : 0;
}

bool skip_quiet(uint64_t cycles) { return run.fast_forward && fast_forward_quiet(cycles); }

}  // namespace sim::bus
