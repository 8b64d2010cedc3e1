#include "firmware_runner.h"

#include <ucontext.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define FLUIDISER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLUIDISER_ASAN 1
#endif
#endif

#if defined(FLUIDISER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

int firmware_main();  // the firmware's main(), renamed by the host build

// Bounds of the firmware RAM block, placed by host_ram.ld around every .bss of the firmware
// libraries.
extern "C" char __fw_ram_start[];
extern "C" char __fw_ram_end[];
extern "C" char __fw_isr_ram_end[];

namespace firmware_runner {
namespace {

constexpr std::size_t stack_size = 1u << 20;
alignas(64) char firmware_stack[stack_size];

ucontext_t host_context;
ucontext_t firmware_context;
bool started = false;
bool inside = false;
bool is_halted = false;

#if defined(FLUIDISER_ASAN)
void *fake_stack = nullptr;
const void *host_stack_bottom = nullptr;
std::size_t host_stack_size = 0;
#endif

// Writes through the block byte by byte: ASan keeps redzones between the firmware's globals,
// and the block must be cleared redzones and all, without ASan's checks.
#if defined(FLUIDISER_ASAN)
__attribute__((no_sanitize_address))
#endif
void clear_firmware_ram()
{
    for (volatile char *p = __fw_ram_start; p < __fw_ram_end; ++p) {
        *p = 0;
    }
}

void enter_firmware()
{
#if defined(FLUIDISER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &host_stack_bottom, &host_stack_size);
#endif
    firmware_main();
    // main() is never meant to return; treat it as the processor's final endless loop.
    halt();
}

void switch_to_firmware()
{
    inside = true;
#if defined(FLUIDISER_ASAN)
    __sanitizer_start_switch_fiber(&fake_stack, firmware_stack, stack_size);
#endif
    swapcontext(&host_context, &firmware_context);
#if defined(FLUIDISER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    inside = false;
}

void switch_to_host()
{
#if defined(FLUIDISER_ASAN)
    void *own_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&own_fake_stack, host_stack_bottom, host_stack_size);
#endif
    swapcontext(&firmware_context, &host_context);
#if defined(FLUIDISER_ASAN)
    __sanitizer_finish_switch_fiber(own_fake_stack, &host_stack_bottom, &host_stack_size);
#endif
}

}  // namespace

void power_on()
{
    if (inside) {
        std::fprintf(stderr, "firmware_runner: power_on() called from inside the firmware\n");
        std::abort();
    }
    clear_firmware_ram();
#if defined(FLUIDISER_ASAN)
    // Frames abandoned by the previous run may leave poisoned redzones on the stack.
    __asan_unpoison_memory_region(firmware_stack, stack_size);
#endif
    getcontext(&firmware_context);
    firmware_context.uc_stack.ss_sp = firmware_stack;
    firmware_context.uc_stack.ss_size = stack_size;
    firmware_context.uc_link = nullptr;
    makecontext(&firmware_context, enter_firmware, 0);
    started = true;
    is_halted = false;
}

void resume()
{
    if (!started) {
        power_on();
    }
    if (is_halted || inside) {
        return;
    }
    switch_to_firmware();
}

void yield_to_host()
{
    if (!inside) {
        return;
    }
    switch_to_host();
}

void halt()
{
    is_halted = true;
    for (;;) {
        switch_to_host();
    }
}

bool in_firmware() { return inside; }
bool halted() { return is_halted; }

void *firmware_ram_begin() { return __fw_ram_start; }
std::size_t firmware_ram_size()
{
    return static_cast<std::size_t>(__fw_ram_end - __fw_ram_start);
}

void *firmware_visible_ram_begin() { return __fw_isr_ram_end; }
std::size_t firmware_visible_ram_size()
{
    return static_cast<std::size_t>(__fw_ram_end - __fw_isr_ram_end);
}

const void *firmware_stack_top() { return firmware_stack + stack_size; }

}  // namespace firmware_runner
