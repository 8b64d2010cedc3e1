// The bus behind the memory access port: what an AHB-AP transfer reaches.
#pragma once

#include <cstdint>

namespace debug {

class Bus {
public:
    virtual ~Bus() = default;
    // size 1, 2 or 4, address aligned to it; false: the transfer faults.
    virtual bool read(std::uint32_t address, unsigned size, std::uint32_t &value) = 0;
    virtual bool write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
};

}  // namespace debug
