// The simulated chip's core: the clock, the bus, the register-access entry points the firmware
// calls, interrupt dispatch and run control.
#include "chip.h"
#include "fast_forward.h"
#include "firmware_runner.h"
#include "processor.h"
#include "processor_bus.h"
#include "profile_split.h"

#include "driverlib/hw_access.h"

#include <cstdio>

// The firmware's vector table and the handlers that must never be entered. Weak, so that a
// program without a vector table still links; an interrupt then stops the run.
extern "C" {
extern void (*const g_pfnVectors[155])(void) __attribute__((weak));
void NmiSR(void) __attribute__((weak));
void FaultISR(void) __attribute__((weak));
void IntDefaultHandler(void) __attribute__((weak));
}

namespace sim::detail {

Chip chip;
Board board;
Run run;

namespace {

Processor *chosen_processor = nullptr;  // nullptr: the host core
Processor *outside_processor = nullptr;  // the one in use since the last power-on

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

__attribute__((noinline)) void charge_slow_clock(uint64_t cpu_cycles)
{
    const uint64_t scaled = cpu_cycles * clock_hz + run.clock_remainder;
    run.now += scaled / chip.sysctl.sysclk_hz;
    run.clock_remainder = scaled % chip.sysctl.sysclk_hz;
}

// Adds CPU cycles at the current system clock to the 40 MHz time base.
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

bool firmware_may_run() { return !run.faulted && !firmware_runner::halted(); }

// A fault stops the firmware where it stands, as the chip's fault handler would. Called on
// the way out of each access, where nothing of ours is left on the stack to clean up.
inline void stop_if_faulted()
{
    if (run.faulted && firmware_runner::in_firmware()) {
        firmware_runner::halt();
    }
}

// The common part of every access the firmware makes: charge, due events, the yield to the
// host once the run target is reached, then pending interrupts (the foreground only).
__attribute__((noinline)) void access_point_slow(uint64_t cost)
{
    charge(cost);
    if (run.now >= run.target && firmware_runner::in_firmware()) [[unlikely]] {
        firmware_runner::yield_to_host();
        changed();  // the host may have done anything meanwhile
    }
    if (run.any_irq_ready && chip.nvic.active == 0) [[unlikely]] {
        dispatch_interrupts();
        stop_if_faulted();
    }
}

// Below the horizon the charge is all there is to do.
inline void access_point(uint64_t cost)
{
    const uint64_t end = run.now + cost;
    if (end < run.horizon) [[likely]] {
        run.now = end;
        return;
    }
    access_point_slow(cost);
}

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

bool vector_is_trap(void (*handler)(void), const char *&name)
{
    if (handler == nullptr) {
        name = "empty vector-table entry";
        return true;
    }
    if (&IntDefaultHandler != nullptr && handler == &IntDefaultHandler) {
        name = "IntDefaultHandler";
        return true;
    }
    if (&NmiSR != nullptr && handler == &NmiSR) {
        name = "NmiSR";
        return true;
    }
    if (&FaultISR != nullptr && handler == &FaultISR) {
        name = "FaultISR";
        return true;
    }
    return false;
}

}  // namespace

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

void dispatch_interrupts()
{
    while (run.any_irq_ready && chip.nvic.active == 0 && firmware_may_run()) {
        const unsigned vector = next_interrupt() + 16u;
        void (*handler)(void) = &g_pfnVectors != nullptr ? g_pfnVectors[vector] : nullptr;
        const char *trap = nullptr;
        if (vector_is_trap(handler, trap)) {
            fault("unexpected interrupt " + std::to_string(vector) + ": " + trap);
            return;
        }
        profile::handler_entry();
        enter_interrupt(vector);
        charge(run.costs.exception_entry);
        handler();
        charge(run.costs.exception_exit);
        leave_interrupt();
        if (vector == 37u) {
            ++run.counters.timer_interrupts;
        } else if (vector == 30u) {
            ++run.counters.adc_interrupts;
        }
        report_interrupt_done(vector);
        profile::handler_exit();
    }
}

// ---- The firmware's register access ---------------------------------------------------------

// The short path of the most frequent accesses, taken only below the horizon (so after a
// charge and nothing else): a clocked GPIO port's DATA or pad register, the converter's FIFOs,
// and writes that change nothing. It has no calls, so the entry points need no frame for it.
inline bool quick_read(uint32_t address, uint32_t &value)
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

inline bool quick_write(uint32_t address, uint32_t value)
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

// The access after its charge and a fault check.
__attribute__((noinline)) uint32_t read_charged(uint32_t address)
{
    if ((address & 3u) != 0u) [[unlikely]] {
        unaligned(false, address, 0);
        return 0;
    }
    const uint32_t value = bus_read(address, false);
    stop_if_faulted();
    return value;
}

__attribute__((noinline)) void write_charged(uint32_t address, uint32_t value)
{
    if ((address & 3u) != 0u) [[unlikely]] {
        unaligned(true, address, value);
        return;
    }
    bus_write(address, value);
    stop_if_faulted();
}

__attribute__((noinline)) uint32_t read_slow(uint32_t address)
{
    access_point_slow(run.costs.register_access);
    if (run.faulted) [[unlikely]] {
        stop_if_faulted();
        return 0;
    }
    return read_charged(address);
}

__attribute__((noinline)) void write_slow(uint32_t address, uint32_t value)
{
    access_point_slow(run.costs.register_access);
    if (run.faulted) [[unlikely]] {
        stop_if_faulted();
        return;
    }
    write_charged(address, value);
}

// Below the horizon an access is charged and nothing else comes first (no fault either).
__attribute__((flatten)) uint32_t read32(uint32_t address)
{
    const uint64_t end = run.now + run.costs.register_access;
    if (end < run.horizon) [[likely]] {
        run.now = end;
        uint32_t value = 0;
        if (quick_read(address, value)) {
            return value;
        }
        return read_charged(address);
    }
    return read_slow(address);
}

__attribute__((flatten)) void write32(uint32_t address, uint32_t value)
{
    const uint64_t end = run.now + run.costs.register_access;
    if (end < run.horizon) [[likely]] {
        run.now = end;
        if (quick_write(address, value)) {
            return;
        }
        write_charged(address, value);
        return;
    }
    write_slow(address, value);
}

uint8_t exchange8(volatile uint8_t *byte, uint8_t value)
{
    access_point(run.costs.exchange8);
    stop_if_faulted();
    const uint8_t old = *byte;
    *byte = value;
    return old;
}

uint32_t exchange32(volatile uint32_t *word, uint32_t value, const void *frame)
{
    access_point(run.costs.loop_pass);
    stop_if_faulted();
    const uint32_t old = *word;
    *word = value;
    if (chip.nvic.active == 0) {
        profile::pass_end();
        ++run.counters.passes;
        report_loop_pass();
        if (run.fast_forward && firmware_runner::in_firmware()) {
            profile::fast_forward_entry();
            fast_forward_at_pass_end(frame, old != value);
            profile::fast_forward_exit();
            stop_if_faulted();
        }
        profile::next_pass_start(old != value);
    }
    return old;
}

}  // namespace sim::detail

// ---- hw_access.h on the host ----------------------------------------------------------------

extern "C" uint32_t hw_read32(uint32_t address) { return sim::detail::read32(address); }

extern "C" void hw_write32(uint32_t address, uint32_t value)
{
    sim::detail::write32(address, value);
}

extern "C" uint8_t hw_exchange8(volatile uint8_t *byte, uint8_t value)
{
    return sim::detail::exchange8(byte, value);
}

// The tick take. On x86-64 it first pushes every callee-saved register and keeps them there
// until the exchange is done, so that the fast-forward finds the foreground's whole live state
// (its register-held locals included) on the stack from the lowest pushed register up. Written
// by hand: a compiler may pop the registers before a tail call.
#if defined(__x86_64__)
extern "C" uint32_t sim_exchange32_entry(volatile uint32_t *word, uint32_t value,
                                         const void *frame)
{
    return sim::detail::exchange32(word, value, frame);
}

extern "C" __attribute__((naked)) uint32_t hw_exchange32(volatile uint32_t *, uint32_t)
{
    __asm__ volatile(
        "push %rbx\n\t"
        "push %rbp\n\t"
        "push %r12\n\t"
        "push %r13\n\t"
        "push %r14\n\t"
        "push %r15\n\t"
        "mov %rsp, %rdx\n\t"
        "sub $8, %rsp\n\t"  // 16-byte alignment for the call
        "call sim_exchange32_entry\n\t"
        "add $8, %rsp\n\t"
        "pop %r15\n\t"
        "pop %r14\n\t"
        "pop %r13\n\t"
        "pop %r12\n\t"
        "pop %rbp\n\t"
        "pop %rbx\n\t"
        "ret\n\t");
}
#else
// Elsewhere the live registers cannot be seen: no frame, so no fast-forward.
extern "C" uint32_t hw_exchange32(volatile uint32_t *word, uint32_t value)
{
    return sim::detail::exchange32(word, value, nullptr);
}
#endif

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
    outside_processor = chosen_processor;
    if (outside_processor != nullptr) {
        outside_processor->power_on();
    } else {
        firmware_runner::power_on();
    }
}

void run_until(uint64_t cycle)
{
    if (firmware_runner::in_firmware()) {
        return;
    }
    run.target = cycle;
    update_horizon();
    if (outside_processor != nullptr) {
        while (run.now < run.target && !run.faulted && !outside_processor->halted()) {
            outside_processor->run();
        }
        return;
    }
    while (run.now < run.target && firmware_may_run()) {
        firmware_runner::resume();
    }
}

void use_processor(Processor *processor)
{
    chosen_processor = processor;
    if (processor == nullptr) {
        outside_processor = nullptr;  // it may be gone: nothing may reach it any more
    }
}

bool firmware_halted()
{
    return outside_processor != nullptr ? outside_processor->halted() : firmware_runner::halted();
}

std::string firmware_halt_reason()
{
    return outside_processor != nullptr ? outside_processor->halt_reason() : std::string{};
}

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
    ++run.counters.passes;
    report_loop_pass();
    return run.fast_forward && fast_forward_at_boundary(state, size);
}

bool write_changes_nothing(uint32_t address, unsigned size, uint32_t value)
{
    return size == 4u && quick_write(address, value);
}

uint64_t pass_boundary_repeating(const unsigned char *state, std::size_t size, uint64_t period)
{
    ++run.counters.passes;
    report_loop_pass();
    return run.fast_forward ? fast_forward_repeating(state, size, period) : 0;
}

}  // namespace sim::bus
