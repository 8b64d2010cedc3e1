// A stand-in firmware for the simulated chip's tests. Its loop takes a tick word once per pass
// (as the real loop does) and runs whatever body the test installs; its vector table sends the
// ADC0 and Timer 1A entries to handlers that call the test's hook.
#include "driverlib/hw_access.h"
#include "fixture_firmware.h"

#include <cstdint>

volatile uint32_t fixture_tick;
volatile uint8_t fixture_flag;
uint32_t fixture_ram[16];

namespace {

// The loop has a side effect: an empty endless loop would be undefined, and the compiler could
// give the handlers no body at all, hence the address of the next function.
[[noreturn]] void stop(void)
{
    for (;;) {
        __asm__ volatile("");
    }
}

}  // namespace

extern "C" {

void NmiSR(void) { stop(); }
void FaultISR(void) { stop(); }
void IntDefaultHandler(void) { stop(); }
void ResetISR(void) { stop(); }

}  // extern "C"

namespace {

template <unsigned Vector>
void handler(void)
{
    if (fixture_irq_hook != nullptr) {
        fixture_irq_hook(Vector);
    }
}

constexpr unsigned count = 155;

struct Table {
    void (*entries[count])(void);
};

constexpr Table make_table()
{
    Table t{};
    t.entries[2] = NmiSR;
    t.entries[3] = FaultISR;
    for (unsigned i = 4; i < count; ++i) {
        t.entries[i] = IntDefaultHandler;
    }
    t.entries[1] = ResetISR;
    t.entries[30] = handler<30>;
    t.entries[31] = handler<31>;
    t.entries[32] = handler<32>;
    t.entries[33] = handler<33>;
    t.entries[37] = handler<37>;
    t.entries[50] = nullptr;  // a reserved entry
    return t;
}

constexpr Table table = make_table();

}  // namespace

extern "C" void (*const g_pfnVectors[count])(void);
extern "C" void (*const g_pfnVectors[count])(void) = {
#define E(i) table.entries[i]
#define E10(i) \
    E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7), E(i + 8), E(i + 9)
    E10(0), E10(10), E10(20), E10(30), E10(40), E10(50), E10(60), E10(70), E10(80), E10(90),
    E10(100), E10(110), E10(120), E10(130), E10(140), E(150), E(151), E(152), E(153), E(154)
#undef E10
#undef E
};

int main(void)
{
    if (fixture_loop != nullptr) {
        fixture_loop();
    }
    for (;;) {
        if (fixture_body != nullptr) {
            fixture_body();
        }
        (void)hw_exchange32(&fixture_tick, 0u);
    }
}
