// ADC0: four sample sequencers, their FIFOs, triggers, priorities, hardware averaging and the
// sequence interrupts. The converter takes one triggered sequencer at a time, step by step.
#include "chip.h"

#include <cstring>

namespace sim::detail {

namespace {

constexpr uint32_t adc_base = tm4c::base(tm4c::ADC0);
constexpr uint8_t depth[4] = {8, 4, 4, 1};
constexpr unsigned first_irq = 14;  // ADC0 SS0; SS1-SS3 follow

// Port and pin of each analogue input AIN0..AIN11.
constexpr uint8_t ain_port[12] = {4, 4, 4, 4, 3, 3, 3, 3, 4, 4, 1, 1};
constexpr uint8_t ain_pin[12] = {3, 2, 1, 0, 3, 2, 1, 0, 5, 4, 4, 5};
constexpr uint16_t temperature_counts = 2000;

uint32_t step_nibble(uint32_t reg, unsigned step) { return (reg >> (4u * step)) & 0xFu; }

void update_lines()
{
    const uint32_t asserted = chip.adc.ris & chip.adc.im & 0xFu;
    for (unsigned n = 0; n < 4; ++n) {
        set_irq_line(first_irq + n, ((asserted >> n) & 1u) != 0u);
    }
}

uint64_t step_cycles()
{
    uint32_t avg = chip.adc.sac & 7u;
    if (avg > 6u) {
        avg = 6u;
    }
    return choices.conversion_cycles << avg;
}

// The pending sequencer with the lowest priority value; ties go to the lower number.
unsigned first_pending(uint32_t pending)
{
    const uint32_t sspri = chip.adc.sspri;
    auto best = static_cast<unsigned>(__builtin_ctz(pending));
    uint32_t best_priority = (sspri >> (4u * best)) & 3u;
    for (uint32_t rest = pending & (pending - 1u); rest != 0u; rest &= rest - 1u) {
        const auto n = static_cast<unsigned>(__builtin_ctz(rest));
        const uint32_t priority = (sspri >> (4u * n)) & 3u;
        if (priority < best_priority) {
            best = n;
            best_priority = priority;
        }
    }
    return best;
}

// Takes the highest-priority triggered sequencer, if the converter is free.
void start_next(uint64_t at)
{
    Adc &a = chip.adc;
    a.pending &= static_cast<uint8_t>(a.actss & 0xFu);
    if (a.running >= 0 || a.pending == 0u) {
        return;
    }
    const unsigned best = first_pending(a.pending);
    a.pending &= static_cast<uint8_t>(~(1u << best));
    a.running = static_cast<int8_t>(best);
    a.step = 0;
    a.step_end = at + step_cycles();
}

uint16_t sample(uint32_t step_ctl, uint32_t channel)
{
    if (step_ctl & tm4c::adc::SSCTL_TS) {
        return temperature_counts;
    }
    if (step_ctl & tm4c::adc::SSCTL_D) {
        fault("ADC0: differential sampling is not modelled by the simulator");
        return 0;
    }
    if (channel >= 12u) {
        return 0;
    }
    // Only a pin set up as an analogue input (AMSEL and AFSEL set, DEN clear) reaches the
    // converter; any other reads 0.
    const GpioPort &g = chip.gpio[ain_port[channel]];
    const uint32_t analogue = uint32_t{g.amsel} & g.afsel & ~uint32_t{g.den};
    if (((analogue >> ain_pin[channel]) & 1u) == 0u) {
        return 0;
    }
    const uint32_t counts = board_ain(channel);
    return static_cast<uint16_t>(counts > 4095u ? 4095u : counts);
}

void push(unsigned n, uint16_t value)
{
    AdcSequencer &s = chip.adc.ss[n];
    if (s.count == depth[n]) {
        chip.adc.ostat |= 1u << n;  // the new result is lost
        return;
    }
    s.fifo[s.head] = value;
    s.head = static_cast<uint8_t>(s.head + 1u == depth[n] ? 0u : s.head + 1u);
    ++s.count;
}

uint32_t pop(unsigned n, bool peek)
{
    AdcSequencer &s = chip.adc.ss[n];
    if (s.count == 0u) {
        if (!peek) {
            chip.adc.ustat |= 1u << n;
            changed();
        }
        return 0;
    }
    const uint32_t value = s.fifo[s.tail];
    if (!peek) {
        --s.count;
        s.tail = static_cast<uint8_t>(s.tail + 1u == depth[n] ? 0u : s.tail + 1u);
        changed();
    }
    return value;
}

uint32_t fifo_status(unsigned n)
{
    const AdcSequencer &s = chip.adc.ss[n];
    return s.tail | (uint32_t{s.head} << 4) | (s.count == 0u ? 1u << 8 : 0u) |
           (s.count == depth[n] ? 1u << 12 : 0u);
}

// What the steps taken by one adc_steps_until did, for the memo.
struct StepLog {
    uint8_t converted[4];  // results of each sequencer, stored or lost
    uint32_t ris_set;      // sequencers whose interrupt step was taken
};
StepLog step_log;

// A step that acts outside the converter: it raises RIS, or its sample stops the run.
bool step_is_event(uint32_t step_ctl)
{
    using namespace tm4c::adc;
    return (step_ctl & SSCTL_IE) != 0u || (step_ctl & (SSCTL_D | SSCTL_TS)) == SSCTL_D;
}

// Converts the running sequence's steps that end at or before `at`, each taking `cycles`:
// every result goes to the FIFO; after the sequence's last step the next triggered
// sequencer starts at once. Kept in locals on the way: nothing a step does touches them.
unsigned sequence_until(uint64_t at, uint64_t cycles)
{
    Adc &a = chip.adc;
    const auto n = static_cast<unsigned>(a.running);
    AdcSequencer &s = a.ss[n];
    const uint32_t ctls = s.ctl;
    const uint32_t muxes = s.mux;
    const unsigned last = depth[n] - 1u;
    const unsigned first = a.step;
    unsigned step = first;
    uint64_t end = a.step_end;
    for (;;) {
        const uint32_t ctl = step_nibble(ctls, step);
        push(n, sample(ctl, step_nibble(muxes, step)));
        ++step_log.converted[n];
        if (ctl & tm4c::adc::SSCTL_IE) [[unlikely]] {
            a.ris |= 1u << n;
            step_log.ris_set |= 1u << n;
            update_lines();
        }
        if ((ctl & tm4c::adc::SSCTL_END) || step >= last) {
            a.running = -1;
            a.step_end = never;
            start_next(end);
            return step + 1u - first;
        }
        ++step;
        end += cycles;
        if (end > at) {
            a.step = static_cast<uint8_t>(step);
            a.step_end = end;
            return step - first;
        }
    }
}

// ---- Memo of whole conversion runs ----------------------------------------------------------
//
// What the steps from the one in progress until the converter falls idle convert, and which
// interrupt steps they take, depend on nothing but the fields of `ConversionKey`: the
// converter's set-up, where it stands, the step time, the analogue pins' modes, the
// multiplexer's pins and the board's voltages and currents (none of them can change on the
// way: a change of any takes the due steps first). A run that ends idle is kept as what it
// did: the FIFO slots it wrote with their results, each FIFO's head and count after it, whether
// a full FIFO lost a result (OSTAT), the RIS bits its interrupt steps set, the waiting set. One
// from the same key whose last step ends by `at` is replaced by that, every other FIFO slot
// left as it holds: which slots a run writes, and what it loses, follow from each FIFO's head
// and count, in the key; what the slots held before does not matter to the steps. The
// interrupt lines follow RIS and IM and only rise on the way, so setting RIS and then the
// lines once is what the steps do one by one.
struct ConversionKey {
    uint32_t pins;      // multiplexer pins, and the analogue mode of ports B, D and E
    uint32_t position;  // the running sequencer, its step and the sequencers waiting
    uint32_t fill;      // head and count of each FIFO
    uint32_t setup[11];
    uint64_t cycles;
    uint32_t ain[12];
    uint32_t current[13];
    uint32_t unselected;
};
static_assert(sizeof(ConversionKey) == 168, "no padding: keys are compared as bytes");

struct ConversionMemo {
    bool valid;
    ConversionKey key;
    uint64_t span;  // from the first step's end to the last one's
    uint64_t written[4][2];  // each FIFO's slots the run wrote, as a mask of its 8 slots
    uint64_t results[4][2];  // what it wrote there
    uint8_t head[4], count[4];
    uint32_t ris_set, ostat_set;
    uint8_t pending, step;
};

constexpr unsigned memo_slots = 64u;  // every multiplexer channel, with room for collisions
ConversionMemo memo[memo_slots];

uint32_t analogue_pins(unsigned port)
{
    const GpioPort &g = chip.gpio[port];
    return uint32_t{g.amsel} & g.afsel & ~uint32_t{g.den};
}

void fill_key(ConversionKey &k, uint64_t cycles)
{
    const Adc &a = chip.adc;
    k.pins = (uint32_t{gpio_levels(5)} & 0x1Fu) | analogue_pins(1) << 8 | analogue_pins(3) << 16 |
             analogue_pins(4) << 24;
    k.position = static_cast<uint8_t>(a.running) | uint32_t{a.step} << 8 |
                 uint32_t{a.pending} << 16;
    k.fill = 0;
    for (unsigned n = 0; n < 4u; ++n) {
        k.fill |= (uint32_t{a.ss[n].head} | uint32_t{a.ss[n].count} << 4) << (8u * n);
        k.setup[3u + 2u * n] = a.ss[n].mux;
        k.setup[4u + 2u * n] = a.ss[n].ctl;
    }
    k.setup[0] = a.actss;
    k.setup[1] = a.sspri;
    k.setup[2] = a.sac;
    k.cycles = cycles;
    std::memcpy(k.ain, board.ain, sizeof k.ain);
    std::memcpy(k.current, board.current, sizeof k.current);
    k.unselected = board.unselected_current;
}

ConversionMemo &memo_slot(const ConversionKey &k)
{
    const uint32_t h = (k.pins ^ k.fill * 0x9E3779B1u) * 0x85EBCA6Bu;
    return memo[(h >> 16) % memo_slots];
}

void replay(const ConversionMemo &m)
{
    Adc &a = chip.adc;
    for (unsigned n = 0; n < 4u; ++n) {
        AdcSequencer &s = a.ss[n];
        uint64_t slots[2];
        static_assert(sizeof slots == sizeof s.fifo);
        std::memcpy(slots, s.fifo, sizeof slots);
        slots[0] = (slots[0] & ~m.written[n][0]) | m.results[n][0];
        slots[1] = (slots[1] & ~m.written[n][1]) | m.results[n][1];
        std::memcpy(s.fifo, slots, sizeof slots);
        s.head = m.head[n];
        s.count = m.count[n];
    }
    a.ris |= m.ris_set;
    a.ostat |= m.ostat_set;
    a.pending = m.pending;
    a.step = m.step;
    a.running = -1;
    a.step_end = never;
    update_lines();
}

void keep(ConversionMemo &m, const ConversionKey &k, uint64_t span)
{
    const Adc &a = chip.adc;
    m.valid = true;
    m.key = k;
    m.span = span;
    m.ostat_set = 0;
    for (unsigned n = 0; n < 4u; ++n) {
        // Nothing is read on the way: the slots from the head the run started at, as many as
        // the count gained, hold its results; the rest of what it converted was lost.
        const AdcSequencer &s = a.ss[n];
        const unsigned head = (k.fill >> (8u * n)) & 0xFu;
        const unsigned stored = s.count - ((k.fill >> (8u * n + 4u)) & 0xFu);
        uint16_t written[8] = {};
        uint16_t results[8] = {};
        for (unsigned i = 0, slot = head; i < stored; ++i) {
            written[slot] = 0xFFFFu;
            results[slot] = s.fifo[slot];
            slot = slot + 1u == depth[n] ? 0u : slot + 1u;
        }
        std::memcpy(m.written[n], written, sizeof written);
        std::memcpy(m.results[n], results, sizeof results);
        m.head[n] = s.head;
        m.count[n] = s.count;
        m.ostat_set |= step_log.converted[n] > stored ? 1u << n : 0u;
    }
    m.ris_set = step_log.ris_set;
    m.pending = a.pending;
    m.step = a.step;
}

bool has_end(unsigned n)
{
    for (unsigned step = 0; step < depth[n]; ++step) {
        if (step_nibble(chip.adc.ss[n].ctl, step) & tm4c::adc::SSCTL_END) {
            return true;
        }
    }
    return false;
}

// A sequencer is configured while it is disabled; a write to its set-up while it is enabled
// stops the run. `fields` are the sequencers whose part of the register the write changes.
bool reconfigures_enabled(uint32_t offset, uint32_t value, unsigned fields)
{
    const unsigned hit = fields & chip.adc.actss & 0xFu;
    if (hit == 0u) {
        return false;
    }
    fault("ADC0: write of " + hex(value) + " to " + register_name(adc_base + offset) + " (" +
          hex(adc_base + offset) + ") while sequencer " +
          std::to_string(__builtin_ctz(hit)) + " is enabled (ACTSS " + hex(chip.adc.actss) +
          "): configure a sequencer only while it is disabled");
    return true;
}

// The sequencers whose 4-bit field of a nibble-per-sequencer register the write changes.
unsigned changed_fields(uint32_t old, uint32_t value)
{
    unsigned fields = 0;
    for (unsigned n = 0; n < 4; ++n) {
        if (step_nibble(old ^ value, n) != 0u) {
            fields |= 1u << n;
        }
    }
    return fields;
}

}  // namespace

void adc_reset()
{
    using namespace tm4c::adc;
    chip.adc = Adc{};
    chip.adc.actss = reset(ACTSS);
    chip.adc.im = reset(IM);
    chip.adc.emux = reset(EMUX);
    chip.adc.sspri = reset(SSPRI);
    chip.adc.sac = reset(SAC);
    chip.adc.running = -1;
    chip.adc.step_end = never;
    chip.adc.event_end = never;
}

void adc_forget_memo()
{
    for (ConversionMemo &m : memo) {
        m.valid = false;
    }
}

void adc_steps_until(uint64_t at)
{
    if (chip.adc.running < 0 || chip.adc.step_end > at) {
        return;
    }
    const uint64_t cycles = step_cycles();  // SAC cannot change on the way
    const uint64_t first_end = chip.adc.step_end;
    const bool use_memo = run.shortcuts.converter_memo && !run.faulted;
    ConversionKey key;
    ConversionMemo *slot = nullptr;
    if (use_memo) {
        fill_key(key, cycles);
        ++run.counters.conversion_lookups;
        slot = &memo_slot(key);
        if (slot->valid && first_end + slot->span <= at &&
            std::memcmp(&slot->key, &key, sizeof key) == 0) {
            replay(*slot);
            ++run.counters.conversion_replays;
            changed();
            reschedule();
            return;
        }
    }
    step_log = StepLog{};
    uint64_t steps = 0;
    do {
        steps += sequence_until(at, cycles);
    } while (chip.adc.running >= 0 && chip.adc.step_end <= at);
    if (use_memo && chip.adc.running < 0 && !run.faulted) {
        keep(*slot, key, (steps - 1u) * cycles);
    }
    changed();
    reschedule();
}

namespace {

// The first step that is an event on the converter's course from the step in progress
// through the sequencers waiting for it: its distance in steps, its sequencer and step.
struct PlannedEvent {
    bool found;
    uint8_t sequencer;
    uint8_t step;
    uint32_t steps_ahead;
};

PlannedEvent plan_course(unsigned n, unsigned step, uint32_t pending)
{
    const Adc &a = chip.adc;
    for (uint32_t ahead = 0;; ++ahead) {
        const uint32_t ctl = step_nibble(a.ss[n].ctl, step);
        if (step_is_event(ctl)) {
            return {true, static_cast<uint8_t>(n), static_cast<uint8_t>(step), ahead};
        }
        if ((ctl & tm4c::adc::SSCTL_END) || step + 1u >= depth[n]) {
            if (pending == 0u) {
                return {false, 0, 0, 0};
            }
            n = first_pending(pending);
            pending &= ~(1u << n);
            step = 0;
        } else {
            ++step;
        }
    }
}

// The course depends on where the converter stands, the waiting set, the priorities and the
// sequences alone; with the converter memo on, the last one planned is kept on them.
struct PlanKey {
    uint32_t position;  // running sequencer, step, waiting set
    uint32_t sspri;
    uint32_t ctl[4];
    bool operator==(const PlanKey &) const = default;
};

struct PlanMemo {
    bool valid;
    PlanKey key;
    PlannedEvent event;
};
PlanMemo plan_memo;

}  // namespace

// Nothing on the converter's course can change without a catch-up and a new plan: triggers,
// ACTSS, SSCTL, SSPRI and SAC all come through here.
void adc_plan()
{
    Adc &a = chip.adc;
    a.event_end = never;
    if (a.running < 0) {
        return;
    }
    const auto n = static_cast<unsigned>(a.running);
    const uint32_t pending = a.pending & a.actss & 0xFu;
    PlannedEvent event;
    if (run.shortcuts.converter_memo) {
        const PlanKey key{n | uint32_t{a.step} << 8 | pending << 16, a.sspri,
                          {a.ss[0].ctl, a.ss[1].ctl, a.ss[2].ctl, a.ss[3].ctl}};
        if (!plan_memo.valid || !(plan_memo.key == key)) {
            plan_memo = {true, key, plan_course(n, a.step, pending)};
        }
        event = plan_memo.event;
    } else {
        event = plan_course(n, a.step, pending);
    }
    if (event.found) {
        a.event_end = a.step_end + event.steps_ahead * step_cycles();
        a.event_sequencer = event.sequencer;
        a.event_step = event.step;
    }
}

void adc_trigger(unsigned sequencer_mask)
{
    const unsigned triggered = sequencer_mask & chip.adc.actss & 0xFu;
    for (unsigned left = triggered; left != 0u; left &= left - 1u) {
        const auto n = static_cast<unsigned>(__builtin_ctz(left));
        if (((uint32_t{chip.adc.with_end} >> n) & 1u) == 0u) {
            fault("ADC0: sequencer " + std::to_string(n) + " triggered without an END step in " +
                  register_name(adc_base + tm4c::adc::SSCTL + tm4c::adc::SEQUENCER_STRIDE * n) + " (" + hex(chip.adc.ss[n].ctl) +
                  "): the sequence is undefined");
        }
    }
    chip.adc.pending |= static_cast<uint8_t>(triggered);
}

bool adc_step_interrupts()
{
    const Adc &a = chip.adc;
    const unsigned n = a.event_sequencer;
    return (step_nibble(a.ss[n].ctl, a.event_step) & tm4c::adc::SSCTL_IE) != 0u && ((a.im >> n) & 1u) != 0u &&
           irq_enabled(first_irq + n);
}

// Called by the timer at its time-out; the conversion starts at that cycle.
void adc_timer_trigger(uint64_t at)
{
    adc_steps_until(at);
    unsigned mask = 0;
    for (unsigned n = 0; n < 4; ++n) {
        if (((chip.adc.emux >> (4u * n)) & 0xFu) == tm4c::adc::EMUX_TIMER) {
            mask |= 1u << n;
        }
    }
    adc_trigger(mask);
    start_next(at);
}

bool adc_quick_read(uint32_t offset, uint32_t &value)
{
    using namespace tm4c::adc;
    const Adc &a = chip.adc;
    if ((a.running >= 0 && a.step_end <= run.now) || offset - SSMUX >= SEQUENCERS_END - SSMUX) {
        return false;
    }
    const unsigned n = sequencer_of(offset);
    switch (in_block(offset)) {
    case in_block(SSFIFO):
        if (a.ss[n].count == 0u) {
            return false;
        }
        run.event_state_read = true;
        value = pop(n, false);
        return true;
    case in_block(SSFSTAT):
        run.event_state_read = true;
        value = fifo_status(n);
        return true;
    default: return false;
    }
}

uint32_t adc_read(uint32_t offset, bool peek)
{
    adc_catch_up();
    if (!peek) {
        run.event_state_read = true;
    }
    using namespace tm4c::adc;
    const Adc &a = chip.adc;
    if (offset - SSMUX < SEQUENCERS_END - SSMUX) {
        const unsigned n = sequencer_of(offset);
        const AdcSequencer &s = a.ss[n];
        switch (in_block(offset)) {
        case in_block(SSMUX): return s.mux;
        case in_block(SSCTL): return s.ctl;
        case in_block(SSFIFO): return pop(n, peek);
        case in_block(SSFSTAT): return fifo_status(n);
        case in_block(SSOP): return s.op;
        case in_block(SSDC): return s.dc;
        default: break;
        }
    }
    switch (offset) {
    case ACTSS: return a.actss | (a.running >= 0 ? 1u << 16 : 0u);
    case RIS: return a.ris;
    case IM: return a.im;
    case ISC: return a.ris & a.im & 0xFu;
    case OSTAT: return a.ostat;
    case EMUX: return a.emux;
    case USTAT: return a.ustat;
    case TSSEL: return a.tssel;
    case SSPRI: return a.sspri;
    case SPC: return a.spc;
    case SAC: return a.sac;
    case DCISC: return a.dcisc;
    case CTL: return a.ctl;
    default:
        if (!peek) {
            bad_register(adc_base + offset, false, 0);
        }
        return 0;
    }
}

void adc_write(uint32_t offset, uint32_t value)
{
    using namespace tm4c::adc;
    Adc &a = chip.adc;
    adc_catch_up();
    changed();
    if (offset >= SSMUX && offset < SEQUENCERS_END) {
        const unsigned n = sequencer_of(offset);
        AdcSequencer &s = a.ss[n];
        const uint32_t used = depth[n] == 8u ? 0xFFFFFFFFu : (1u << (4u * depth[n])) - 1u;
        const uint32_t reg = in_block(offset);
        if (reg != in_block(SSFIFO) && reg != in_block(SSFSTAT) && reg <= in_block(SSDC) &&
            reconfigures_enabled(offset, value, 1u << n)) {
            return;
        }
        switch (reg) {
        case in_block(SSMUX): s.mux = value & used; return;
        case in_block(SSCTL):
            s.ctl = value & used;
            a.with_end = static_cast<uint8_t>(has_end(n) ? a.with_end | 1u << n
                                                         : a.with_end & ~(1u << n));
            reschedule();
            return;
        case in_block(SSFIFO): case in_block(SSFSTAT): return;  // read-only
        case in_block(SSOP): s.op = value & used; return;
        case in_block(SSDC): s.dc = value & used; return;
        default: break;
        }
    }
    switch (offset) {
    case ACTSS: {
        a.actss = value & 0xFu;
        // A disabled sequencer forgets its trigger; one being converted stops at once.
        if (a.running >= 0 && ((a.actss >> a.running) & 1u) == 0u) {
            a.running = -1;
            a.step_end = never;
        }
        start_next(run.now);
        reschedule();
        return;
    }
    case RIS: return;
    case IM: a.im = value & 0x000F000Fu; update_lines(); return;
    case ISC: a.ris &= ~(value & 0xFu); update_lines(); return;
    case OSTAT: a.ostat &= ~(value & 0xFu); return;
    case EMUX:
        if (!reconfigures_enabled(offset, value, changed_fields(a.emux, value & 0xFFFFu))) {
            a.emux = value & 0xFFFFu;
        }
        return;
    case USTAT: a.ustat &= ~(value & 0xFu); return;
    case TSSEL: a.tssel = value; return;
    case SSPRI:
        if (!reconfigures_enabled(offset, value, changed_fields(a.sspri, value & 0x3333u))) {
            a.sspri = value & 0x3333u;
            reschedule();
        }
        return;
    case SPC: a.spc = value & 0xFu; return;
    case PSSI:
        adc_trigger(value & 0xFu);
        start_next(run.now);
        reschedule();
        return;
    case SAC: a.sac = value & 7u; reschedule(); return;
    case DCISC: a.dcisc &= ~value; return;
    case CTL: a.ctl = value; return;
    default: bad_register(adc_base + offset, true, value); return;
    }
}

}  // namespace sim::detail
