// What the handler memo (image_core/handler_memo.h) needs of the core: a say before an
// interrupt from thread mode is taken, the handler's SRAM footprint, and the thread-mode
// registers and counters as a replayed handler leaves them.
#include <cstring>

#include "core_impl.h"

namespace emu {

namespace {

// The order of thread_register_count; S0-S31 follow.
constexpr int thread_registers_in_order[] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_LR,      UC_ARM_REG_PC,        UC_ARM_REG_XPSR,
    UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR,
};
constexpr unsigned plain_registers = std::size(thread_registers_in_order);
static_assert(plain_registers + 32u == thread_register_count);
constexpr unsigned xpsr_at = 15;
constexpr unsigned control_at = 16;
constexpr unsigned msp_at = 17;
constexpr unsigned psp_at = 18;

}  // namespace

void CortexM4::Impl::touch_handler(uint64_t offset, unsigned size, bool store)
{
    const auto first = static_cast<uint32_t>(offset >> 2);
    const auto last = static_cast<uint32_t>((offset + size - 1u) >> 2);
    const bool whole = store && size == 4u && (offset & 3u) == 0u;
    for (uint32_t word = first; word <= last && handler_seen.covers(word); ++word) {
        if (handler_seen.first_time(word)) {
            uint32_t before = 0;
            std::memcpy(&before, ram.data() + 4u * word, 4);
            handler_words.push_back({word, before, whole});
        }
    }
}

// A debugger's step, breakpoint or watchpoint and object coverage all see the handler's
// instructions: no replay under any of them.
bool CortexM4::Impl::replayed_from_thread()
{
    return interrupt_hook && active.empty() && !counting_steps && step_hook == 0 &&
           !options.stepping && breakpoints.empty() && watch_hooks.empty() &&
           coverage == nullptr && interrupt_hook(pending_number);
}

void CortexM4::on_interrupt_from_thread(std::function<bool(unsigned exception)> hook)
{
    impl_->interrupt_hook = std::move(hook);
}

void CortexM4::thread_registers(uint32_t *values) const
{
    const Impl &c = *impl_;
    int ids[thread_register_count];
    void *out[thread_register_count];
    for (unsigned i = 0; i < thread_register_count; ++i) {
        ids[i] = i < plain_registers ? thread_registers_in_order[i]
                                     : UC_ARM_REG_S0 + static_cast<int>(i - plain_registers);
        values[i] = 0;
        out[i] = &values[i];
    }
    uc_reg_read_batch(c.uc, ids, out, static_cast<int>(thread_register_count));
    values[xpsr_at] = c.shown_xpsr(values[xpsr_at]);
}

void CortexM4::set_thread_registers(const uint32_t *values, uint64_t which)
{
    Impl &c = *impl_;
    const uint64_t modes = 1ULL << xpsr_at | 1ULL << control_at | 1ULL << msp_at | 1ULL << psp_at;
    if ((which & modes) != 0) {
        const uint32_t xpsr = values[xpsr_at] | xpsr_thumb;
        c.thumb_clear = (values[xpsr_at] & xpsr_thumb) == 0;
        // Thread mode while CONTROL is written, so that SPSEL takes; then both stack pointers.
        c.write(UC_ARM_REG_XPSR, xpsr & ~0x1FFU);
        c.write(UC_ARM_REG_CONTROL, values[control_at]);
        c.write(UC_ARM_REG_MSP, values[msp_at]);
        c.write(UC_ARM_REG_PSP, values[psp_at]);
        c.write(UC_ARM_REG_XPSR, xpsr);
    }
    int ids[thread_register_count];
    void *in[thread_register_count];
    uint32_t pc = 0;
    int count = 0;
    for (unsigned i = 0; i < thread_register_count; ++i) {
        if ((which >> i & 1U) == 0 || (modes >> i & 1U) != 0) {
            continue;
        }
        ids[count] = i < plain_registers ? thread_registers_in_order[i]
                                         : UC_ARM_REG_S0 + static_cast<int>(i - plain_registers);
        if (ids[count] == UC_ARM_REG_PC) {
            pc = values[i] | 1U;
            in[count++] = &pc;
        } else {
            in[count++] = const_cast<uint32_t *>(&values[i]);
        }
    }
    if (count != 0) {
        check(uc_reg_write_batch(c.uc, ids, in, count), "registers");
    }
    if (which != 0) {
        c.rebuild_mode_flags();
    }
    c.clear_exclusive_monitor();  // as the entry and the return each do
    c.current = nullptr;
}

bool CortexM4::track_handler_sram(bool on)
{
    Impl &c = *impl_;
    c.handler_sram_on = on && c.options.sram_callbacks;
    if (c.handler_sram_on) {
        c.handler_seen.start();
    }
    c.handler_words.clear();
    c.handler_seen.next_round();
    return c.handler_sram_on;
}

void CortexM4::take_handler_sram(std::vector<HandlerWord> &words)
{
    Impl &c = *impl_;
    words.swap(c.handler_words);
    c.handler_words.clear();
    c.handler_seen.next_round();
}

const std::vector<HandlerWord> &CortexM4::handler_sram() const
{
    return impl_->handler_words;
}

void CortexM4::set_counters(const Counters &counters)
{
    impl_->counters = counters;
}

}  // namespace emu
