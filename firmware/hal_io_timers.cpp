// Software timers: ten countdown slots in 2 ms ticks, advanced by the foreground loop.
#include "driverlib/hw_access.h"
#include "hal_io.h"
#include "hal_io_internal.h"

volatile uint32_t basic_timer_tick;

namespace {

struct basic_timer_t {
    uint8_t event;       // 1 once the timer has run out, until read or set again
    uint8_t oneshot;     // 1 single-shot, 0 auto-repeat
    uint32_t remaining;  // ticks; 0 = stopped or run out
    uint32_t period;     // ticks given at the last set; the auto-repeat reload
};

constexpr uint32_t timer_count = 10;

basic_timer_t basic_timer[timer_count];

bool valid(uint32_t channel) { return channel < timer_count; }

}  // namespace

void hal_timers_init(void)
{
    for (basic_timer_t &timer : basic_timer) {
        timer.period = 0;
        timer.remaining = 0;
        timer.event = 0;
    }
}

void hal_timer_update(void)
{
    // Taken and cleared in one step: a tick arriving meanwhile stays for the next update.
    const uint32_t tick = hw_exchange32(&basic_timer_tick, 0);
    if (tick == 0) {
        return;
    }
    for (basic_timer_t &timer : basic_timer) {
        if (timer.remaining == 0) {
            continue;
        }
        if (timer.remaining <= tick) {
            // Overshoot is dropped: a late update delays every later expiry.
            timer.event = 1;
            timer.remaining = (timer.oneshot == 0) ? timer.period : 0;
        } else {
            timer.remaining -= tick;
        }
    }
}

void hal_timer_set(uint32_t channel, uint32_t time, timer_mode_t oneshot)
{
    if (!valid(channel)) {
        return;
    }
    basic_timer_t &timer = basic_timer[channel];
    timer.remaining = time;
    timer.period = time;
    timer.oneshot = (oneshot == TIMER_MODE_AUTO_REPEAT) ? 0 : 1;
    timer.event = 0;
}

void hal_timer_restart(uint32_t channel)
{
    if (!valid(channel)) {
        return;
    }
    basic_timer[channel].event = 0;
    basic_timer[channel].remaining = basic_timer[channel].period;
}

// A channel outside the table reads as stopped: run out, no event, no time left.
unsigned char hal_timer_expired(uint32_t channel)
{
    if (!valid(channel)) {
        return 1;
    }
    return (basic_timer[channel].remaining == 0) ? 1 : 0;
}

unsigned char hal_timer_event(uint32_t channel)
{
    if (!valid(channel) || basic_timer[channel].event == 0) {
        return 0;
    }
    basic_timer[channel].event = 0;
    return 1;
}

uint32_t hal_timer_remaining_mS(uint32_t channel)
{
    if (!valid(channel)) {
        return 0;
    }
    return basic_timer[channel].remaining * 2;
}
