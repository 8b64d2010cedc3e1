// On-chip EEPROM: 32-bit words addressed by byte.
#pragma once

#include <cstdint>

constexpr uint32_t EEPROM_INIT_OK = 0u;
constexpr uint32_t EEPROM_INIT_RETRY = 1u;  // an interrupted write or erase, recovered by a reset
constexpr uint32_t EEPROM_INIT_ERROR = 2u;  // still failing after a reset

// EEPROMProgram's result: 0, or the controller's error bits of the failing word.
constexpr uint32_t EEPROM_RC_NOPERM = 0x10u;
constexpr uint32_t EEPROM_RC_WRBUSY = 0x20u;

extern "C" {
uint32_t EEPROMInit(void);  // EEPROM_INIT_OK on success
void EEPROMRead(uint32_t *data, uint32_t address, uint32_t count);
uint32_t EEPROMProgram(uint32_t *data, uint32_t address, uint32_t count);
}
