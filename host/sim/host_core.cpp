// The host core: hw_access.h on the host, the firmware's interrupt dispatch through its own
// vector table, and what the fast-forward compares at its pass boundary.
#include "host_core.h"

#include "chip.h"
#include "fast_forward.h"
#include "firmware_runner.h"
#include "processor_bus.h"
#include "profile_split.h"

#include "driverlib/hw_access.h"

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_CORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_CORE_ASAN 1
#endif
#endif

#if defined(HOST_CORE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// The firmware's vector table and the handlers that must never be entered. Weak, so that a
// program without a vector table still links; an interrupt then stops the run.
extern "C" {
extern void (*const g_pfnVectors[155])(void) __attribute__((weak));
void NmiSR(void) __attribute__((weak));
void FaultISR(void) __attribute__((weak));
void IntDefaultHandler(void) __attribute__((weak));
}

namespace sim {

HostCore host_core;

void HostCore::power_on() { firmware_runner::power_on(); }
void HostCore::run() { firmware_runner::resume(); }
bool HostCore::halted() const { return firmware_runner::halted(); }

namespace detail {
namespace {

// A fault stops the firmware where it stands, as the chip's fault handler would: on the way
// out of the access that met it, where nothing of the chip's is left on the stack.
void stop_if_faulted()
{
    if (run.faulted && firmware_runner::in_firmware()) {
        firmware_runner::halt();
    }
}

}  // namespace
}  // namespace detail

namespace on_host {

using namespace detail;

namespace {

bool firmware_may_run() { return !run.faulted && !firmware_runner::halted(); }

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

// The interrupts the NVIC presents, one at a time (a handler runs to its end before the next
// is taken), each through the firmware's own vector table; the vector table base is not
// followed, as the host has only the one table.
void dispatch_interrupts()
{
    uint8_t priority = 0;
    while (chip.nvic.active == 0 && firmware_may_run()) {
        const unsigned vector = bus::pending_interrupt(priority);
        if (vector == 0) {
            return;
        }
        void (*handler)(void) = &g_pfnVectors != nullptr ? g_pfnVectors[vector] : nullptr;
        const char *trap = nullptr;
        if (vector_is_trap(handler, trap)) {
            fault("unexpected interrupt " + std::to_string(vector) + ": " + trap);
            return;
        }
        profile::handler_entry();
        bus::interrupt_entered(vector);
        bus::elapse(run.costs.exception_entry);
        handler();
        bus::elapse(run.costs.exception_exit);
        bus::interrupt_returned(vector);
        profile::handler_exit();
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

// ---- What the fast-forward compares ---------------------------------------------------------

// What a loop pass can see of the firmware RAM: the interrupt handlers' own variables apart,
// as the foreground neither reads nor writes them.
const unsigned char *ram()
{
    return static_cast<const unsigned char *>(run.shortcuts.visible_ram_only
                                                  ? firmware_runner::firmware_visible_ram_begin()
                                                  : firmware_runner::firmware_ram_begin());
}

std::size_t ram_size()
{
    return run.shortcuts.visible_ram_only ? firmware_runner::firmware_visible_ram_size()
                                          : firmware_runner::firmware_ram_size();
}

// Locals kept in the sanitizer's fake frames are not on the stack: nothing can be proved.
bool stack_is_whole()
{
#if defined(HOST_CORE_ASAN)
    return __asan_get_current_fake_stack() == nullptr;
#else
    return true;
#endif
}

// The foreground's state at its pass boundary: the RAM it can reach and its stack from `frame`
// (the tick take's, below which nothing of it is live) up. `took`: the take found something
// other than what it left (a tick), so the next pass works on it and will hardly leave the
// state as it found it; that state is not kept, and the pass after it is compared.
void fast_forward_at_pass_end(const void *frame, bool took)
{
    const auto *stack_low = static_cast<const unsigned char *>(frame);
    if (stack_low == nullptr || !stack_is_whole()) {
        return;
    }
    const auto *stack_top = static_cast<const unsigned char *>(firmware_runner::firmware_stack_top());
    const StatePart state[] = {{ram(), ram_size()},
                               {stack_low, static_cast<std::size_t>(stack_top - stack_low)}};
    fast_forward_at_boundary(state, 2, !took);
}

}  // namespace

// ---- The firmware's register access ---------------------------------------------------------

// The access after its charge and a fault check.
__attribute__((noinline)) uint32_t read_charged(uint32_t address)
{
    if ((address & 3u) != 0u) [[unlikely]] {
        unaligned(false, address, 0);
        stop_if_faulted();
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
        stop_if_faulted();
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

// The tick take: the foreground's loop-pass boundary.
uint32_t exchange32(volatile uint32_t *word, uint32_t value, const void *frame)
{
    access_point(run.costs.loop_pass);
    stop_if_faulted();
    const uint32_t old = *word;
    *word = value;
    if (chip.nvic.active == 0) {
        profile::pass_end();
        count_loop_pass();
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

}  // namespace on_host

}  // namespace sim

// ---- hw_access.h on the host ----------------------------------------------------------------

extern "C" uint32_t hw_read32(uint32_t address) { return sim::on_host::read32(address); }

extern "C" void hw_write32(uint32_t address, uint32_t value)
{
    sim::on_host::write32(address, value);
}

extern "C" uint8_t hw_exchange8(volatile uint8_t *byte, uint8_t value)
{
    return sim::on_host::exchange8(byte, value);
}

// The tick take. On x86-64 it first pushes every callee-saved register and keeps them there
// until the exchange is done, so that the fast-forward finds the foreground's whole live state
// (its register-held locals included) on the stack from the lowest pushed register up. Written
// by hand: a compiler may pop the registers before a tail call.
#if defined(__x86_64__)
extern "C" uint32_t sim_exchange32_entry(volatile uint32_t *word, uint32_t value,
                                         const void *frame)
{
    return sim::on_host::exchange32(word, value, frame);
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
    return sim::on_host::exchange32(word, value, nullptr);
}
#endif
