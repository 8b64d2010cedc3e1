// ADC sample sequencers: trigger, priority, steps, interrupts and the result FIFOs.
#include "adc.h"

#include "hw_access.h"
#include "tm4c123gh6pm_regs.h"

namespace {

// Steps (and FIFO entries) per sequencer.
constexpr uint32_t sequencer_depth[ADC_SEQUENCER_COUNT] = {8u, 4u, 4u, 1u};

// Step flags sit one nibble above the channel, in SSCTL's bit order (D, END, IE, TS).
constexpr uint32_t STEP_CHANNEL_M = 0xFu;
constexpr uint32_t STEP_FLAGS_SHIFT = 4u;

bool sequencer_valid(uint32_t sequencer)
{
    return sequencer < ADC_SEQUENCER_COUNT;
}

uint32_t sequencer_register(uint32_t base, uint32_t sequencer, uint32_t offset)
{
    return base + ADC_O_SS0_BLOCK + ADC_SS_BLOCK_STRIDE * sequencer + offset;
}

uint32_t sequencer_bit(uint32_t sequencer)
{
    return 1u << sequencer;
}

// Replaces one field of a register, keeping the others.
void write_field(uint32_t address, uint32_t shift, uint32_t mask, uint32_t value)
{
    const uint32_t old = hw_read32(address);
    hw_write32(address, (old & ~(mask << shift)) | ((value & mask) << shift));
}

}  // namespace

// factor is the number of conversions averaged per result: a power of two up to 64; other
// values round down to one, 0 and 1 mean no averaging.
void ADCHardwareOversampleConfigure(uint32_t base, uint32_t factor)
{
    uint32_t avg = 0u;
    while (avg < ADC_SAC_AVG_MAX && (2u << avg) <= factor) {
        ++avg;
    }
    hw_write32(base + ADC_O_SAC, avg & ADC_SAC_AVG_M);
}

// The sequencer is disabled first: its set-up may change only while it cannot be triggered.
// It stays disabled until ADCSequenceEnable.
void ADCSequenceConfigure(uint32_t base, uint32_t sequencer, uint32_t trigger, uint32_t priority)
{
    if (!sequencer_valid(sequencer)) {
        return;
    }
    hw_write32(base + ADC_O_ACTSS, hw_read32(base + ADC_O_ACTSS) & ~sequencer_bit(sequencer));
    write_field(base + ADC_O_EMUX, 4u * sequencer, ADC_EMUX_FIELD_M, trigger);
    write_field(base + ADC_O_SSPRI, 4u * sequencer, ADC_SSPRI_FIELD_M, priority);
}

void ADCSequenceStepConfigure(uint32_t base, uint32_t sequencer, uint32_t step, uint32_t config)
{
    if (!sequencer_valid(sequencer) || step >= sequencer_depth[sequencer]) {
        return;
    }
    write_field(sequencer_register(base, sequencer, ADC_SS_O_MUX), 4u * step, ADC_SSMUX_FIELD_M,
                config & STEP_CHANNEL_M);
    write_field(sequencer_register(base, sequencer, ADC_SS_O_CTL), 4u * step, ADC_SSCTL_FIELD_M,
                config >> STEP_FLAGS_SHIFT);
}

void ADCSequenceEnable(uint32_t base, uint32_t sequencer)
{
    if (!sequencer_valid(sequencer)) {
        return;
    }
    hw_write32(base + ADC_O_ACTSS, hw_read32(base + ADC_O_ACTSS) | sequencer_bit(sequencer));
}

void ADCIntEnable(uint32_t base, uint32_t sequencer)
{
    if (!sequencer_valid(sequencer)) {
        return;
    }
    hw_write32(base + ADC_O_IM, hw_read32(base + ADC_O_IM) | sequencer_bit(sequencer));
}

// Write-1-to-clear: a plain store touches no other sequencer's flag.
void ADCIntClear(uint32_t base, uint32_t sequencer)
{
    if (!sequencer_valid(sequencer)) {
        return;
    }
    hw_write32(base + ADC_O_ISC, sequencer_bit(sequencer));
}

// Pops results until the FIFO reports empty, never more than it can hold, so a FIFO that
// refills while it is read cannot overrun buffer.
int32_t ADCSequenceDataGet(uint32_t base, uint32_t sequencer, uint32_t *buffer)
{
    if (!sequencer_valid(sequencer)) {
        return 0;
    }
    const uint32_t status = sequencer_register(base, sequencer, ADC_SS_O_FSTAT);
    const uint32_t fifo = sequencer_register(base, sequencer, ADC_SS_O_FIFO);
    uint32_t count = 0u;
    while (count < sequencer_depth[sequencer] && (hw_read32(status) & ADC_SSFSTAT_EMPTY) == 0u) {
        buffer[count] = hw_read32(fifo) & ADC_SSFIFO_DATA_M;
        ++count;
    }
    return static_cast<int32_t>(count);
}
