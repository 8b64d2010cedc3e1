// The simulated chip as a processor (processor.h) sees it: its data accesses to the peripheral
// and system control space, the time it spends, the interrupts the NVIC presents to it and its
// loop-pass boundaries. The emulated core uses all of it; the host core (host_core.cpp) takes
// its interrupts through it, while its accesses and its pass boundary, on its hot path, reach
// the register models and the fast-forward directly (chip.h, fast_forward.h), under the same
// cost model and fault rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::bus {

// Data access of `size` bytes (1, 2 or 4) made by the instruction at `pc`. Charges the
// register-access cost first; a bus fault stops the run (stop_requested()) with a message
// naming the register and the program counter.
uint32_t read(uint32_t address, unsigned size, uint32_t pc);
void write(uint32_t address, unsigned size, uint32_t value, uint32_t pc);

// CPU cycles spent at the current system clock; takes every event that falls due.
void elapse(uint64_t cpu_cycles);

// The enabled pending interrupt to take first, as an exception number (16 + IRQ), and its
// priority byte; 0 when there is none.
unsigned pending_interrupt(uint8_t &priority);
void interrupt_entered(unsigned exception);
void interrupt_returned(unsigned exception);

// System control registers the core itself acts on.
uint32_t vtor();
uint32_t cpacr();
uint32_t fpccr();

// The run target is reached or the chip faulted: the processor returns from run().
bool stop_requested();

// A stop the processor met on its own (a bus fault of its memory system, a lock-up).
void fault(const std::string &message);

// The loop-pass boundary of the foreground, with the processor's whole state (used RAM and
// registers, in any fixed layout): passes that leave it unchanged are skipped exactly, as on
// the host core. The clock may move forward across the call. True when the pass that ended
// here repeated the one before (and the passes after it were skipped).
bool pass_boundary(const unsigned char *state, std::size_t size);

// Whether a word write of `value` at `address` would leave every register and pin as it is,
// so that only its cost remains. Answered where the model can tell at once (a clocked GPIO
// port's registers); false elsewhere.
bool write_changes_nothing(uint32_t address, unsigned size, uint32_t value);

// The same boundary, where the processor has shown that the pass starting here repeats one it
// saw repeat before, of `period` cycles: that pass read no chip register, made only writes
// that change nothing now (write_changes_nothing), left its state as it found it, and the
// part of the state it works on is as it was then. Whatever else changed on the chip since
// does not matter to it: its passes are skipped up to the run target or the next event that
// readies an interrupt, the events on the way taken at their own cycles. Returns the number
// of passes skipped.
uint64_t pass_boundary_repeating(const unsigned char *state, std::size_t size, uint64_t period);

// Within such a pass, after an interrupt that changed nothing its rest works on: the rest,
// `cycles` long, accounted for without running it, up to the next boundary, when neither the
// run target nor an event that readies an interrupt falls inside it (the events on the way
// taken at their own cycles). False, and the clock as it was, when it cannot be skipped.
bool skip_quiet(uint64_t cycles);

// ---- For an exact memo of an interrupt handler's runs (handler_view.cpp) ----

// Parts of the chip a view holds, as bits.
inline constexpr uint32_t view_gpio_a = 1u << 0;  // GPIO port A; B to F the next five bits
inline constexpr uint32_t view_adc = 1u << 6;
inline constexpr uint32_t view_timer = 1u << 7;
// What every handler meets: the clock gates, the NVIC (its entry, return and preemption), the
// access cost and the board's inputs.
inline constexpr uint32_t view_common = 1u << 8;
inline constexpr unsigned view_part_count = 9;
// The part an access at `address` reads or changes; 0 for one no view holds (the system
// control block, the EEPROM, an absent register), whose handler cannot be memoised.
uint32_t view_parts(uint32_t address);
// The chip's `parts` as they stand now, in bit order, times relative to now, appended to
// `view`. A handler's accesses meet the same answers on two equal views of the parts they
// touch and view_common, as long as nothing but those accesses acts on the chip (quiet_until).
void handler_view(uint32_t parts, std::vector<unsigned char> &view);
// The first cycle at which something other than the processor's accesses could act on the
// chip: a scheduled event, a converter step, the run target; now when the clock is not 40 MHz
// or the chip has faulted.
uint64_t quiet_until();

}  // namespace sim::bus
