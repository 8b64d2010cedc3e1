#include <gtest/gtest.h>

#include <cstdint>

#include "hal_io.h"
#include "hal_io_internal.h"

namespace {

uint32_t exchange_calls;
uint32_t ticks_arriving_during_update;

}  // namespace

// Stand-in for the bottom layer: a plain exchange, after which pending "interrupt" ticks land,
// as if the tick interrupt fired while hal_timer_update walks the table.
extern "C" uint32_t hw_exchange32(volatile uint32_t *word, uint32_t value)
{
    ++exchange_calls;
    const uint32_t old = *word;
    *word = value;
    *word = *word + ticks_arriving_during_update;
    ticks_arriving_during_update = 0;
    return old;
}

namespace {

constexpr uint32_t slots = 10;

void update_after(uint32_t ticks)
{
    basic_timer_tick = basic_timer_tick + ticks;
    hal_timer_update();
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        basic_timer_tick = 0;
        ticks_arriving_during_update = 0;
        // Leave every slot dirty, so that the init below has something to clear.
        for (uint32_t c = 0; c < slots; ++c) {
            hal_timer_set(c, 1, TIMER_MODE_AUTO_REPEAT);
        }
        update_after(1);
        hal_timers_init();
        exchange_calls = 0;
    }
};

TEST_F(Timers, InitStopsEverySlotWithNoEventPending)
{
    for (uint32_t c = 0; c < slots; ++c) {
        EXPECT_EQ(hal_timer_expired(c), 1) << c;
        EXPECT_EQ(hal_timer_event(c), 0) << c;
        EXPECT_EQ(hal_timer_remaining_mS(c), 0u) << c;
    }
    update_after(100);
    for (uint32_t c = 0; c < slots; ++c) {
        EXPECT_EQ(hal_timer_event(c), 0) << c;
    }
}

TEST_F(Timers, TheTickIsTakenFirstOnEveryUpdateEvenWithNoTick)
{
    hal_timer_update();
    hal_timer_update();
    EXPECT_EQ(exchange_calls, 2u);

    update_after(3);
    EXPECT_EQ(basic_timer_tick, 0u);
    EXPECT_EQ(exchange_calls, 3u);
}

TEST_F(Timers, SetWithZeroStopsInEitherMode)
{
    for (timer_mode_t mode : {TIMER_MODE_AUTO_REPEAT, TIMER_MODE_SINGLE}) {
        hal_timer_set(4, 10, mode);
        update_after(3);
        hal_timer_set(4, 0, mode);
        for (int i = 0; i < 5; ++i) {
            update_after(10);
            EXPECT_EQ(hal_timer_expired(4), 1) << int(mode);
            EXPECT_EQ(hal_timer_event(4), 0) << int(mode);
        }
    }
}

TEST_F(Timers, SingleShotCountsDownRunsOutOnceAndStaysRunOut)
{
    hal_timer_set(2, 5, TIMER_MODE_SINGLE);
    update_after(3);
    EXPECT_EQ(hal_timer_remaining_mS(2), 4u);
    EXPECT_EQ(hal_timer_expired(2), 0);
    EXPECT_EQ(hal_timer_event(2), 0);

    update_after(2);
    EXPECT_EQ(hal_timer_expired(2), 1);
    EXPECT_EQ(hal_timer_expired(2), 1);  // reading it changes nothing
    update_after(50);
    EXPECT_EQ(hal_timer_event(2), 1);  // pending until read, not repeated
    EXPECT_EQ(hal_timer_event(2), 0);
    EXPECT_EQ(hal_timer_remaining_mS(2), 0u);
}

TEST_F(Timers, RunsOutWhenTheTickReachesTheRemainingTime)
{
    struct Case {
        uint32_t remaining;
        uint32_t tick;
        unsigned char runs_out;
    };
    for (const Case k : {Case{2, 1, 0}, Case{2, 2, 1}, Case{2, 3, 1}, Case{1, 1, 1}}) {
        hal_timer_set(0, k.remaining, TIMER_MODE_SINGLE);
        update_after(k.tick);
        EXPECT_EQ(hal_timer_event(0), k.runs_out) << k.remaining << " vs " << k.tick;
        EXPECT_EQ(hal_timer_expired(0), k.runs_out) << k.remaining << " vs " << k.tick;
    }
}

TEST_F(Timers, AutoRepeatReloadsTheFullPeriodAndDropsTheOvershoot)
{
    hal_timer_set(7, 3, TIMER_MODE_AUTO_REPEAT);
    update_after(7);
    EXPECT_EQ(hal_timer_event(7), 1);
    EXPECT_EQ(hal_timer_event(7), 0);
    EXPECT_EQ(hal_timer_remaining_mS(7), 6u);  // 3 ticks, not 2
    EXPECT_EQ(hal_timer_expired(7), 0);        // a running auto-repeat never reads run out

    update_after(2);
    EXPECT_EQ(hal_timer_event(7), 0);
    update_after(1);
    EXPECT_EQ(hal_timer_event(7), 1);
}

TEST_F(Timers, EventIsAFlagNotACount)
{
    hal_timer_set(5, 2, TIMER_MODE_AUTO_REPEAT);
    for (int i = 0; i < 4; ++i) {
        update_after(2);
    }
    EXPECT_EQ(hal_timer_event(5), 1);
    EXPECT_EQ(hal_timer_event(5), 0);
}

TEST_F(Timers, SettingATimerDiscardsItsPendingEvent)
{
    hal_timer_set(3, 1, TIMER_MODE_SINGLE);
    update_after(1);
    hal_timer_set(3, 10, TIMER_MODE_SINGLE);
    EXPECT_EQ(hal_timer_event(3), 0);
    EXPECT_EQ(hal_timer_remaining_mS(3), 20u);
}

TEST_F(Timers, RestartReusesTheLastTimeAndMode)
{
    hal_timer_set(6, 0, TIMER_MODE_AUTO_REPEAT);
    hal_timer_restart(6);
    update_after(5);
    EXPECT_EQ(hal_timer_expired(6), 1);
    EXPECT_EQ(hal_timer_event(6), 0);

    hal_timer_set(6, 4, TIMER_MODE_SINGLE);
    update_after(4);
    hal_timer_restart(6);
    EXPECT_EQ(hal_timer_event(6), 0);  // the pending run-out is discarded
    EXPECT_EQ(hal_timer_remaining_mS(6), 8u);
    update_after(4);
    EXPECT_EQ(hal_timer_event(6), 1);
    EXPECT_EQ(hal_timer_expired(6), 1);  // still single-shot
}

TEST_F(Timers, TicksBeforeTheSetCountTowardsTheNewTime)
{
    basic_timer_tick = 2;  // arrived after the last update
    hal_timer_set(1, 5, TIMER_MODE_SINGLE);
    hal_timer_update();
    EXPECT_EQ(hal_timer_remaining_mS(1), 6u);
}

TEST_F(Timers, ATickArrivingDuringAnUpdateIsCountedByTheNext)
{
    hal_timer_set(1, 3, TIMER_MODE_SINGLE);
    basic_timer_tick = 1;
    ticks_arriving_during_update = 1;
    hal_timer_update();
    EXPECT_EQ(hal_timer_remaining_mS(1), 4u);
    EXPECT_EQ(basic_timer_tick, 1u);
    hal_timer_update();
    EXPECT_EQ(hal_timer_remaining_mS(1), 2u);
    EXPECT_EQ(basic_timer_tick, 0u);
}

TEST_F(Timers, ChannelsOutsideTheTableReadStoppedAndTouchNothing)
{
    for (uint32_t c = 0; c < slots; ++c) {
        hal_timer_set(c, 100 + c, TIMER_MODE_SINGLE);
    }
    for (uint32_t c : {10u, 11u, 255u, 0xFFFFFFFFu}) {
        hal_timer_set(c, 7, TIMER_MODE_AUTO_REPEAT);
        hal_timer_restart(c);
        EXPECT_EQ(hal_timer_expired(c), 1) << c;
        EXPECT_EQ(hal_timer_event(c), 0) << c;
        EXPECT_EQ(hal_timer_remaining_mS(c), 0u) << c;
    }
    update_after(7);
    for (uint32_t c = 0; c < slots; ++c) {
        EXPECT_EQ(hal_timer_remaining_mS(c), 2 * (100 + c - 7)) << c;
        EXPECT_EQ(hal_timer_event(c), 0) << c;
    }
}

}  // namespace
