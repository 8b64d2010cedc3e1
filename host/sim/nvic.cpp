// NVIC and the few system control block registers the firmware may touch. The pending state
// is a latch: a peripheral line sets it on its rising edge and whenever it is asserted while
// its interrupt is not active; entry and ICPR clear it. So a pulse that falls before its
// handler runs is still taken, and a line still asserted at the handler's return pends again.
#include "chip.h"

namespace sim::detail {

namespace {

constexpr uint32_t nvic_base = tm4c::base(tm4c::NVIC);
// ISER4 and its siblings hold IRQ 128-138 only.
constexpr uint32_t word_mask[irq_words] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                           0x000007FFu};

uint32_t pending_word(unsigned w) { return chip.nvic.pending[w]; }

// Asserted lines pend their interrupt again unless it is being handled.
void repend_asserted_lines(unsigned w)
{
    uint32_t asserted = chip.nvic.lines[w];
    const unsigned active = chip.nvic.active;
    if (active >= 16u && (active - 16u) / 32u == w) {
        asserted &= ~(1u << ((active - 16u) % 32u));
    }
    chip.nvic.pending[w] |= asserted;
}

uint32_t active_word(unsigned w)
{
    const unsigned active = chip.nvic.active;
    return active >= 16u && (active - 16u) / 32u == w ? 1u << ((active - 16u) % 32u) : 0u;
}

}  // namespace

void nvic_reset()
{
    using namespace tm4c::nvic;
    chip.nvic = Nvic{};
    chip.nvic.vtor = reset(VTOR);
    chip.nvic.aircr = reset(AIRCR) & 0x700u;  // PRIGROUP: the rest reads as the key
    chip.nvic.scr = reset(SCR);
    chip.nvic.ccr = reset(CCR);
    chip.nvic.cpacr = reset(CPACR);
    chip.nvic.fpccr = reset(FPCCR);
    chip.nvic.fpcar = reset(FPCAR);
}

void update_irq_ready()
{
    uint32_t ready = 0;
    for (unsigned w = 0; w < irq_words; ++w) {
        ready |= chip.nvic.enable[w] & pending_word(w);
    }
    run.any_irq_ready = ready != 0u;
    update_horizon();
}

void set_irq_line(unsigned irq, bool level)
{
    uint32_t &word = chip.nvic.lines[irq / 32u];
    const uint32_t bit = 1u << (irq % 32u);
    if (((word & bit) != 0u) != level) {
        word = level ? word | bit : word & ~bit;
        if (level) {
            chip.nvic.pending[irq / 32u] |= bit;  // a rising edge pends, even while active
        }
        changed();
        update_irq_ready();
    }
}

// Among the pending enabled interrupts: the most urgent priority, then the lowest number.
unsigned next_interrupt()
{
    unsigned best = irq_count;
    unsigned best_priority = 256;
    for (unsigned w = 0; w < irq_words; ++w) {
        uint32_t ready = chip.nvic.enable[w] & pending_word(w);
        while (ready != 0u) {
            const auto bit = static_cast<unsigned>(__builtin_ctz(ready));
            ready &= ready - 1u;
            const unsigned irq = w * 32u + bit;
            if (chip.nvic.priority[irq] < best_priority) {
                best = irq;
                best_priority = chip.nvic.priority[irq];
            }
        }
    }
    return best;
}

void enter_interrupt(unsigned vector)
{
    const unsigned irq = vector - 16u;
    chip.nvic.pending[irq / 32u] &= ~(1u << (irq % 32u));
    chip.nvic.active = vector;
    changed();
    update_irq_ready();
}

void leave_interrupt()
{
    const unsigned irq = chip.nvic.active - 16u;
    chip.nvic.active = 0;
    if (irq < irq_count) {
        repend_asserted_lines(irq / 32u);
        changed();
    }
    update_irq_ready();
}

uint32_t nvic_read(uint32_t offset, bool peek)
{
    using namespace tm4c::nvic;
    if (!peek) {
        run.event_state_read = true;
    }
    const Nvic &n = chip.nvic;
    if (offset >= ISER && offset < BANKS_END && offset % BANK_SIZE < BANK_WORDS_BYTES) {
        const unsigned w = offset % BANK_SIZE / 4u;
        if (w >= irq_words) {
            return 0;  // beyond IRQ 138: read as zero
        }
        switch (offset - offset % BANK_SIZE) {
        case ISER: case ICER: return n.enable[w];
        case ISPR: case ICPR: return pending_word(w);
        case IABR: return active_word(w);
        default: break;
        }
    }
    if (offset >= IPR && offset < IPR + irq_count) {
        const unsigned irq = offset - IPR;
        uint32_t word = 0;
        for (unsigned i = 0; i < 4 && irq + i < irq_count; ++i) {
            word |= uint32_t{n.priority[irq + i]} << (8u * i);
        }
        return word;
    }
    switch (offset) {
    case ICTR: return reset(ICTR);
    case ICSR: return n.active;
    case VTOR: return n.vtor;
    case AIRCR: return reset(AIRCR) | (n.aircr & 0x700u);
    case SCR: return n.scr;
    case CCR: return n.ccr;
    case SHPR1: return n.shpr[0];
    case SHPR2: return n.shpr[1];
    case SHPR3: return n.shpr[2];
    case CPACR: return n.cpacr;
    case FPCCR: return n.fpccr;
    case FPCAR: return n.fpcar;
    default:
        if (!peek) {
            bad_register(nvic_base + offset, false, 0);
        }
        return 0;
    }
}

void nvic_write(uint32_t offset, uint32_t value)
{
    using namespace tm4c::nvic;
    Nvic &n = chip.nvic;
    changed();
    if (offset >= ISER && offset < BANKS_END && offset % BANK_SIZE < BANK_WORDS_BYTES) {
        const unsigned w = offset % BANK_SIZE / 4u;
        if (w >= irq_words) {
            return;
        }
        const uint32_t v = value & word_mask[w];
        switch (offset - offset % BANK_SIZE) {
        case ISER: n.enable[w] |= v; break;
        case ICER: n.enable[w] &= ~v; break;
        case ISPR: n.pending[w] |= v; break;
        case ICPR:
            n.pending[w] &= ~v;
            repend_asserted_lines(w);
            break;
        default: return;  // IABR is read-only
        }
        update_irq_ready();
        return;
    }
    if (offset >= IPR && offset < IPR + irq_count) {
        const unsigned irq = offset - IPR;
        for (unsigned i = 0; i < 4 && irq + i < irq_count; ++i) {
            n.priority[irq + i] = static_cast<uint8_t>((value >> (8u * i)) & 0xE0u);
        }
        return;
    }
    switch (offset) {
    case VTOR: n.vtor = value & 0xFFFFFC00u; return;
    case AIRCR:
        if ((value >> 16) != AIRCR_VECTKEY) {
            return;  // without the key the write is ignored
        }
        if (value & AIRCR_SYSRESETREQ) {
            fault("NVIC: AIRCR SYSRESETREQ (system reset request) is not modelled by the "
                  "simulator");
            return;
        }
        n.aircr = value & 0x700u;
        return;
    case SCR: n.scr = value & 0x16u; return;
    case CCR: n.ccr = value; return;
    case SHPR1: n.shpr[0] = value & 0x00E0E0E0u; return;
    case SHPR2: n.shpr[1] = value & 0xE0000000u; return;
    case SHPR3: n.shpr[2] = value & 0xE0E000E0u; return;
    case CPACR: n.cpacr = value & 0x00F00000u; return;
    case STIR:
        if ((value & 0x1FFu) < irq_count) {
            n.pending[(value & 0x1FFu) / 32u] |= 1u << ((value & 0x1FFu) % 32u);
            update_irq_ready();
        }
        return;
    case FPCCR: n.fpccr = value; return;
    case FPCAR: n.fpcar = value & ~7u; return;
    default: bad_register(nvic_base + offset, true, value); return;
    }
}

}  // namespace sim::detail
