// A minimal firmware for the runner's tests: it never returns from main(), keeps its state in
// zero-initialised RAM and yields to the host once per loop pass.
#include <cstdint>

namespace firmware_runner {
void yield_to_host();
}

uint32_t fixture_passes;
uint32_t fixture_starts;
static uint8_t fixture_scratch[300];

uint8_t fixture_scratch_byte(uint32_t i) { return fixture_scratch[i]; }

int main(void)
{
    ++fixture_starts;
    for (;;) {
        fixture_scratch[fixture_passes % sizeof fixture_scratch] = 0xA5;
        ++fixture_passes;
        firmware_runner::yield_to_host();
    }
}
