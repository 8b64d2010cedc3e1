// The chip as an interrupt handler sees it, for an exact memo of the handler's runs on a
// processor other than the host core (image_core/handler_memo.h).
//
// A handler's run is a function of the core's state and of what its reads answer. With nothing
// due in its length but its own accesses (no event, no converter step, no run target), the
// chip changes only through those accesses, so the answers follow from the parts of the chip
// it touches as they stand at its entry, times taken relative to now.
#include <cstring>

#include "chip.h"
#include "processor_bus.h"

namespace sim::bus {

using namespace sim::detail;

namespace {

constexpr uint32_t page_mask = ~(tm4c::page_size - 1u);

uint64_t relative(uint64_t at)
{
    if (at == never) {
        return never;
    }
    return at <= run.now ? 0 : at - run.now;
}

template <typename T>
void append(std::vector<unsigned char> &view, const T &part)
{
    const std::size_t size = view.size();
    view.resize(size + sizeof part);
    std::memcpy(view.data() + size, &part, sizeof part);
}

}  // namespace

uint32_t view_parts(uint32_t address)
{
    using namespace tm4c;
    const uint32_t page = address & page_mask;
    for (unsigned port = 0; port < 6u; ++port) {
        if (page == base(gpio_port(port))) {
            return view_gpio_a << port;
        }
    }
    if (page == base(ADC0)) {
        return view_adc;
    }
    if (page == base(TIMER1)) {
        return view_timer;
    }
    if (page == base(NVIC)) {
        return view_common;
    }
    return 0;
}

void handler_view(uint32_t parts, std::vector<unsigned char> &view)
{
    for (unsigned port = 0; port < 6u; ++port) {
        if ((parts & (view_gpio_a << port)) != 0u) {
            append(view, chip.gpio[port]);
        }
    }
    if ((parts & view_adc) != 0u) {
        Adc adc;
        std::memcpy(&adc, &chip.adc, sizeof adc);
        adc.step_end = relative(adc.step_end);
        adc.event_end = relative(adc.event_end);
        append(view, adc);
    }
    if ((parts & view_timer) != 0u) {
        Timer timer;
        std::memcpy(&timer, &chip.timer, sizeof timer);
        timer.next_timeout = relative(timer.next_timeout);
        append(view, timer);
    }
    if ((parts & view_common) != 0u) {
        SysCtl sysctl;
        std::memcpy(&sysctl, &chip.sysctl, sizeof sysctl);
        for (auto &group : sysctl.ready_at) {
            for (uint64_t &at : group) {
                at = relative(at);
            }
        }
        // Only the system control block's own registers tell these apart, and no view holds it.
        sysctl.pll_lock_at = 0;
        sysctl.pll_flag_cleared_at = 0;
        append(view, sysctl);
        append(view, chip.nvic);
        append(view, run.costs.register_access);
        // The levels a GPIO input reads outside, and what a conversion samples.
        append(view, board.air_switch);
        append(view, board.ain);
        append(view, board.current);
        append(view, board.unselected_current);
    }
}

uint64_t quiet_until()
{
    if (run.faulted || chip.sysctl.sysclk_hz != clock_hz) {
        return run.now;
    }
    uint64_t until = run.next_event < run.target ? run.next_event : run.target;
    if (chip.adc.running >= 0 && chip.adc.step_end < until) {
        until = chip.adc.step_end;
    }
    return until;
}

}  // namespace sim::bus
