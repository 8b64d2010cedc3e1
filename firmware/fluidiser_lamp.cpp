// E-stop lamp patterns and the E-stop override timer. The pattern lives in the two timer
// slots and in the lamp level last commanded; nothing else is kept.
#include "fluidiser_internal.h"

namespace {

constexpr uint32_t override_ticks = 450000;   // 15 min
constexpr uint32_t first_phase_ticks = 250;   // fast flash, and the first slow-flash phase
constexpr uint32_t slow_on_ticks = 400;
constexpr uint32_t slow_off_ticks = 1600;

void invert_lamp()
{
    gated_output_set(OUT_ESTOP_LAMP, (output_is_on(OUT_ESTOP_LAMP) == 1) ? 0 : 1);
}

}  // namespace

void estop_lamp_on(void)
{
    gated_output_set(OUT_ESTOP_LAMP, 1);
    timer_stop(TMR_ESTOP_LAMP);
    timer_stop(TMR_ESTOP_OVERRIDE);
}

void estop_lamp_off(void)
{
    gated_output_set(OUT_ESTOP_LAMP, 0);
    timer_stop(TMR_ESTOP_LAMP);
    timer_stop(TMR_ESTOP_OVERRIDE);
}

void estop_lamp_blink_once(uint32_t time)
{
    invert_lamp();
    timer_start_single(TMR_ESTOP_LAMP, time);
}

// Called on every pass of the E-stop state: a running flash is left undisturbed.
void estop_lamp_triggered_and_clear(void)
{
    if (timer_expired(TMR_ESTOP_LAMP)) {
        timer_start_repeat(TMR_ESTOP_LAMP, first_phase_ticks);
    }
    timer_stop(TMR_ESTOP_OVERRIDE);
}

void estop_lamp_override(void)
{
    if (!timer_expired(TMR_ESTOP_OVERRIDE)) {
        return;
    }
    timer_start_single(TMR_ESTOP_OVERRIDE, override_ticks);
    timer_start_repeat(TMR_ESTOP_LAMP, first_phase_ticks);
}

// The override's own event belongs to the state machine; only its running state is read here.
void estop_lamp_thread(void)
{
    if (timer_event(TMR_ESTOP_LAMP)) {
        invert_lamp();
        if (!timer_expired(TMR_ESTOP_LAMP) && timer_expired(TMR_ESTOP_OVERRIDE)) {
            timer_start_repeat(TMR_ESTOP_LAMP,
                               (output_is_on(OUT_ESTOP_LAMP) == 1) ? slow_on_ticks : slow_off_ticks);
        }
    }
    if (!timer_expired(TMR_ESTOP_OVERRIDE) && timer_expired(TMR_ESTOP_LAMP)) {
        timer_start_repeat(TMR_ESTOP_LAMP, first_phase_ticks);
    }
}
