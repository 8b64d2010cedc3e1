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
    stop_if_faulted();
}

// A bus fault for an access to a peripheral that does not answer.
__attribute__((noinline, cold)) void unclocked(bool write, uint32_t address, uint32_t value,
                                               unsigned group, unsigned bit)
{
    fault("bus fault: " + access_text(write, address, value) + ": " +
          unclocked_reason(group, bit));
}

// One word access on the bus: the peripheral's gate, then its register. `peek` reads skip
// the gate and have no side effect.
uint32_t bus_read(uint32_t address, bool peek)
{
    const uint32_t offset = address & 0xFFFu;
    unsigned group = 0;
    unsigned bit = 0;
    switch (address & 0xFFFFF000u) {
    case 0x40004000u: group = GATE_GPIO; bit = 0; break;
    case 0x40005000u: group = GATE_GPIO; bit = 1; break;
    case 0x40006000u: group = GATE_GPIO; bit = 2; break;
    case 0x40007000u: group = GATE_GPIO; bit = 3; break;
    case 0x40024000u: group = GATE_GPIO; bit = 4; break;
    case 0x40025000u: group = GATE_GPIO; bit = 5; break;
    case 0x40031000u:
        if (!peek && !peripheral_ready(GATE_TIMER, 1)) {
            unclocked(false, address, 0, GATE_TIMER, 1);
            return 0;
        }
        return timer_read(offset, peek);
    case 0x40038000u:
        if (!peek && !peripheral_ready(GATE_ADC, 0)) {
            unclocked(false, address, 0, GATE_ADC, 0);
            return 0;
        }
        return adc_read(offset, peek);
    case 0x400AF000u:
        if (!peek && !peripheral_ready(GATE_EEPROM, 0)) {
            unclocked(false, address, 0, GATE_EEPROM, 0);
            return 0;
        }
        return eeprom_read(offset, peek);
    case 0x400FE000u: return sysctl_read(offset, peek);
    case 0xE000E000u: return nvic_read(offset, peek);
    default:
        if (!peek) {
            bad_register(address, false, 0);
        }
        return 0;
    }
    if (!peek && !peripheral_ready(group, bit)) {
        unclocked(false, address, 0, group, bit);
        return 0;
    }
    return gpio_read(bit, offset, peek);
}

void bus_write(uint32_t address, uint32_t value)
{
    const uint32_t offset = address & 0xFFFu;
    unsigned bit = 0;
    switch (address & 0xFFFFF000u) {
    case 0x40004000u: bit = 0; break;
    case 0x40005000u: bit = 1; break;
    case 0x40006000u: bit = 2; break;
    case 0x40007000u: bit = 3; break;
    case 0x40024000u: bit = 4; break;
    case 0x40025000u: bit = 5; break;
    case 0x40031000u:
        if (!peripheral_ready(GATE_TIMER, 1)) {
            unclocked(true, address, value, GATE_TIMER, 1);
            return;
        }
        timer_write(offset, value);
        return;
    case 0x40038000u:
        if (!peripheral_ready(GATE_ADC, 0)) {
            unclocked(true, address, value, GATE_ADC, 0);
            return;
        }
        adc_write(offset, value);
        return;
    case 0x400AF000u:
        if (!peripheral_ready(GATE_EEPROM, 0)) {
            unclocked(true, address, value, GATE_EEPROM, 0);
            return;
        }
        eeprom_write(offset, value);
        return;
    case 0x400FE000u: sysctl_write(offset, value); return;
    case 0xE000E000u: nvic_write(offset, value); return;
    default: bad_register(address, true, value); return;
    }
    if (!peripheral_ready(GATE_GPIO, bit)) {
        unclocked(true, address, value, GATE_GPIO, bit);
        return;
    }
    gpio_write(bit, offset, value);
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
    if ((address & 3u) != 0u) {
        return false;
    }
    const uint32_t offset = address & 0xFFFu;
    switch (address & 0xFFFFF000u) {
    case 0x40025000u:
        return peripheral_ready(GATE_GPIO, 5) && gpio_quick_read(5, offset, value);
    case 0x40038000u:
        return peripheral_ready(GATE_ADC, 0) && adc_quick_read(offset, value);
    default: return false;
    }
}

bool quick_write(uint32_t address, uint32_t value)
{
    if ((address & 3u) != 0u) {
        return false;
    }
    unsigned port = 0;
    switch (address & 0xFFFFF000u) {
    case 0x40004000u: port = 0; break;
    case 0x40005000u: port = 1; break;
    case 0x40006000u: port = 2; break;
    case 0x40007000u: port = 3; break;
    case 0x40024000u: port = 4; break;
    case 0x40025000u: port = 5; break;
    default: return false;
    }
    return peripheral_ready(GATE_GPIO, port) &&
           gpio_write_changes_nothing(port, address & 0xFFFu, value);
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
    if ((address & 3u) != 0u || register_name(address).empty()) {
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

}  // namespace sim::bus
