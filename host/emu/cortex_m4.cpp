// The emulated core: set-up, the run loop, registers, observation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core_impl.h"
#include "cycle_table.h"

namespace emu {

namespace {

constexpr uint64_t never = 0xFFFF'FFFE;  // an `until` that no Thumb fetch reaches

// Registers r0 to r12 rely on two matching orders: Reg values 0 to 12 are the register numbers,
// and Unicorn's R0 to R12 ids are consecutive. The others are mapped by name. A value outside both
// groups throws, so a new Reg needs a case here.
int uc_register(Reg r)
{
    const auto n = static_cast<unsigned>(r);
    if (n <= 12) {
        return UC_ARM_REG_R0 + static_cast<int>(n);
    }
    switch (r) {
    case Reg::sp: return UC_ARM_REG_SP;
    case Reg::lr: return UC_ARM_REG_LR;
    case Reg::pc: return UC_ARM_REG_PC;
    case Reg::xpsr: return UC_ARM_REG_XPSR;
    case Reg::msp: return UC_ARM_REG_MSP;
    case Reg::psp: return UC_ARM_REG_PSP;
    case Reg::primask: return UC_ARM_REG_PRIMASK;
    case Reg::control: return UC_ARM_REG_CONTROL;
    case Reg::fpscr: return UC_ARM_REG_FPSCR;
    case Reg::basepri: return UC_ARM_REG_BASEPRI;
    case Reg::faultmask: return UC_ARM_REG_FAULTMASK;
    default: throw std::logic_error("no such register");
    }
}

// r0-r14 by number.
int core_reg(int n)
{
    // 13 gives SP and anything above gives LR. A negative number is not filtered, so a caller must
    // test for the -1 of an absent index register first.
    return n <= 12 ? UC_ARM_REG_R0 + n : (n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR);
}

}  // namespace

// ---- set-up ----

CortexM4::Impl::Impl(const Image &image, SystemBus &bus_, Options options_)
    : bus(bus_), options(options_), flash(flash_size, 0xFF), ram(sram_size, 0),
      segments(image.segments), flash_blocks(flash_size / 2, nullptr), site_at(flash_size / 2, false)
{
    // The end is computed in 64 bits so that a segment near the top of the address space cannot
    // wrap: 0xFFFFFFF0 plus 0x20 bytes gives 0x100000010, where 32 bits would give 0x10 and pass
    // for flash.
    for (const Segment &segment : segments) {
        const uint64_t end = uint64_t{segment.address} + segment.bytes.size();
        const bool in_flash = end <= flash_base + uint64_t{flash_size};
        const bool in_sram = segment.address >= sram_base && end <= uint64_t{sram_base} + sram_size;
        if (!in_flash && !in_sram) {
            throw ImageError("segment at " + hex(segment.address) + " lies outside flash and SRAM");
        }
    }
    // emplace keeps the first name met for an address, so aliases of one function share a single
    // entry.
    for (const auto &[name, symbol] : image.symbols) {
        if (symbol.function) {
            function_names.emplace(symbol.address, name);
        }
    }
    // Each function's code: its size, or up to the next function (assembly without .size).
    for (auto where = function_names.begin(); where != function_names.end(); ++where) {
        const auto next = std::next(where);
        const Symbol &symbol = image.symbols.find(where->second)->second;
        // A function at 0x200 without a size, followed by one at 0x240, gets 0x40 bytes. The last
        // function without a size has nothing to bound it: its end equals its start and the test
        // below drops it.
        const uint32_t end = symbol.size != 0 ? where->first + symbol.size
                             : next != function_names.end() ? next->first
                                                            : where->first;
        if (end > where->first && end <= flash_size) {
            code_ranges.emplace_back(where->first, end - where->first);
        }
    }
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    // UC_MODE_MCLASS would give a Cortex-M33 whatever the model says; Thumb with the M4
    // model is a real M-profile Cortex-M4.
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "cpu model");
    // Mapping follows the model choice because Unicorn accepts a CPU model only before the engine
    // is initialised, and mapping memory initialises it.
    map_memory();
}

CortexM4::Impl::~Impl()
{
    uc_close(uc);
}

// Reads vector table entries 2 to 15, the words at addresses 8 to 60, and keys the traps by
// handler address with the Thumb bit cleared. Handlers shared by several vectors collapse into one
// entry. The result depends on the flash contents, so it has to be rebuilt whenever these change.
void CortexM4::Impl::find_trap_handlers()
{
    traps.clear();
    auto name_of = [this](uint32_t handler) {
        const auto where = function_names.find(handler);
        return where != function_names.end() ? where->second : "handler at " + hex(handler);
    };
    for (unsigned n = 2; n < 16; ++n) {
        const uint32_t entry = word_at(4 * n);
        if (entry != 0) {
            traps.emplace(entry & ~1U, name_of(entry & ~1U));
        }
    }
}

// ---- running ----

const Block &CortexM4::Impl::block_at(uint32_t address, uint32_t size)
{
    // Two caches: flash_blocks answers by start address alone and holds the block last used there,
    // while the map keeps every size seen. The size must match because one start address can be
    // translated to different lengths, for example when run_loop ends a translation early before
    // an FP instruction.
    const bool in_flash = address < flash_size;
    if (in_flash) {
        const Block *known = flash_blocks[address >> 1];
        if (known != nullptr && known->size == size) {
            return *known;
        }
    }
    // Address 0x100 with size 0x20 gives the key 0x0000010000000020. The map owns the blocks
    // through unique_ptr, so the pointers in flash_blocks and `current` survive a rehash, but not
    // a clear.
    const uint64_t key = uint64_t{address} << 32 | size;
    auto &slot = blocks[key];
    if (!slot) {
        const uint8_t *code = memory_at(address, size);
        // Code outside flash and SRAM gets a shared block without instructions. Its single zero in
        // cycles_before keeps total_cycles() and charge_prefix() valid. The slot stays empty, so a
        // later call looks at the memory again.
        if (code == nullptr) {
            static const Block empty = [] {
                Block b;
                b.cycles_before.push_back(0);
                return b;
            }();
            return empty;
        }
        slot = std::make_unique<Block>(decoder.decode(code, address, size));
    }
    if (in_flash) {
        flash_blocks[address >> 1] = slot.get();
    }
    return *slot;
}

// The cycle counter and the bus's time advance together here, which keeps peripherals in step with
// the core.
void CortexM4::Impl::charge(uint64_t cycles)
{
    if (cycles != 0) {
        counters.cycles += cycles;
        bus.elapse(cycles);
    }
}

void CortexM4::Impl::charge_prefix(uint32_t index)
{
    const Block &block = *current;
    index = std::min(index, block.instruction_count());
    if (index <= charged_index) {
        return;
    }
    counters.instructions += index - charged_index;
    if (coverage != nullptr && !block.coverage_noted) {
        for (uint32_t i = charged_index; i < index; ++i) {
            coverage->note(block.addresses[i], mark::executed);
        }
    }
    const uint32_t cycles = block.cycles_before[index] - block.cycles_before[charged_index];
    charged_index = index;
    charge(cycles);
}

void CortexM4::Impl::finish_block(bool taken)
{
    const Block &block = *current;
    const bool refill = block.conditional_exit && taken && charged_index < block.instruction_count();
    charge_prefix(block.instruction_count());
    if (coverage != nullptr) {
        block.coverage_noted = true;  // every instruction of it has run: marked
        if (block.conditional_exit) {
            coverage->note(block.addresses.back(), taken ? mark::taken : mark::fell_through);
        }
    }
    if (refill) {
        charge(cycles::refill);
    }
    if (block.writes_basepri) {
        mask_basepri();
    }
    if (block.closes_monitor) {
        monitor_may_be_open = false;
    }
    current = nullptr;
}

// Unicorn's BASEPRI keeps all eight bits an MSR writes. Its MSR ends the translated block, so
// the bits the chip lacks are dropped before the next block reads them (MRS) or the core
// compares priorities with them.
void CortexM4::Impl::mask_basepri()
{
    const uint32_t basepri = read(UC_ARM_REG_BASEPRI);
    if ((basepri & ~implemented_priority_bits) != 0) {
        write(UC_ARM_REG_BASEPRI, basepri & implemented_priority_bits);
    }
}

int CortexM4::Impl::execution_priority()
{
    int priority = active.empty() ? thread_priority : active_priority.back();
    if ((read(UC_ARM_REG_PRIMASK) & 1U) != 0) {
        priority = std::min(priority, 0);
    }
    const auto basepri = static_cast<int>(read(UC_ARM_REG_BASEPRI) & implemented_priority_bits);
    if (basepri != 0) {
        priority = std::min(priority, basepri);
    }
    if ((read(UC_ARM_REG_FAULTMASK) & 1U) != 0) {
        priority = std::min(priority, hard_fault_priority);
    }
    return priority;
}

// The debugger's mask holds interrupts back beside the execution priority, not through it: it
// is no register of the core, and a fault's escalation does not see it.
bool CortexM4::Impl::interrupt_preempts(int priority)
{
    return !debugger_masks_interrupts && priority < execution_priority();
}

bool CortexM4::Impl::in_it_block()
{
    // The IT state is split over xPSR bits 26:25 and 15:10; it is zero outside an IT block.
    return (read(UC_ARM_REG_XPSR) & 0x0600'FC00U) != 0;
}

bool CortexM4::Impl::fpu_enabled()
{
    // CP10 access is CPACR bits 21:20: 3 is full access and 1 is privileged only. Handler mode is
    // privileged whatever CONTROL says, so CONTROL's low bit counts only while no exception is
    // active.
    const uint32_t cp10 = (bus.cpacr() >> 20) & 3U;
    if (cp10 == 3) {
        return true;
    }
    const bool unprivileged = active.empty() && (read(UC_ARM_REG_CONTROL) & 1U) != 0;
    return cp10 == 1 && !unprivileged;
}

// The PC of a bus access. Without a per-instruction hook Unicorn's PC inside an access is the
// start of the block; the core registers are exact, though. So the access is matched against
// the block's register-addressed loads and stores from the last one matched on: the first whose
// address range, computed from the registers now, holds it.
uint32_t CortexM4::Impl::locate_access(uint32_t address, unsigned size, bool store, bool charge_it)
{
    if (current == nullptr) {
        return read(UC_ARM_REG_PC);
    }
    const Block &block = *current;
    if (hooked_site_pc != 0) {
        // The block holds ambiguous sites, all hooked: the last one that began made the access.
        const uint32_t index = block.index_of(hooked_site_pc);
        // The site must also agree on load or store; when none does, the search by address range
        // below takes over. Charging up to index + 1 includes the accessing instruction itself.
        for (const AccessSite &site : block.sites) {
            if (site.instruction == index && site.store == store) {
                if (charge_it) {
                    charge_prefix(index + 1U);
                }
                return hooked_site_pc;
            }
        }
    }
    for (uint32_t i = access_cursor; i < block.sites.size(); ++i) {
        const AccessSite &site = block.sites[i];
        if (site.store != store || (site.stack && charge_it)) {
            continue;  // the stack is SRAM: only a faulting access can be SP-based
        }
        uint32_t base = read(core_reg(site.base));
        // With a base of 0x20000100 and 16 bytes, the range starts at 0x200000F0.
        if (site.decrement_before) {
            base -= site.total;
        } else {
            // Address arithmetic is unsigned and wraps modulo 2^32 as on the core, so a subtracted
            // index or a negative offset needs no special case.
            uint32_t index = site.index >= 0 ? read(core_reg(site.index)) << site.shift : 0;
            base += site.index_sign < 0 ? 0U - index : index;
            base += static_cast<uint32_t>(site.offset);
        }
        // One unsigned comparison checks both ends. For base 0x20000010 and 8 bytes, address
        // 0x20000014 gives 4 and matches, while 0x2000000C wraps to 0xFFFFFFFC and does not.
        if (address - base < site.total) {
            // A multi-word transfer arrives as several accesses, so the cursor stays on its site
            // until the last byte is reached. For two words, the access at base + 0 keeps i and
            // the one at base + 4 moves to i + 1.
            access_cursor = address + size >= base + site.total ? i + 1 : i;
            if (charge_it) {
                charge_prefix(uint32_t{site.instruction} + 1U);
            }
            return block.addresses[site.instruction];
        }
    }
    // No site matched: the block's start stands in for the PC and nothing is charged here, which
    // leaves the cost to a later charge of the block.
    ++counters.unlocated_accesses;
    return block.address;
}

void CortexM4::Impl::note_sp(uint32_t sp)
{
    if (sp < counters.lowest_sp) {
        counters.lowest_sp = sp;
    }
}

Stop CortexM4::Impl::run_loop(bool stepping, uint64_t steps)
{
    if (!hooks_installed) {
        install_hooks();
    }
    if (terminal) {
        return last_stop;
    }
    if (monitor_clear_due) {
        monitor_clear_due = false;
        clear_exclusive_monitor();
    }
    bus_stop_seen = false;
    bus_stop_pc = 0;
    steps_left = steps;
    counting_steps = stepping;
    if (stepping && steps == 0) {
        return last_stop = Stop::steps_done;
    }
    if (thumb_clear) {
        // The first instruction faults with INVSTATE; UsageFault is disabled, so HardFault.
        const uint32_t pc = read(UC_ARM_REG_PC) & ~1U;
        raise_fault("invalid state (Thumb bit clear) at pc " + hex(pc) + ", from the reset vector", pc);
        thumb_clear = false;
        if (terminal) {
            return last_stop;
        }
        if (hard_fault_caught) {
            hard_fault_caught = false;
            return last_stop = Stop::vector_catch;
        }
    }
    uint64_t until = never;
    for (;;) {
        cause = Cause::none;
        current = nullptr;
        resume_pc = 0;
        const uint32_t pc = read(UC_ARM_REG_PC);
        const uc_err err = uc_emu_start(uc, pc | 1U, until, 0, 0);
        if (resume_pc != 0) {
            write(UC_ARM_REG_PC, resume_pc | 1U);
        }
        if (current != nullptr) {
            // Ended without a hook: the block ran to its end (WFI, `until`).
            finish_block(false);
        }
        if (fp_prefix_run) {
            fp_prefix_run = false;
            until = never;
            check(uc_ctl_remove_cache(uc, fault_pc & ~0xFFFU, (fault_pc & ~0xFFFU) + 0x1000U),
                  "remove cache");
            if (cause == Cause::none && read(UC_ARM_REG_PC) == fault_pc) {
                cause = Cause::fp_disabled;
            } else if (cause == Cause::none) {
                return last_stop = Stop::halted;
            }
            if (cause == Cause::fp_disabled) {
                raise_fault("FP instruction at pc " + hex(fault_pc) +
                                " while CPACR denies CP10/CP11 (no coprocessor)",
                            fault_pc);
                if (terminal) {
                    return last_stop;
                }
                if (hard_fault_caught) {
                    hard_fault_caught = false;
                    return last_stop = Stop::vector_catch;
                }
                continue;
            }
        }
        bool go_on = false;
        const Stop stop = act_on(cause, err, go_on);
        if (!go_on) {
            return last_stop = stop;
        }
        if (hard_fault_caught) {
            hard_fault_caught = false;
            return last_stop = Stop::vector_catch;
        }
        if (cause == Cause::fp_disabled) {
            // Run the block's instructions before the FP one: a translation that ends there.
            check(uc_ctl_remove_cache(uc, fault_pc & ~0xFFFU, (fault_pc & ~0xFFFU) + 0x1000U),
                  "remove cache");
            fp_prefix_run = true;
            until = fault_pc;
        }
    }
}

Stop CortexM4::Impl::act_on(Cause seen, uc_err err, bool &go_on)
{
    go_on = false;
    switch (seen) {
    case Cause::bus_stop:
        return Stop::bus;
    case Cause::steps_done:
        return Stop::steps_done;
    case Cause::breakpoint:
        return Stop::breakpoint;
    case Cause::interrupt:
        if (active.empty() && thread_interrupted) {
            thread_interrupted();
        }
        if (!replayed_from_thread()) {
            take_exception(pending_number, pending_priority, read(UC_ARM_REG_PC), "");
        } else if (thread_resumed) {
            thread_resumed();
        }
        break;
    case Cause::exception_return:
        exception_return(exc_return_value);
        break;
    case Cause::fault:
        raise_fault(fault_text, fault_pc);
        break;
    case Cause::svc: {
        // SVC is synchronous: when SVCall cannot preempt (PRIMASK, or a handler of its priority
        // or more urgent) it escalates to HardFault, returning after the SVC all the same.
        const int priority = execution_priority();
        if (svcall_priority < priority) {
            take_exception(11, svcall_priority, fault_pc + 2U, "SVCall");
        } else {
            raise_fault("SVC at pc " + hex(fault_pc) + " with execution priority " +
                            std::to_string(priority) + " (SVCall cannot be taken)",
                        fault_pc + 2U);
        }
        break;
    }
    case Cause::fp_disabled: {
        const uint32_t pc = read(UC_ARM_REG_PC);
        if (pc == fault_pc) {
            raise_fault("FP instruction at pc " + hex(fault_pc) +
                            " while CPACR denies CP10/CP11 (no coprocessor)",
                        fault_pc);
            cause = Cause::fault;
        }
        break;
    }
    case Cause::trap_reached: {
        terminal = true;
        handler_name = traps[trap_address];
        if (reason.empty()) {
            reason = "reached without an exception (LR " + hex(read(UC_ARM_REG_LR)) + ")";
        }
        message = "stopped in " + handler_name + ": " + reason;
        return Stop::fault_handler;
    }
    case Cause::none: {
        const uint32_t pc = read(UC_ARM_REG_PC);
        const uint8_t *code = memory_at(pc - 2, 2);
        terminal = true;
        if (err == UC_ERR_OK && code != nullptr && decoder.is_wfi(code, pc - 2, 2)) {
            message = "halted: WFI at pc " + hex(pc - 2) + " (sleep is not modelled)";
        } else {
            message = "halted: the emulator stopped at pc " + hex(pc) + ": " + uc_strerror(err);
        }
        return Stop::halted;
    }
    }
    if (terminal) {
        return last_stop;
    }
    go_on = true;
    return Stop::bus;
}

// ---- memory ----

const uint8_t *CortexM4::Impl::memory_at(uint32_t address, uint32_t size) const
{
    // The sum is 64-bit so that it cannot wrap, and the whole range must lie in one memory: a
    // range that crosses an end gives null.
    if (uint64_t{address} + size <= flash_size) {
        return flash.data() + address;
    }
    if (address >= sram_base && uint64_t{address} + size <= uint64_t{sram_base} + sram_size) {
        return ram.data() + (address - sram_base);
    }
    return nullptr;
}

// memcpy allows any alignment. An address outside flash and SRAM reads as 0, which a caller cannot
// tell from a stored 0.
uint32_t CortexM4::Impl::word_at(uint32_t address) const
{
    const uint8_t *at = memory_at(address, 4);
    uint32_t value = 0;
    if (at != nullptr) {
        std::memcpy(&value, at, 4);
    }
    return value;
}

bool CortexM4::Impl::sram_range(uint32_t address, uint32_t size) const
{
    return address >= sram_base && uint64_t{address} + size <= uint64_t{sram_base} + sram_size;
}

// ---- registers ----

uint32_t CortexM4::Impl::read(int uc_reg) const
{
    // The result of the read is not checked, so the zero is what a failed read returns; write()
    // throws instead.
    uint32_t value = 0;
    uc_reg_read(uc, uc_reg, &value);
    return value;
}

void CortexM4::Impl::write(int uc_reg, uint32_t value)
{
    check(uc_reg_write(uc, uc_reg, &value), "register write");
}

// Writing IPSR does not rebuild Unicorn's cached mode flags; an APSR write does.
void CortexM4::Impl::rebuild_mode_flags()
{
    // The value does not change; the write itself triggers the rebuild.
    write(UC_ARM_REG_APSR_NZCV, read(UC_ARM_REG_APSR_NZCV));
}

// ---- the public face ----

CortexM4::CortexM4(const Image &image, SystemBus &bus, Options options)
    : impl_(std::make_unique<Impl>(image, bus, options))
{
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
CortexM4::~CortexM4() = default;

// Takes effect at the next reset, which fills SRAM with it.
void CortexM4::set_sram_paint(uint8_t value)
{
    impl_->paint = value;
}

// Restores flash to its erased state plus the image's flash segments, undoing anything written
// since. SRAM segments are left to the reset, which must come last because it reads SP and PC from
// the vector table.
void CortexM4::power_on()
{
    Impl &c = *impl_;
    std::fill(c.flash.begin(), c.flash.end(), uint8_t{0xFF});
    for (const Segment &segment : c.segments) {
        if (segment.address < sram_base) {
            std::copy(segment.bytes.begin(), segment.bytes.end(), c.flash.data() + segment.address);
        }
    }
    reset_keeping_flash();
}

// After writing through this pointer, call flash_changed(), or translations and decoded blocks of
// the old code stay in use.
uint8_t *CortexM4::flash()
{
    return impl_->flash.data();
}

// Unicorn's translations are dropped for the given range, but all decoded blocks go, wherever they
// start. `current` and flash_blocks point into `blocks`, so none of them may outlive the clear.
// The vector table may have changed too, hence the new search for trap handlers.
void CortexM4::flash_changed(uint32_t address, uint32_t size)
{
    Impl &c = *impl_;
    c.drop_translations(address, size);
    // Decoded blocks hold the old instructions and their costs.
    c.current = nullptr;
    c.blocks.clear();
    std::fill(c.flash_blocks.begin(), c.flash_blocks.end(), nullptr);
    if (c.hooks_installed) {
        c.find_trap_handlers();
    }
}

void CortexM4::reset_keeping_flash()
{
    Impl &c = *impl_;
    c.resumed_mid_block = false;
    std::fill(c.ram.begin(), c.ram.end(), c.paint);
    for (const Segment &segment : c.segments) {
        if (segment.address >= sram_base) {
            std::copy(segment.bytes.begin(), segment.bytes.end(), c.ram.data() + (segment.address - sram_base));
        }
    }
    check(uc_ctl_remove_cache(c.uc, flash_base, flash_base + flash_size), "remove cache");
    c.blocks.clear();
    std::fill(c.flash_blocks.begin(), c.flash_blocks.end(), nullptr);
    c.write(UC_ARM_REG_XPSR, 0x0100'0000U);  // thread mode first, so that CONTROL takes SPSEL
    c.write(UC_ARM_REG_CONTROL, 0);
    for (int r = 0; r <= 12; ++r) {
        c.write(UC_ARM_REG_R0 + r, 0);
    }
    for (int s = 0; s < 32; ++s) {
        c.write(UC_ARM_REG_S0 + s, 0);
    }
    c.write(UC_ARM_REG_FPSCR, 0);
    c.write(UC_ARM_REG_PSP, 0);
    c.write(UC_ARM_REG_MSP, c.word_at(0) & ~3U);
    c.write(UC_ARM_REG_LR, 0xFFFF'FFFFU);
    c.write(UC_ARM_REG_PRIMASK, 0);
    c.write(UC_ARM_REG_BASEPRI, 0);
    c.write(UC_ARM_REG_FAULTMASK, 0);
    // The reset vector's bit 0 is EPSR.T; PC takes the rest.
    c.write(UC_ARM_REG_PC, c.word_at(4) | 1U);
    c.thumb_clear = (c.word_at(4) & 1U) == 0;
    c.rebuild_mode_flags();
    c.monitor_may_be_open = true;
    c.clear_exclusive_monitor();
    c.active.clear();
    c.active_priority.clear();
    c.counters = Counters{};
    c.terminal = false;
    c.last_stop = Stop::bus;
    c.handler_name.clear();
    c.reason.clear();
    c.message.clear();
    c.bus_stop_pc = 0;
    c.skip_entry_callback = false;
    if (c.hooks_installed) {
        c.find_trap_handlers();
    }
}

// Removes the per-instruction hook a former step() may have left. The 0 is no limit: run_loop
// looks at a zero count only when stepping.
Stop CortexM4::run()
{
    impl_->remove_step_hook();
    return impl_->run_loop(false, 0);
}

// Zero instructions reports steps_done without starting the engine, unless the core is already
// terminal.
Stop CortexM4::step(uint64_t instructions)
{
    if (!impl_->options.stepping) {
        impl_->add_step_hook();
    }
    return impl_->run_loop(true, instructions);
}

// Must come before the first run, which installs the hooks. The Thumb bit is cleared, so a
// function pointer's value works as the address.
void CortexM4::on_thread_entry(uint32_t address, std::function<void()> callback)
{
    if (impl_->hooks_installed) {
        throw std::logic_error("CortexM4::on_thread_entry after the first run");
    }
    impl_->entry_callbacks.emplace_back(address & ~1U, std::move(callback));
}

uint32_t CortexM4::reg(Reg r) const
{
    const uint32_t value = impl_->read(uc_register(r));
    return r == Reg::xpsr ? impl_->shown_xpsr(value) : value;
}

void CortexM4::set_reg(Reg r, uint32_t value)
{
    if (r == Reg::xpsr) {
        impl_->thumb_clear = (value & xpsr_thumb) == 0;
        value |= xpsr_thumb;
    }
    impl_->write(uc_register(r), r == Reg::pc        ? value | 1U
                                 : r == Reg::basepri ? value & implemented_priority_bits
                                                     : value);
    impl_->rebuild_mode_flags();
    impl_->skip_entry_callback = false;
}

uint32_t CortexM4::sreg(unsigned n) const
{
    // The number wraps at 32, so 33 reads S1.
    return impl_->read(UC_ARM_REG_S0 + static_cast<int>(n % 32));
}

void CortexM4::set_sreg(unsigned n, uint32_t bits)
{
    impl_->write(UC_ARM_REG_S0 + static_cast<int>(n % 32), bits);
}

void CortexM4::read_registers(const Reg *regs, unsigned count, bool with_fp,
                              uint32_t *values) const
{
    constexpr unsigned batch = 64;
    int ids[batch];
    void *out[batch];
    const unsigned total = count + (with_fp ? 32u : 0u);
    for (unsigned first = 0; first < total; first += batch) {
        const unsigned n = std::min(batch, total - first);
        for (unsigned i = 0; i < n; ++i) {
            const unsigned k = first + i;
            ids[i] = k < count ? uc_register(regs[k]) : UC_ARM_REG_S0 + static_cast<int>(k - count);
            values[k] = 0;
            out[i] = &values[k];
        }
        uc_reg_read_batch(impl_->uc, ids, out, static_cast<int>(n));
    }
    for (unsigned k = 0; k < count; ++k) {
        if (regs[k] == Reg::xpsr) {
            values[k] = impl_->shown_xpsr(values[k]);
        }
    }
}

uint8_t *CortexM4::sram()
{
    return impl_->ram.data();
}

const uint8_t *CortexM4::sram() const
{
    return impl_->ram.data();
}

uint32_t CortexM4::read_word(uint32_t address) const
{
    return impl_->word_at(address);
}

bool CortexM4::track_sram_footprint(bool on)
{
    Impl &c = *impl_;
    c.footprint_on = on && c.options.sram_callbacks;
    if (c.footprint_on && c.footprint_last.empty()) {
        c.footprint_seen.start();
        c.footprint_last.assign(sram_size / 4u, 0);
    }
    c.footprint.clear();
    c.footprint_log.clear();
    c.footprint_seen.next_round();
    return c.footprint_on;
}

void CortexM4::take_sram_footprint(std::vector<uint32_t> &words)
{
    Impl &c = *impl_;
    words.swap(c.footprint);
    c.footprint.clear();
    c.footprint_log.clear();
    c.footprint_seen.next_round();
}

void CortexM4::take_sram_footprint(std::vector<uint32_t> &words, std::vector<uint32_t> &last_access,
                                   std::vector<uint32_t> &log)
{
    Impl &c = *impl_;
    last_access.resize(c.footprint.size());
    for (size_t i = 0; i < c.footprint.size(); ++i) {
        last_access[i] = c.footprint_last[c.footprint[i] & ~sram_word_stored_first];
    }
    log.swap(c.footprint_log);
    take_sram_footprint(words);
}

uint32_t CortexM4::sram_accesses() const
{
    return static_cast<uint32_t>(impl_->footprint_log.size());
}

void CortexM4::on_thread_interrupted(std::function<void()> callback)
{
    impl_->thread_interrupted = std::move(callback);
}

void CortexM4::on_thread_resumed(std::function<void()> callback)
{
    impl_->thread_resumed = std::move(callback);
}

const std::string &CortexM4::fault_handler() const
{
    return impl_->handler_name;
}

const std::string &CortexM4::fault_reason() const
{
    return impl_->reason;
}

std::string CortexM4::stop_message() const
{
    return impl_->message;
}

uint32_t CortexM4::bus_stop_pc() const
{
    return impl_->bus_stop_pc;
}

// The innermost exception when several are nested; 0 means thread mode.
unsigned CortexM4::active_exception() const
{
    return impl_->active.empty() ? 0U : impl_->active.back();
}

size_t CortexM4::hooked_access_sites() const
{
    return impl_->hooked_sites;
}

// A live reference: the values go on changing while the core runs, and a reset starts them afresh.
// Copy it to compare two moments.
const Counters &CortexM4::counters() const
{
    return impl_->counters;
}

}  // namespace emu
