// The board around the chip: analogue inputs, the current-sense multiplexer, the air switch,
// and the listeners that watch pins and interrupts.
#include "chip.h"

#include <utility>

namespace sim::detail {

namespace {

std::function<void(const PinChange &)> pin_listener;
std::function<void(unsigned)> interrupt_listener;
std::function<void(uint64_t)> loop_pass_listener;
bool listeners_muted = false;

// PF0-PF4 pattern -> output channel whose current the multiplexer puts on AIN2.
int mux_channel(uint8_t pattern)
{
    // Patterns outside the table, such as 0x06, give -1, which board_ain() answers with the
    // unselected current.
    switch (pattern) {
    case 0x04: return 1;
    case 0x05: return 2;
    case 0x08: return 3;
    case 0x09: return 4;
    case 0x10: return 5;
    case 0x11: return 6;
    case 0x12: return 7;
    case 0x13: return 8;
    default: return -1;
    }
}

// Only upper-case A to F map, to 0 to 5; callers must test for -1 before casting to unsigned.
int port_index(char port) { return port >= 'A' && port <= 'F' ? port - 'A' : -1; }

}  // namespace

uint32_t board_ain(unsigned channel)
{
    switch (channel) {
    case 2: {
        // Port 5 is F. The mask drops PF5-PF7, so levels of 0x29 become 0x09 and select channel 4.
        const int selected = mux_channel(static_cast<uint8_t>(gpio_levels(5) & 0x1Fu));
        return selected < 0 ? board.unselected_current
                            : board.current[static_cast<unsigned>(selected)];
    }
    // Outputs 9, 11 and 12 bypass the multiplexer; set_analog_input() writes these same slots.
    case 4: return board.current[9];
    case 5: return board.current[11];
    case 6: return board.current[12];
    // There is no range check here: the channel must be below 12, the size of board.ain.
    default: return board.ain[channel];
    }
}

void report_pin_change(char port, unsigned pin, bool level)
{
    if (pin_listener && !listeners_muted) {
        pin_listener(PinChange{run.now, port, static_cast<uint8_t>(pin), level});
    }
}

void report_interrupt_done(unsigned vector)
{
    if (interrupt_listener && !listeners_muted) {
        interrupt_listener(vector);
    }
}

void report_loop_pass()
{
    if (loop_pass_listener && !listeners_muted) {
        loop_pass_listener(run.now);
    }
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

// An index past the end wraps around instead of failing.
uint32_t eeprom_word(uint32_t word_index) { return board.eeprom[word_index % eeprom_words]; }

void mute_listeners(bool muted) { listeners_muted = muted; }

void set_eeprom_word(uint32_t word_index, uint32_t value)
{
    board.eeprom[word_index % eeprom_words] = value;
    changed();
}

void erase_eeprom()
{
    for (auto &word : board.eeprom) {
        word = 0xFFFFFFFFu;
    }
    changed();
}

// Changes the board's setting only; the chip latches it at power-on.
void set_eeprom_fault(EepromFault fault) { board.eeprom_fails = fault; }
void set_eeprom_fails(bool fails)
{
    set_eeprom_fault(fails ? EepromFault::worn : EepromFault::none);
}

// Writing a current-sense line by its AIN number sets the current it carries.
void set_analog_input(unsigned ain, uint32_t counts)
{
    // ADC steps are converted lazily, so those already ended must sample the old value before it
    // is overwritten.
    adc_catch_up();
    switch (ain) {
    case 4: board.current[9] = counts; break;
    case 5: board.current[11] = counts; break;
    case 6: board.current[12] = counts; break;
    default:
        if (ain < 12u) {
            board.ain[ain] = counts;
        }
        break;
    }
    changed();
}

void set_air_switch(bool high)
{
    adc_catch_up();
    board.air_switch = high;
    changed();
    // Must follow the assignment, so that port F is evaluated with the new switch position and
    // listeners hear of the change.
    gpio_refresh_levels(5);
}

void set_output_current(unsigned channel, uint32_t counts)
{
    // Channels run from 0 to 12; a higher one is ignored and leaves the ADC and the change count
    // alone.
    if (channel < 13u) {
        adc_catch_up();
        board.current[channel] = counts;
        changed();
    }
}

void set_unselected_current(uint32_t counts)
{
    adc_catch_up();
    board.unselected_current = counts;
    changed();
}

bool pin_level(char port, unsigned pin)
{
    const int p = port_index(port);
    // Rejecting bad input first keeps the port index and the shift in range.
    if (p < 0 || pin >= 8u) {
        return false;
    }
    return ((uint32_t{gpio_levels(static_cast<unsigned>(p))} >> pin) & 1u) != 0u;
}

uint8_t port_levels(char port)
{
    const int p = port_index(port);
    return p >= 0 ? gpio_levels(static_cast<unsigned>(p)) : 0u;
}

void on_pin_change(std::function<void(const PinChange &)> listener)
{
    // Holds one listener: a new one replaces the last, and an empty function stops the reports.
    pin_listener = std::move(listener);
}

void on_interrupt_done(std::function<void(unsigned vector)> listener)
{
    interrupt_listener = std::move(listener);
}

void on_loop_pass(std::function<void(uint64_t cycle)> listener)
{
    loop_pass_listener = std::move(listener);
}

}  // namespace sim
