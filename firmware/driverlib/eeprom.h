// On-chip EEPROM: 32-bit words addressed by byte.
#pragma once

#include <cstdint>

constexpr uint32_t EEPROM_INIT_OK = 0u;

extern "C" {
uint32_t EEPROMInit(void);  // EEPROM_INIT_OK on success
void EEPROMRead(uint32_t *data, uint32_t address, uint32_t count);
uint32_t EEPROMProgram(uint32_t *data, uint32_t address, uint32_t count);
}
