// Timer 1 (16/32-bit GPTM): timer A as a full-width periodic or one-shot down-counter, its
// time-out interrupt and its ADC trigger.
#include "chip.h"
#include "fast_forward.h"

namespace sim::detail {

namespace {

constexpr uint32_t timer_base = tm4c::base(tm4c::TIMER1);
using tm4c::timer::CTL_TAEN;
using tm4c::timer::CTL_TAOTE;
using tm4c::timer::TAMR_MODE;
using tm4c::timer::TATO;
constexpr unsigned timer1a_irq = 21;  // Timer 1A

// Widened before adding 1, so a TAILR of 0xFFFFFFFF does not wrap to 0. At 40 MHz, a TAILR of
// 39999 gives 40000 cycles, or 1 ms.
uint64_t period_cycles() { return sysclks_to_cycles(uint64_t{chip.timer.tailr} + 1u); }

// The line follows flag and mask together, so this must run after either changes.
void update_line() { set_irq_line(timer1a_irq, (chip.timer.ris & chip.timer.imr & TATO) != 0u); }

// The counter loads TAILR and counts down one per system clock; TAILR+1 clocks later it
// times out (the cycle spent on the reload included).
void load_counter()
{
    chip.timer.period = period_cycles();
    chip.timer.next_timeout = run.now + chip.timer.period;
    reschedule();
}

void start()
{
    const Timer &t = chip.timer;
    const uint32_t mode = t.tamr & TAMR_MODE;
    if (t.cfg != 0u || (mode != 1u && mode != 2u) || (t.tamr & tm4c::timer::TAMR_TACDIR) != 0u) {
        fault("Timer 1: timer A enabled in a mode the simulator does not model (CFG " +
              hex(t.cfg) + ", TAMR " + hex(t.tamr) +
              "; modelled: CFG 0, one-shot or periodic, counting down)");
        return;
    }
    load_counter();
}

// Cycles left until the next time-out, as the counter shows them.
uint32_t counter_value()
{
    const Timer &t = chip.timer;
    if (t.next_timeout == never) {
        return t.tailr;
    }
    run.time_read = true;
    const uint64_t left = t.next_timeout - run.now;  // 1 .. period
    const uint64_t hz = chip.sysctl.sysclk_hz;
    // Cycles are scaled to system clocks: at 16 MHz, 5 cycles left are 2 clocks and read as 1. A
    // single cycle rounds down to 0 clocks, and the test below keeps that from wrapping.
    const uint64_t sysclks = hz == clock_hz ? left : left * hz / clock_hz;
    return sysclks == 0u ? 0u : static_cast<uint32_t>(sysclks - 1u);
}

}  // namespace

void timer_reset()
{
    using namespace tm4c::timer;
    chip.timer = Timer{};
    chip.timer.cfg = reset(CFG);
    chip.timer.tamr = reset(TAMR);
    chip.timer.tbmr = reset(TBMR);
    chip.timer.ctl = reset(CTL);
    chip.timer.imr = reset(IMR);
    chip.timer.tailr = reset(TAILR);
    chip.timer.tamatchr = reset(TAMATCHR);
    chip.timer.tapr = reset(TAPR);
    chip.timer.next_timeout = never;
}

void timer_timeout(uint64_t at)
{
    Timer &t = chip.timer;
    t.ris |= TATO;
    update_line();
    if (t.ctl & CTL_TAOTE) {
        adc_timer_trigger(at);
    }
    if ((t.tamr & TAMR_MODE) == 1u) {  // one-shot: stops and clears TAEN
        t.ctl &= ~CTL_TAEN;
        t.next_timeout = never;
    } else {
        t.period = period_cycles();
        t.next_timeout = at + t.period;
    }
}

bool timer_timeout_interrupts()
{
    // Tells whether a time-out would reach the processor, whatever the flag shows now.
    return (chip.timer.imr & TATO) != 0u && irq_enabled(timer1a_irq);
}

uint32_t timer_read(uint32_t offset, bool peek)
{
    using namespace tm4c::timer;
    if (!peek) {
        run.event_state_read = true;
    }
    const Timer &t = chip.timer;
    switch (offset) {
    case CFG: return t.cfg;
    case TAMR: return t.tamr;
    case TBMR: return t.tbmr;
    case CTL: return t.ctl;
    case IMR: return t.imr;
    case RIS: return t.ris;
    case MIS: return t.ris & t.imr;
    case TAILR: return t.tailr;
    case TAMATCHR: return t.tamatchr;
    case TAPR: return t.tapr;
    case TAR: return counter_value();
    case TAV: return counter_value();
    default:
        if (!peek) {
            bad_register(timer_base + offset, false, 0);
        }
        return 0;
    }
}

void timer_write(uint32_t offset, uint32_t value)
{
    using namespace tm4c::timer;
    Timer &t = chip.timer;
    changed();
    switch (offset) {
    case CFG: t.cfg = value & 7u; return;
    case TAMR: t.tamr = value & 0xFFFu; return;
    case TBMR: t.tbmr = value & 0xFFFu; return;
    case CTL: {
        const bool was_running = (t.ctl & CTL_TAEN) != 0u;
        t.ctl = value & 0x6F7Fu;
        const bool running = (t.ctl & CTL_TAEN) != 0u;
        if (running && !was_running) {
            start();
        } else if (!running && was_running) {
            t.next_timeout = never;
            reschedule();
        }
        return;
    }
    case IMR: t.imr = value & 0x0F1Fu; update_line(); return;
    case RIS: case MIS: case TAR: return;  // read-only
    case ICR: t.ris &= ~value; update_line(); return;
    case TAILR:
        t.tailr = value;
        if ((t.ctl & CTL_TAEN) && (t.tamr & TAMR_TAILD) == 0u) {
            load_counter();  // TAILD clear: the counter takes the new value at once
        }
        return;
    case TAMATCHR: t.tamatchr = value; return;
    case TAPR: t.tapr = value & 0xFFu; return;
    default: bad_register(timer_base + offset, true, value); return;
    }
}

}  // namespace sim::detail

namespace sim {

void time_out_timer_now()
{
    using namespace detail;
    if (chip.timer.next_timeout == never) {
        return;
    }
    // A stopped timer has returned above, so this moves a time-out already due and cannot start
    // one.
    chip.timer.next_timeout = run.now;
    changed();
    reschedule();
    fast_forward_forget();
}

}  // namespace sim
