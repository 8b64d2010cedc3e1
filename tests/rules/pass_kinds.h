// The four kinds of loop pass the interrupt sweeps disturb (idle, a state entry, a refresh, the
// refresh that programs the EEPROM), the board each starts from, and the changes a run is
// compared by: shared by the host core's sweep and the emulated core's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "names.h"
#include "sim.h"

namespace pass_kinds {

enum class Kind : uint8_t { idle, state_entry, refresh, eeprom_write };

struct Change {
    char port;
    uint8_t pin;
    bool level;
    bool operator==(const Change &) const = default;
};

// The outputs and the green LED (PA1), whose rising edge is a refresh.
inline bool watched(char port, unsigned pin)
{
    if (port == 'A' && pin == 1) {
        return true;
    }
    for (const machine::OutputInfo &output : machine::outputs()) {
        if (output.port == port && output.pin == pin) {
            return true;
        }
    }
    return false;
}

// The inputs and the EEPROM before power-on: at rest, or (for a state entry) FCV start, E-stop,
// blower stop, selector and PTO high, into blower mode.
inline void set_board(Kind kind)
{
    for (const unsigned ain : {0u, 1u, 3u, 7u, 8u, 9u, 10u, 11u}) {
        sim::set_analog_input(ain, 0);
    }
    if (kind == Kind::state_entry) {
        for (const unsigned ain : {7u, 9u, 11u, 0u, 3u}) {
            sim::set_analog_input(ain, 4095);
        }
    }
    sim::set_eeprom_fault(sim::EepromFault::none);
    sim::set_eeprom_word(0, 1000);
}

inline const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::idle: return "idle";
    case Kind::state_entry: return "state_entry";
    case Kind::refresh: return "refresh";
    case Kind::eeprom_write: return "eeprom_write";
    }
    return "kind";
}

inline const char *name(const testing::TestParamInfo<Kind> &param)
{
    return kind_name(param.param);
}

// By name in CTest's test names too, rather than as the byte GoogleTest would print.
inline void PrintTo(Kind kind, std::ostream *os)
{
    *os << kind_name(kind);
}

inline const auto all = testing::Values(Kind::idle, Kind::state_entry, Kind::refresh,
                                        Kind::eeprom_write);

}  // namespace pass_kinds
