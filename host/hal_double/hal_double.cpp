#include "hal_double.h"

#include <array>
#include <cstring>

#include "firmware_runner.h"
#include "hal_io_internal.h"

namespace {

constexpr uint32_t output_count = 12;
constexpr uint32_t input_count = 9;
constexpr uint32_t diag_count = 13;
constexpr uint32_t eeprom_bytes = 2048;

struct Chip {
    std::array<unsigned char, output_count> outputs{};
    std::array<unsigned char, input_count> input_high{};
    std::array<unsigned char, input_count> input_changed{};
    unsigned char input_A1_live = 0;
    std::array<uint32_t, 8> adc_input{};
    std::array<uint32_t, 8> adc_other{};
    uint32_t adc_diag = 0;
    std::array<uint32_t, diag_count> adc_diag_output{};
    bool green_led = false;
    uint32_t green_led_writes = 0;
    std::vector<hal_double::OutputWrite> writes;
    std::vector<uint32_t> charts;
    uint32_t fan_charts = 0;
    uint32_t eeprom_status = 0;
    std::vector<std::string> calls;
    uint64_t passes = 0;
    uint64_t ticks = 0;
};

Chip chip;
// Kept across power-on, like the EEPROM itself.
std::array<uint8_t, eeprom_bytes> eeprom{};
bool eeprom_open_fails = false;

bool eeprom_range_ok(uint32_t address, uint32_t length)
{
    return address <= eeprom_bytes && length <= eeprom_bytes - address;
}

}  // namespace

// ---- The HAL behind hal_io.h ---------------------------------------------------------------

void hal_init(void)
{
    chip.calls.emplace_back("hal_init");
    hal_timers_init();
}

void hal_output_set(out_t channel, unsigned char on)
{
    if (channel >= output_count) {
        return;
    }
    chip.outputs[channel] = on;
    chip.writes.push_back({chip.passes, chip.ticks, channel, on});
}

unsigned char hal_output_get(uint32_t channel)
{
    return (channel < output_count) ? chip.outputs[channel] : 0;
}

void hal_green_led(unsigned char on)
{
    chip.green_led = (on != 0);
    ++chip.green_led_writes;
}

void hal_adc_start(void) { chip.calls.emplace_back("hal_adc_start"); }

void hal_eeprom_init(void)
{
    chip.calls.emplace_back("hal_eeprom_init");
    if (!eeprom_open_fails) {
        chip.eeprom_status = 1;
    }
}

void hal_eeprom_read(uint32_t *data, uint32_t address, uint32_t length)
{
    chip.calls.emplace_back("hal_eeprom_read");
    if ((chip.eeprom_status != 1 && chip.eeprom_status != 2) || !eeprom_range_ok(address, length)) {
        chip.eeprom_status = 6;
        return;
    }
    std::memcpy(data, eeprom.data() + address, length);
    chip.eeprom_status = 2;
}

void hal_eeprom_write(uint32_t *data, uint32_t address, uint32_t length)
{
    chip.calls.emplace_back("hal_eeprom_write");
    if ((chip.eeprom_status != 1 && chip.eeprom_status != 2) || !eeprom_range_ok(address, length)) {
        chip.eeprom_status = 6;
        return;
    }
    std::memcpy(eeprom.data() + address, data, length);
    chip.eeprom_status = 2;
}

unsigned char hal_get_input_changed(din_t channel)
{
    const unsigned char changed = chip.input_changed.at(channel);
    chip.input_changed.at(channel) = 0;
    return changed;
}

unsigned char hal_get_input_high(din_t channel) { return chip.input_high.at(channel); }
unsigned char hal_get_input_A1(void) { return chip.input_A1_live; }
uint32_t hal_get_adc_input(uint32_t channel) { return chip.adc_input.at(channel); }
uint32_t hal_get_adc_other(uint32_t channel) { return chip.adc_other.at(channel); }
uint32_t hal_get_adc_diag(void) { return chip.adc_diag; }
uint32_t hal_get_adc_diag_output(uint32_t channel) { return chip.adc_diag_output.at(channel); }
void hal_chart_start(uint32_t channel) { chip.charts.push_back(channel); }
void hal_fan_chart_start(void) { ++chip.fan_charts; }

// The bottom layer. Its only caller here is hal_timer_update's tick take, so this is where one
// loop pass ends and the next begins.
extern "C" uint32_t hw_exchange32(volatile uint32_t *word, uint32_t value)
{
    firmware_runner::yield_to_host();
    ++chip.passes;
    const uint32_t old = *word;
    *word = value;
    return old;
}

// ---- The test's side -----------------------------------------------------------------------

namespace hal_double {

void power_on()
{
    chip = Chip{};
    firmware_runner::power_on();
    firmware_runner::resume();
}

void run_passes(uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        firmware_runner::resume();
    }
}

void run_ticks(uint64_t count, uint32_t passes_per_tick)
{
    for (uint64_t i = 0; i < count; ++i) {
        add_ticks(1);
        run_passes(passes_per_tick == 0 ? 1 : passes_per_tick);
    }
}

void add_ticks(uint32_t count)
{
    basic_timer_tick = basic_timer_tick + count;
    chip.ticks += count;
}

uint64_t passes() { return chip.passes; }
uint64_t ticks() { return chip.ticks; }

void set_input(din_t channel, bool high)
{
    const unsigned char level = high ? 1 : 0;
    if (chip.input_high.at(channel) != level) {
        chip.input_high.at(channel) = level;
        chip.input_changed.at(channel) = 1;
    }
}

void raise_input_change(din_t channel) { chip.input_changed.at(channel) = 1; }
bool input_change_pending(din_t channel) { return chip.input_changed.at(channel) != 0; }
void set_input_A1_live(bool high) { chip.input_A1_live = high ? 1 : 0; }

void set_adc_input(uint32_t slot, uint32_t counts) { chip.adc_input.at(slot) = counts; }
void set_adc_other(uint32_t slot, uint32_t counts) { chip.adc_other.at(slot) = counts; }
void set_adc_diag(uint32_t counts) { chip.adc_diag = counts; }
void set_adc_diag_output(uint32_t channel, uint32_t counts)
{
    chip.adc_diag_output.at(channel) = counts;
}

unsigned char output(uint32_t channel) { return chip.outputs.at(channel); }
const std::vector<OutputWrite> &output_writes() { return chip.writes; }

std::vector<OutputWrite> writes_of(uint32_t channel)
{
    std::vector<OutputWrite> found;
    for (const OutputWrite &w : chip.writes) {
        if (w.channel == channel) {
            found.push_back(w);
        }
    }
    return found;
}

bool green_led() { return chip.green_led; }
uint32_t green_led_writes() { return chip.green_led_writes; }
const std::vector<uint32_t> &charts_started() { return chip.charts; }
uint32_t fan_charts_started() { return chip.fan_charts; }

void set_eeprom_word(uint32_t address, uint32_t value)
{
    std::memcpy(eeprom.data() + address, &value, sizeof value);
}

uint32_t eeprom_word(uint32_t address)
{
    uint32_t value = 0;
    std::memcpy(&value, eeprom.data() + address, sizeof value);
    return value;
}

void set_eeprom_open_fails(bool fails) { eeprom_open_fails = fails; }
uint32_t eeprom_status() { return chip.eeprom_status; }
const std::vector<std::string> &hal_calls() { return chip.calls; }

}  // namespace hal_double
