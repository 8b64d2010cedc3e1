#include "image_core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "processor_bus.h"
#include "sim.h"

namespace image_core {

namespace {

constexpr unsigned timer1a_exception = 37;
constexpr unsigned adc0_sequence0_exception = 30;
constexpr uint8_t stack_paint = 0xA5;  // SRAM at power-on, so the stack's reach shows
constexpr uint32_t tick_cycles = 80'000;
constexpr std::size_t max_steady_writes = 32;  // a steady pass's chip writes worth checking

// Every register a loop pass could carry from one pass to the next.
constexpr emu::Reg pass_registers[] = {
    emu::Reg::r0,  emu::Reg::r1,      emu::Reg::r2,      emu::Reg::r3,        emu::Reg::r4,
    emu::Reg::r5,  emu::Reg::r6,      emu::Reg::r7,      emu::Reg::r8,        emu::Reg::r9,
    emu::Reg::r10, emu::Reg::r11,     emu::Reg::r12,     emu::Reg::sp,        emu::Reg::lr,
    emu::Reg::pc,  emu::Reg::xpsr,    emu::Reg::msp,     emu::Reg::psp,       emu::Reg::primask,
    emu::Reg::control, emu::Reg::fpscr, emu::Reg::basepri, emu::Reg::faultmask,
};
constexpr unsigned fp_registers = 32;

}  // namespace

void Timing::add(uint64_t cycles, uint64_t times)
{
    if (times == 0) {
        return;
    }
    runs += times;
    total += cycles * times;
    worst = std::max(worst, cycles);
}

// The core's bus: the simulated chip's, with the measurements of the handlers on the way.
class ImageCore::Bus final : public emu::SystemBus {
public:
    explicit Bus(ImageCore &owner) : owner_(owner) {}

    uint32_t read(uint32_t address, unsigned size, uint32_t pc) override
    {
        owner_.pass_read_chip_ = true;
        const uint32_t value = sim::bus::read(address, size, pc);
        if (owner_.memo_->keeping()) {
            owner_.memo_->noted_read(address, size, value, pc);
        }
        return value;
    }
    void write(uint32_t address, unsigned size, uint32_t value, uint32_t pc) override
    {
        if (owner_.memo_->keeping()) {
            owner_.memo_->noted_write(address, size, value, pc);
        }
        owner_.note_write(address, size, value);
        sim::bus::write(address, size, value, pc);
    }
    void elapse(uint64_t cycles) override
    {
        if (owner_.memo_->keeping()) [[unlikely]] {
            owner_.memo_->noted_elapse(cycles);
            owner_.charged(cycles);
            owner_.memo_->noted_charge_done();
            return;
        }
        owner_.charged(cycles);
    }
    unsigned pending_interrupt(uint8_t &priority) override
    {
        return sim::bus::pending_interrupt(priority);
    }
    void interrupt_entered(unsigned exception) override
    {
        if (owner_.memo_->keeping()) {
            owner_.memo_->noted_entered(exception);
        }
        sim::bus::interrupt_entered(exception);
        owner_.interrupt_entered(exception);
    }
    void interrupt_returned(unsigned exception) override
    {
        if (owner_.memo_->keeping()) {
            owner_.memo_->noted_returned(exception);
        }
        owner_.interrupt_returned(exception);
        sim::bus::interrupt_returned(exception);
    }
    uint32_t vtor() override { return sim::bus::vtor(); }
    uint32_t cpacr() override { return sim::bus::cpacr(); }
    uint32_t fpccr() override { return sim::bus::fpccr(); }
    bool stop_requested() override { return sim::bus::stop_requested(); }

private:
    ImageCore &owner_;
};

ImageCore::ImageCore(const std::string &elf_path, emu::Options options)
    : image_(emu::load_image(elf_path))
{
    for (const emu::Segment &segment : image_.segments) {
        const uint64_t end = uint64_t{segment.address} + segment.memory_size;
        const bool in_flash = end <= emu::flash_base + uint64_t{emu::flash_size};
        const bool in_sram = segment.address >= emu::sram_base &&
                             end <= uint64_t{emu::sram_base} + emu::sram_size;
        if (!in_flash && !in_sram) {
            throw emu::ImageError(elf_path + ": a segment at " + std::to_string(segment.address) +
                                  " lies outside the chip's flash and SRAM");
        }
        if (in_sram) {
            used_ram_end_ = std::max(used_ram_end_, static_cast<uint32_t>(end));
        }
    }
    // Zero-filled RAM has its load address in flash: its extent shows in the symbols.
    for (const auto &[name, symbol] : image_.symbols) {
        const uint64_t end = uint64_t{symbol.address} + symbol.size;
        if (symbol.address >= emu::sram_base && end <= uint64_t{emu::sram_base} + emu::sram_size) {
            used_ram_end_ = std::max(used_ram_end_, static_cast<uint32_t>(end));
        }
    }
    // The stack the image's linker script sets apart; without one, all of SRAM.
    const auto bottom = image_.find("__stack_bottom");
    const auto top = image_.find("__STACK_TOP");
    stack_bottom_ = bottom ? bottom->address : emu::sram_base;
    stack_top_ = top ? top->address : emu::sram_base + emu::sram_size;
    used_ram_end_ = std::max(used_ram_end_, stack_top_);
    bus_ = std::make_unique<Bus>(*this);
    core_ = std::make_unique<emu::CortexM4>(image_, *bus_, options);
    memo_ = std::make_unique<HandlerMemo>(*bus_, *core_);
    core_->set_sram_paint(stack_paint);
    // Every loop pass starts with the tick take; an image without it is never fast-forwarded.
    if (const auto pass_start = image_.find("hal_timer_update")) {
        core_->on_thread_entry(pass_start->address, [this] { pass_boundary(); });
    }
    core_->on_thread_interrupted([this] { thread_interrupted(); });
    core_->on_thread_resumed([this] { thread_resumed(); });
    const char *shortcuts = std::getenv("FLUIDISER_IMAGE_SHORTCUTS");
    resume_after_interrupts_ = shortcuts == nullptr || std::strcmp(shortcuts, "off") != 0;
    resume_mid_pass_ = resume_after_interrupts_;
    handler_memo_ = resume_after_interrupts_;
    track_footprint();
    memo_in_force();
}

void ImageCore::set_resume_after_interrupts(bool on)
{
    resume_after_interrupts_ = on;
    track_footprint();
}

void ImageCore::set_resume_mid_pass(bool on)
{
    resume_mid_pass_ = on;
    track_footprint();
}

void ImageCore::SteadyWords::clear()
{
    words.clear();
    values.clear();
    last_access.clear();
}

void ImageCore::SteadyWords::add(uint32_t word, uint32_t value, uint32_t last)
{
    words.push_back(word);
    values.push_back(value);
    last_access.push_back(last);
}

// A debugger may rewrite the code a remembered pass ran: with kept flash, no shortcut.
void ImageCore::track_footprint()
{
    footprint_tracked_ = core_->track_sram_footprint(resume_after_interrupts_ && !keep_flash_);
    steady_.valid = false;
    pass_read_chip_ = false;
    pass_writes_.clear();
    pass_is_steady_ = false;
    interrupted_.taken = false;
}

void ImageCore::note_write(uint32_t address, unsigned size, uint32_t value)
{
    if (footprint_tracked_ && pass_writes_.size() <= max_steady_writes) {
        pass_writes_.push_back({address, size, value, core_->sram_accesses()});
    }
}

ImageCore::~ImageCore() = default;

void ImageCore::power_on()
{
    if (keep_flash_ && powered_) {
        core_->reset_keeping_flash();
    } else {
        core_->power_on();
    }
    powered_ = true;
    debug_stop_ = DebugStop::none;
    halted_ = false;
    halt_reason_.clear();
    resumed_boundaries_ = 0;
    resumed_mid_pass_ = 0;
    boundary_seen_ = false;
    handler_cycles_in_pass_ = 0;
    open_handlers_.clear();
    return_due_ = false;
    in_handler_mode_ = false;
    track_footprint();
    memo_->abandon();
}

void ImageCore::run()
{
    if (halted_) {
        return;
    }
    // Between runs the host may have changed SRAM or the chip (or charged the clock) in the
    // middle of a pass: it is no longer known to run as the steady pass.
    pass_is_steady_ = false;
    note_stop(core_->run());
}

ImageCore::DebugStop ImageCore::take_debug_stop()
{
    const DebugStop stop = debug_stop_;
    debug_stop_ = DebugStop::none;
    return stop;
}

void ImageCore::set_watchpoints(const std::vector<emu::WatchRange> &ranges)
{
    core_->set_watchpoints(ranges, [this](size_t index) {
        debug_stop_ = DebugStop::watchpoint;
        matched_watchpoint_ = index;
        sim::end_run();
    });
}

void ImageCore::restored()
{
    halted_ = false;
    halt_reason_.clear();
    debug_stop_ = DebugStop::none;
    steady_.valid = false;
    pass_read_chip_ = true;  // the pass under way is no steady pass to keep
    pass_writes_.clear();
    pass_is_steady_ = false;
    interrupted_.taken = false;
    boundary_seen_ = false;
    if (footprint_tracked_) {
        core_->take_sram_footprint(footprint_);
    }
    open_handlers_.clear();
    in_handler_mode_ = false;
    return_due_ = false;
    memo_->abandon();
}

bool ImageCore::step_one()
{
    if (halted_) {
        return false;
    }
    sim::run_unbounded([this] { note_stop(core_->step(1)); });
    if (debug_stop_ == DebugStop::breakpoint) {
        debug_stop_ = DebugStop::none;  // a step that meets a breakpoint ends as a step
    }
    return !halted_;
}

void ImageCore::note_stop(emu::Stop stop)
{
    switch (stop) {
    case emu::Stop::bus:
    case emu::Stop::steps_done:
        return;
    case emu::Stop::breakpoint:
        debug_stop_ = DebugStop::breakpoint;
        sim::end_run();
        return;
    case emu::Stop::vector_catch:
        debug_stop_ = DebugStop::vector_catch;
        sim::end_run();
        return;
    case emu::Stop::fault_handler:
    case emu::Stop::lockup:
    case emu::Stop::halted:
        halted_ = true;
        halt_reason_ = core_->stop_message();
        return;
    }
}

unsigned char *ImageCore::ram(uint32_t address, uint32_t size)
{
    if (address < emu::sram_base || uint64_t{address} + size > uint64_t{emu::sram_base} + emu::sram_size) {
        return nullptr;
    }
    return core_->sram() + (address - emu::sram_base);
}

// The loop pass starts: the state the next pass works on is the used RAM and the registers.
void ImageCore::pass_boundary()
{
    const uint64_t now = sim::now();
    const uint64_t passes = sim::counters().passes;
    const uint64_t period = now - last_boundary_;
    const bool whole_pass = boundary_seen_;
    if (boundary_seen_) {
        const uint64_t cycles = now - last_boundary_ - handler_cycles_in_pass_;
        pass_.add(cycles);
        pass_idle_ = std::min(pass_idle_, cycles);
    }
    const uint32_t ram_size = used_ram_end_ - emu::sram_base;
    pass_state_.resize(ram_size + (std::size(pass_registers) + fp_registers) * 4u);
    std::memcpy(pass_state_.data(), core_->sram(), ram_size);
    pass_registers_.resize(std::size(pass_registers) + fp_registers);
    core_->read_registers(pass_registers, std::size(pass_registers), true, pass_registers_.data());
    std::memcpy(pass_state_.data() + ram_size, pass_registers_.data(), pass_registers_.size() * 4u);
    bool resumed = false;
    if (footprint_tracked_) {
        core_->take_sram_footprint(footprint_, footprint_last_, footprint_log_);
        resumed = steady_.valid && steady_pass_holds();
    }
    pass_is_steady_ = false;
    if (resumed) {
        pass_is_steady_ = true;
        if (sim::bus::pass_boundary_repeating(pass_state_.data(), pass_state_.size(),
                                              steady_.period) != 0) {
            leave_as_steady_pass_would();
            ++resumed_boundaries_;
        }
    } else if (sim::bus::pass_boundary(pass_state_.data(), pass_state_.size()) &&
               footprint_tracked_ && whole_pass && !pass_read_chip_ &&
               pass_writes_.size() <= max_steady_writes) {
        keep_steady_pass(period);
        pass_is_steady_ = true;
    }
    // The passes the fast-forward skipped here, all alike and free of interrupts, count as
    // the passes they stand for.
    const uint64_t skipped = sim::counters().passes - passes - 1;
    if (skipped != 0) {
        const uint64_t cycles = (sim::now() - now) / skipped;
        pass_.add(cycles, skipped);
        pass_idle_ = std::min(pass_idle_, cycles);
    }
    pass_read_chip_ = false;
    pass_writes_.clear();
    last_boundary_ = sim::now();
    boundary_seen_ = true;
    handler_cycles_in_pass_ = 0;
}

// The pass that ended here repeated, reading nothing but registers, the SRAM words it used and
// flash: from the same registers and words it runs again instruction for instruction,
// whatever the rest of SRAM and the chip hold, makes the same writes to the chip and leaves
// all it touched as it found it, as long as those writes still change nothing.
void ImageCore::keep_steady_pass(uint64_t period)
{
    steady_.valid = true;
    steady_.period = period;
    steady_.access_cost = sim::costs().register_access;
    steady_.writes = pass_writes_;
    steady_.read.clear();
    steady_.stored.clear();
    const uint8_t *sram = core_->sram();
    for (std::size_t i = 0; i < footprint_.size(); ++i) {
        const uint32_t word = footprint_[i] & ~emu::sram_word_stored_first;
        uint32_t value = 0;
        std::memcpy(&value, sram + 4u * word, 4);
        const bool stored_first = (footprint_[i] & emu::sram_word_stored_first) != 0;
        (stored_first ? steady_.stored : steady_.read).add(word, value, footprint_last_[i]);
    }
    steady_.log.swap(footprint_log_);
    steady_.registers = pass_registers_;
}

// The words the steady pass stores before it reads them (its stack frames, below the stack
// pointer between passes) do not steer it, but a skipped pass would have left its values
// there, over what an exception frame or a handler put.
void ImageCore::leave_as_steady_pass_would()
{
    uint8_t *sram = core_->sram();
    for (std::size_t i = 0; i < steady_.stored.words.size(); ++i) {
        std::memcpy(sram + 4u * steady_.stored.words[i], &steady_.stored.values[i], 4);
    }
}

// An interrupt (or anything else) since may have changed the chip and other SRAM, but not
// what the steady pass works on.
bool ImageCore::steady_pass_holds() const
{
    if (steady_.registers != pass_registers_ || steady_.access_cost != sim::costs().register_access) {
        return false;
    }
    for (const ChipWrite &w : steady_.writes) {
        if (!sim::bus::write_changes_nothing(w.address, w.size, w.value)) {
            return false;
        }
    }
    const uint8_t *sram = core_->sram();
    for (std::size_t i = 0; i < steady_.read.words.size(); ++i) {
        if (std::memcmp(&steady_.read.values[i], sram + 4u * steady_.read.words[i], 4) != 0) {
            return false;
        }
    }
    return true;
}

// An interrupt comes in a pass that has run as the steady pass so far: where in the pass it
// came, and what SRAM and the registers held.
void ImageCore::thread_interrupted()
{
    interrupted_.taken = pass_is_steady_ && steady_.valid && resume_mid_pass_ && footprint_tracked_;
    if (!interrupted_.taken) {
        return;
    }
    interrupted_.accesses = core_->sram_accesses();
    interrupted_.thread_cycles = sim::now() - last_boundary_ - handler_cycles_in_pass_;
    const uint8_t *sram = core_->sram();
    interrupted_.ram.assign(sram, sram + (used_ram_end_ - emu::sram_base));
    interrupted_.registers.resize(std::size(pass_registers) + fp_registers);
    core_->read_registers(pass_registers, std::size(pass_registers), true,
                          interrupted_.registers.data());
}

// Why the rest can be skipped: the pass so far is the steady pass's, run from its state, so at
// the interrupt every register and word held what they held at the same access of the steady
// pass. The rest is a program run from there: when the handler left the registers as they
// were, and every word it changed is one the rest stores whole before it reads it, or never
// touches, the rest executes as the steady pass's did (the induction of steady_pass_holds),
// makes its chip writes, which change nothing now, and ends at the boundary with the steady
// pass's registers and every word it touched as the steady pass left it.
bool ImageCore::rest_of_pass_unchanged()
{
    std::vector<uint32_t> &now = pass_registers_;
    now.resize(interrupted_.registers.size());
    core_->read_registers(pass_registers, std::size(pass_registers), true, now.data());
    if (now != interrupted_.registers || steady_.access_cost != sim::costs().register_access) {
        return false;
    }
    const uint32_t before = interrupted_.accesses;
    for (const ChipWrite &w : steady_.writes) {
        if (w.after_accesses >= before && !sim::bus::write_changes_nothing(w.address, w.size, w.value)) {
            return false;
        }
    }
    // The words the handler (or its frame) changed, marked with this interrupt's stamp.
    const uint8_t *sram = core_->sram();
    const std::vector<unsigned char> &then = interrupted_.ram;
    if (++changed_stamp_ == 0) {
        std::fill(changed_.begin(), changed_.end(), 0);
        changed_stamp_ = 1;
    }
    changed_.resize(then.size() / 4u);
    bool any = false;
    constexpr std::size_t chunk = 16;  // words: most of SRAM is as it was, a chunk at a time
    for (std::size_t first = 0; first < changed_.size(); first += chunk) {
        const std::size_t words = std::min(chunk, changed_.size() - first);
        if (std::memcmp(sram + 4u * first, then.data() + 4u * first, 4u * words) == 0) {
            continue;
        }
        for (std::size_t word = first; word < first + words; ++word) {
            if (std::memcmp(sram + 4u * word, then.data() + 4u * word, 4) != 0) {
                changed_[word] = changed_stamp_;
                any = true;
            }
        }
    }
    if (!any) {
        return true;
    }
    for (std::size_t i = before; i < steady_.log.size(); ++i) {
        const uint32_t word = steady_.log[i] & ~emu::sram_word_stored_first;
        if (word >= changed_.size()) {
            return false;  // outside the RAM compared: nothing known of it
        }
        if (changed_[word] == changed_stamp_) {
            if ((steady_.log[i] & emu::sram_word_stored_first) == 0) {
                return false;  // read (or partly stored) as the handler left it
            }
            changed_[word] = 0;  // stored whole: what the handler left does not matter
        }
    }
    return true;
}

void ImageCore::thread_resumed()
{
    if (!interrupted_.taken) {
        return;
    }
    interrupted_.taken = false;
    if (interrupted_.thread_cycles > steady_.period || !rest_of_pass_unchanged()) {
        pass_is_steady_ = false;
        return;
    }
    if (!sim::bus::skip_quiet(steady_.period - interrupted_.thread_cycles)) {
        return;  // the rest runs, as the steady pass's did
    }
    uint8_t *sram = core_->sram();
    const uint32_t before = interrupted_.accesses;
    for (const SteadyWords *words : {&steady_.read, &steady_.stored}) {
        for (std::size_t i = 0; i < words->words.size(); ++i) {
            if (words->last_access[i] > before) {
                std::memcpy(sram + 4u * words->words[i], &words->values[i], 4);
            }
        }
    }
    // The pass ends with the registers it started with, as it repeats.
    const std::vector<uint32_t> &now = pass_registers_;
    for (std::size_t i = 0; i < std::size(pass_registers); ++i) {
        if (now[i] != steady_.registers[i]) {
            core_->set_reg(pass_registers[i], steady_.registers[i]);
        }
    }
    for (unsigned n = 0; n < fp_registers; ++n) {
        const std::size_t i = std::size(pass_registers) + n;
        if (now[i] != steady_.registers[i]) {
            core_->set_sreg(n, steady_.registers[i]);
        }
    }
    ++resumed_mid_pass_;
}

// The core charges an entry and its stacking just before it reports the entry, and a return
// or a tail-chain just after it reports the return.
void ImageCore::charged(uint64_t cycles)
{
    const uint64_t start = sim::now();
    sim::bus::elapse(cycles);
    last_charge_start_ = start;
    if (return_due_) {
        return_due_ = false;
        // The core counts a tail-chain before it charges it.
        const bool chained = core_->counters().tail_chains != tail_chains_at_return_;
        handler_done(chained ? start : sim::now(), chained);
    }
}

void ImageCore::interrupt_entered(unsigned exception)
{
    if (open_handlers_.empty() && !in_handler_mode_) {
        in_handler_mode_ = true;
        handler_mode_start_ = last_charge_start_;
    }
    open_handlers_.push_back({exception, last_charge_start_});
}

void ImageCore::interrupt_returned(unsigned)
{
    if (open_handlers_.empty()) {
        return;  // none entered since the power-on
    }
    returning_ = open_handlers_.back();
    open_handlers_.pop_back();
    return_due_ = true;
    tail_chains_at_return_ = core_->counters().tail_chains;
}

void ImageCore::handler_done(uint64_t end, bool chained)
{
    const uint64_t cycles = end - returning_.start;
    if (returning_.exception == timer1a_exception) {
        handler_[0].add(cycles);
    } else if (returning_.exception == adc0_sequence0_exception) {
        handler_[1].add(cycles);
    } else {
        other_handlers_.add(cycles);
    }
    if (open_handlers_.empty() && !chained) {
        in_handler_mode_ = false;
        handler_cycles_in_pass_ += end - handler_mode_start_;
    }
}

uint32_t ImageCore::deepest_stack() const
{
    const uint8_t *sram = core_->sram();
    uint32_t lowest = stack_top_;
    for (uint32_t address = stack_bottom_; address < stack_top_; ++address) {
        if (sram[address - emu::sram_base] != stack_paint) {
            lowest = address;
            break;
        }
    }
    const uint32_t lowest_sp = core_->counters().lowest_sp;
    if (lowest_sp < lowest) {
        lowest = lowest_sp;
    }
    return stack_top_ - lowest;
}

std::string ImageCore::function_at(uint32_t address) const
{
    for (const auto &[name, symbol] : image_.symbols) {
        if (symbol.address == (address & ~1u) && symbol.size != 0) {
            return name;
        }
    }
    return "the handler at " + std::to_string(address);
}

std::string ImageCore::report(uint32_t stack_proof, std::string &failure) const
{
    const uint32_t vectors = sim::bus::vtor();
    auto handler_name = [&](unsigned exception) {
        return function_at(core_->read_word(vectors + 4u * exception));
    };
    std::string out = "figures of the image on the emulated Cortex-M4F (cycles of the 40 MHz clock):\n";
    char line[200];
    const unsigned exceptions[2] = {timer1a_exception, adc0_sequence0_exception};
    double per_tick = 0;
    for (unsigned i = 0; i < 2; ++i) {
        std::snprintf(line, sizeof line,
                      "  %-24s worst %" PRIu64 ", mean %.1f over %" PRIu64
                      " runs (entry and return included)\n",
                      handler_name(exceptions[i]).c_str(), handler_[i].worst, handler_[i].mean(),
                      handler_[i].runs);
        out += line;
        per_tick += handler_[i].mean();
    }
    std::snprintf(line, sizeof line,
                  "  %-24s idle %" PRIu64 ", busiest %" PRIu64 ", mean %.1f over %" PRIu64
                  " passes (interrupt entry, handlers and return excluded)\n",
                  "loop pass", pass_.runs != 0 ? pass_idle_ : 0, pass_.worst, pass_.mean(),
                  pass_.runs);
    out += line;
    std::snprintf(line, sizeof line,
                  "  both handlers take %.2f%% of the %" PRIu32 "-cycle tick (their means)\n",
                  100.0 * per_tick / tick_cycles, tick_cycles);
    out += line;
    const uint32_t deepest = deepest_stack();
    const uint32_t stack_size = stack_top_ - stack_bottom_;
    const bool overflowed = deepest > stack_size;
    const bool above_proof = stack_proof != 0 && deepest > stack_proof;
    failure.clear();
    std::snprintf(line, sizeof line, "  deepest stack reached %" PRIu32 " of %" PRIu32 " bytes%s",
                  deepest, stack_size, overflowed ? ": DEEPER THAN THE STACK" : "");
    out += line;
    if (stack_proof != 0) {
        std::snprintf(line, sizeof line, "; the stack proof's worst case %" PRIu32 "%s",
                      stack_proof, above_proof ? ": ABOVE THE PROOF, the proof is wrong" : "");
        out += line;
    }
    out += '\n';
    if (overflowed) {
        failure = "the stack reached " + std::to_string(deepest) + " bytes, deeper than the image's own stack of " +
                  std::to_string(stack_size) + " bytes (__stack_bottom to __STACK_TOP)";
    } else if (above_proof) {
        failure = "the stack reached deeper than the image's stack proof allows (" + std::to_string(deepest) +
                  " of its worst case " + std::to_string(stack_proof) + " bytes): the proof is wrong";
    }
    return out;
}

void ImageCore::set_handler_memo(bool on)
{
    handler_memo_ = on;
    memo_in_force();
}

void ImageCore::memo_in_force()
{
    memo_->set_enabled(handler_memo_ && !keep_flash_);
}

}  // namespace image_core
