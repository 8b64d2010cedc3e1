// Settings storage in the on-chip EEPROM.
//
// g_ui32EEStatus is the only report: the transfers return nothing, and a failed open simply
// leaves every later transfer refused.
#include "driverlib/eeprom.h"
#include "driverlib/sysctl.h"
#include "hal_io.h"
#include "hal_io_internal.h"

namespace {

enum ee_status_t : uint8_t {
    EE_STATUS_NOT_OPEN = 0,
    EE_STATUS_OPEN = 1,
    EE_STATUS_IDLE = 2,
    EE_STATUS_READING = 3,
    EE_STATUS_PROGRAMMING = 4,
    EE_STATUS_REFUSED = 6,
};

bool eeprom_usable(void)
{
    return g_ui32EEStatus == EE_STATUS_OPEN || g_ui32EEStatus == EE_STATUS_IDLE;
}

}  // namespace

uint32_t g_ui32EEStatus;

void hal_eeprom_init(void)
{
    SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0);
    if (EEPROMInit() == EEPROM_INIT_OK) {
        g_ui32EEStatus = EE_STATUS_OPEN;
    }
}

void hal_eeprom_read(uint32_t *data, uint32_t address, uint32_t length)
{
    if (!eeprom_usable()) {
        g_ui32EEStatus = EE_STATUS_REFUSED;
        return;
    }
    g_ui32EEStatus = EE_STATUS_READING;
    EEPROMRead(data, address, length);
    g_ui32EEStatus = EE_STATUS_IDLE;
}

void hal_eeprom_write(uint32_t *data, uint32_t address, uint32_t length)
{
    if (!eeprom_usable()) {
        g_ui32EEStatus = EE_STATUS_REFUSED;
        return;
    }
    g_ui32EEStatus = EE_STATUS_PROGRAMMING;
    // A failed programming is not detected: the status goes back to idle all the same.
    (void)EEPROMProgram(data, address, length);
    g_ui32EEStatus = EE_STATUS_IDLE;
}
