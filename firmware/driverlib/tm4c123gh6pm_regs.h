// TM4C123GH6PM register offsets and bit fields used by the driver-library operations.
// Base addresses and the few registers the HAL touches directly live in hw_memmap.h.
#pragma once

#include <cstdint>

#include "hw_memmap.h"

// ---- System control (offsets from SYSCTL_BASE) ---------------------------------------------

constexpr uint32_t SYSCTL_O_RIS = 0x050u;
constexpr uint32_t SYSCTL_O_MISC = 0x058u;
constexpr uint32_t SYSCTL_O_RCC = 0x060u;
constexpr uint32_t SYSCTL_O_RCC2 = 0x070u;
constexpr uint32_t SYSCTL_O_PLLSTAT = 0x168u;

// Per-peripheral register groups: bit n = instance n. A peripheral identifier's middle byte is
// its offset inside each group.
constexpr uint32_t SYSCTL_O_SR_GROUP = 0x500u;
constexpr uint32_t SYSCTL_O_RCGC_GROUP = 0x600u;
constexpr uint32_t SYSCTL_O_PR_GROUP = 0xA00u;
constexpr uint32_t SYSCTL_O_PREEPROM = 0xA58u;

constexpr uint32_t SYSCTL_RIS_PLLLRIS = 1u << 6;
constexpr uint32_t SYSCTL_MISC_PLLLMIS = 1u << 6;  // write 1: clear the PLL lock flag
constexpr uint32_t SYSCTL_PLLSTAT_LOCK = 1u << 0;

constexpr uint32_t SYSCTL_RCC_MOSCDIS = 1u << 0;
constexpr uint32_t SYSCTL_RCC_OSCSRC_M = 0x3u << 4;
constexpr uint32_t SYSCTL_RCC_XTAL_M = 0x1Fu << 6;
constexpr uint32_t SYSCTL_RCC_BYPASS = 1u << 11;
constexpr uint32_t SYSCTL_RCC_PWRDN = 1u << 13;
constexpr uint32_t SYSCTL_RCC_USESYSDIV = 1u << 22;
constexpr uint32_t SYSCTL_RCC_SYSDIV_M = 0xFu << 23;

constexpr uint32_t SYSCTL_RCC2_OSCSRC2_M = 0x7u << 4;
constexpr uint32_t SYSCTL_RCC2_BYPASS2 = 1u << 11;
constexpr uint32_t SYSCTL_RCC2_PWRDN2 = 1u << 13;
constexpr uint32_t SYSCTL_RCC2_SYSDIV2LSB = 1u << 22;
constexpr uint32_t SYSCTL_RCC2_SYSDIV2_M = 0x3Fu << 23;
constexpr uint32_t SYSCTL_RCC2_DIV400 = 1u << 30;
constexpr uint32_t SYSCTL_RCC2_USERCC2 = 1u << 31;

// ---- GPIO (offsets from a port base) -------------------------------------------------------

constexpr uint32_t GPIO_O_DATA = 0x000u;  // + (pin mask << 2)
constexpr uint32_t GPIO_O_DIR = 0x400u;
constexpr uint32_t GPIO_O_AFSEL = 0x420u;
constexpr uint32_t GPIO_O_DR2R = 0x500u;
constexpr uint32_t GPIO_O_ODR = 0x50Cu;
constexpr uint32_t GPIO_O_PUR = 0x510u;
constexpr uint32_t GPIO_O_PDR = 0x514u;
constexpr uint32_t GPIO_O_DEN = 0x51Cu;
constexpr uint32_t GPIO_O_AMSEL = 0x528u;
constexpr uint32_t GPIO_PINS_M = 0xFFu;

// ---- ADC (offsets from an ADC base) --------------------------------------------------------

constexpr uint32_t ADC_O_ACTSS = 0x000u;
constexpr uint32_t ADC_O_RIS = 0x004u;
constexpr uint32_t ADC_O_IM = 0x008u;
constexpr uint32_t ADC_O_ISC = 0x00Cu;
constexpr uint32_t ADC_O_EMUX = 0x014u;
constexpr uint32_t ADC_O_SSPRI = 0x020u;
constexpr uint32_t ADC_O_PSSI = 0x028u;
constexpr uint32_t ADC_O_SAC = 0x030u;

// Sequencer n's block starts at 0x040 + 0x20 * n.
constexpr uint32_t ADC_O_SS0_BLOCK = 0x040u;
constexpr uint32_t ADC_SS_BLOCK_STRIDE = 0x020u;
constexpr uint32_t ADC_SS_O_MUX = 0x000u;
constexpr uint32_t ADC_SS_O_CTL = 0x004u;
constexpr uint32_t ADC_SS_O_FIFO = 0x008u;
constexpr uint32_t ADC_SS_O_FSTAT = 0x00Cu;

constexpr uint32_t ADC_SEQUENCER_COUNT = 4u;
constexpr uint32_t ADC_SAC_AVG_M = 0x7u;
constexpr uint32_t ADC_SAC_AVG_MAX = 6u;  // 64x; 7 is invalid
constexpr uint32_t ADC_EMUX_FIELD_M = 0xFu;
constexpr uint32_t ADC_SSPRI_FIELD_M = 0x3u;
constexpr uint32_t ADC_SSMUX_FIELD_M = 0xFu;
constexpr uint32_t ADC_SSCTL_FIELD_M = 0xFu;
constexpr uint32_t ADC_SSCTL_D = 1u << 0;
constexpr uint32_t ADC_SSCTL_END = 1u << 1;
constexpr uint32_t ADC_SSCTL_IE = 1u << 2;
constexpr uint32_t ADC_SSCTL_TS = 1u << 3;
constexpr uint32_t ADC_SSFIFO_DATA_M = 0xFFFu;
constexpr uint32_t ADC_SSFSTAT_EMPTY = 1u << 8;
constexpr uint32_t ADC_SSFSTAT_FULL = 1u << 12;

// ---- General-purpose timers (offsets from a timer base; TIMER_O_CTL is in hw_memmap.h) -----

constexpr uint32_t TIMER_O_CFG = 0x000u;
constexpr uint32_t TIMER_O_TAMR = 0x004u;
constexpr uint32_t TIMER_O_IMR = 0x018u;
constexpr uint32_t TIMER_O_RIS = 0x01Cu;
constexpr uint32_t TIMER_O_MIS = 0x020u;
constexpr uint32_t TIMER_O_ICR = 0x024u;
constexpr uint32_t TIMER_O_TAILR = 0x028u;
constexpr uint32_t TIMER_O_TAR = 0x048u;

constexpr uint32_t TIMER_CFG_M = 0x7u;
constexpr uint32_t TIMER_CFG_32_BIT = 0x0u;
constexpr uint32_t TIMER_TAMR_MODE_M = 0x3u;
constexpr uint32_t TIMER_TAMR_PERIODIC = 0x2u;
constexpr uint32_t TIMER_TAMR_TACDIR = 1u << 4;
constexpr uint32_t TIMER_CTL_TBEN = 1u << 8;
constexpr uint32_t TIMER_CTL_TAOTE = 1u << 5;
constexpr uint32_t TIMER_CTL_TBOTE = 1u << 13;
constexpr uint32_t TIMER_IMR_TATOIM = 1u << 0;
constexpr uint32_t TIMER_RIS_TATORIS = 1u << 0;

// ---- NVIC ----------------------------------------------------------------------------------

constexpr uint32_t NVIC_O_ISER0 = 0x100u;
constexpr uint32_t NVIC_O_ICER0 = 0x180u;
constexpr uint32_t NVIC_O_ISPR0 = 0x200u;
constexpr uint32_t NVIC_FIRST_IRQ_VECTOR = 16u;  // vector number of IRQ 0
constexpr uint32_t NVIC_IRQ_COUNT = 139u;

// ---- EEPROM controller (offsets from EEPROM_BASE) ------------------------------------------

constexpr uint32_t EEPROM_O_EESIZE = 0x000u;
constexpr uint32_t EEPROM_O_EEBLOCK = 0x004u;
constexpr uint32_t EEPROM_O_EEOFFSET = 0x008u;
constexpr uint32_t EEPROM_O_EERDWR = 0x010u;
constexpr uint32_t EEPROM_O_EERDWRINC = 0x014u;
constexpr uint32_t EEPROM_O_EEDONE = 0x018u;
constexpr uint32_t EEPROM_O_EESUPP = 0x01Cu;

constexpr uint32_t EEPROM_EEDONE_WORKING = 1u << 0;
constexpr uint32_t EEPROM_EEDONE_WKERASE = 1u << 2;
constexpr uint32_t EEPROM_EEDONE_WKCOPY = 1u << 3;
constexpr uint32_t EEPROM_EEDONE_NOPERM = 1u << 4;
constexpr uint32_t EEPROM_EEDONE_WRBUSY = 1u << 5;
constexpr uint32_t EEPROM_EESUPP_ERETRY = 1u << 2;
constexpr uint32_t EEPROM_EESUPP_PRETRY = 1u << 3;

constexpr uint32_t EEPROM_BLOCK_COUNT = 32u;
constexpr uint32_t EEPROM_WORDS_PER_BLOCK = 16u;
