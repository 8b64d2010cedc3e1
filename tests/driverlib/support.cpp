#include "support.h"

#include "sim.h"

#include <gtest/gtest.h>

// Every program of these tests links with --wrap for the two register accesses, so that the
// calls the driver library makes pass through here on their way to the simulated chip.
extern "C" uint32_t __real_hw_read32(uint32_t address);
extern "C" void __real_hw_write32(uint32_t address, uint32_t value);

namespace {

bool recording = false;
std::vector<drvtest::Access> recorded;
void (*logged_action)(void) = nullptr;

void run_logged_action(void)
{
    recording = true;
    logged_action();
    recording = false;
}

// Long enough for any action here: the slowest is a PLL lock or an EEPROM program.
constexpr uint64_t action_limit_cycles = 2000 * sim::cycles_per_ms;
constexpr uint64_t action_slice_cycles = 1000;

}  // namespace

extern "C" uint32_t __wrap_hw_read32(uint32_t address)
{
    const uint32_t value = __real_hw_read32(address);
    if (recording) {
        recorded.push_back({false, address, value});
    }
    return value;
}

extern "C" void __wrap_hw_write32(uint32_t address, uint32_t value)
{
    if (recording) {
        recorded.push_back({true, address, value});
    }
    __real_hw_write32(address, value);
}

namespace drvtest {

void power_on()
{
    sim::set_eeprom_fails(false);
    sim::power_on();
    fixture_action = nullptr;
}

void run(void (*action)(void))
{
    const uint32_t done = fixture_actions_done;
    fixture_action = action;
    const uint64_t limit = sim::now() + action_limit_cycles;
    while (fixture_actions_done == done && sim::now() < limit && !sim::faulted()) {
        sim::run_for(action_slice_cycles);
    }
    ASSERT_FALSE(sim::faulted()) << sim::fault_message();
    ASSERT_NE(fixture_actions_done, done) << "action did not finish";
}

std::vector<Access> run_logged(void (*action)(void))
{
    recorded.clear();
    logged_action = action;
    run(run_logged_action);
    return recorded;
}

void run_ms(uint64_t ms)
{
    sim::run_for(ms * sim::cycles_per_ms);
    ASSERT_FALSE(sim::faulted()) << sim::fault_message();
}

uint32_t peek(uint32_t address)
{
    return sim::peek(address);
}

uint32_t field(uint32_t value, unsigned lsb, unsigned width)
{
    return (value >> lsb) & ((1u << width) - 1u);
}

}  // namespace drvtest
