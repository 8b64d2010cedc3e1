// The target's core and chip through OpenOCD, beyond the record: reset, halt and resume, the DWT
// cycle counter that times a run, the EEPROM controller, and samples of the pins and the record
// read in one exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tcl_rpc.h"

namespace probe {

// What one sample read, in one Tcl exchange while the core runs.
struct ChipSample {
    uint32_t cycle_counter = 0;  // DWT_CYCCNT just before the pins and the record were read
    uint32_t cycles_taken = 0;   // DWT_CYCCNT advance over the sample's reads
    // GPIO ports A to F: the DATA register's pins (an output reads as driven); none for a port
    // the firmware has not clocked yet.
    std::array<std::optional<uint8_t>, 6> ports{};
    std::vector<uint8_t> record;  // the record's bytes
};

class CoreControl {
public:
    explicit CoreControl(TclRpc &rpc) : rpc_(rpc) {}

    void halt();
    // A system reset through OpenOCD; `halt` holds the core at its reset vector.
    void reset(bool halt);
    void resume();
    // With the core halted: starts DWT_CYCCNT at 0 (DEMCR.TRCENA, DWT_CTRL.CYCCNTENA).
    void start_cycle_counter();
    bool cycle_counter_counting();

    // Programs EEPROM words (byte address, value) through the EEPROM controller's registers with
    // the core halted: the chip's controller runs on while its core is halted (the emulated
    // board's does not: its whole clock stands). The caller resets the chip afterwards. Throws
    // ProbeError (not_confirmed) when the controller refuses a word or stays busy.
    void write_eeprom(const std::vector<std::pair<uint32_t, uint32_t>> &words);

    // Reads the pins and the record (record_address, record_size bytes, whole words).
    ChipSample sample(uint32_t record_address, uint32_t record_size);

private:
    uint32_t read_word(uint32_t address);
    void write_word(uint32_t address, uint32_t value);
    void wait_eeprom_idle(const char *what);

    TclRpc &rpc_;
    bool sampler_defined_ = false;
};

}  // namespace probe
