// ADC sample sequencers.
#pragma once

#include <cstdint>

constexpr uint32_t ADC_TRIGGER_TIMER = 0x5u;

constexpr uint32_t ADC_CTL_CH0 = 0u;
constexpr uint32_t ADC_CTL_CH1 = 1u;
constexpr uint32_t ADC_CTL_CH2 = 2u;
constexpr uint32_t ADC_CTL_CH3 = 3u;
constexpr uint32_t ADC_CTL_CH4 = 4u;
constexpr uint32_t ADC_CTL_CH5 = 5u;
constexpr uint32_t ADC_CTL_CH6 = 6u;
constexpr uint32_t ADC_CTL_CH7 = 7u;
constexpr uint32_t ADC_CTL_CH8 = 8u;
constexpr uint32_t ADC_CTL_CH9 = 9u;
constexpr uint32_t ADC_CTL_CH10 = 10u;
constexpr uint32_t ADC_CTL_CH11 = 11u;
constexpr uint32_t ADC_CTL_END = 0x20u;  // last step of the sequence
constexpr uint32_t ADC_CTL_IE = 0x40u;   // interrupt after this step

extern "C" {
void ADCHardwareOversampleConfigure(uint32_t base, uint32_t factor);
void ADCSequenceConfigure(uint32_t base, uint32_t sequencer, uint32_t trigger, uint32_t priority);
void ADCSequenceStepConfigure(uint32_t base, uint32_t sequencer, uint32_t step, uint32_t config);
void ADCSequenceEnable(uint32_t base, uint32_t sequencer);
void ADCIntEnable(uint32_t base, uint32_t sequencer);
void ADCIntClear(uint32_t base, uint32_t sequencer);
// Empties the sequencer's FIFO into buffer (one word per result); returns the count read.
int32_t ADCSequenceDataGet(uint32_t base, uint32_t sequencer, uint32_t *buffer);
}
