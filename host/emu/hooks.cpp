// The emulated core's memory map and Unicorn hooks. Hooks only note what they saw and stop the
// run; the run loop acts on it once uc_emu_start has returned.
#include <algorithm>
#include <cstring>

#include "core_impl.h"
#include "cycle_table.h"

namespace emu {

namespace {

// Unicorn gives a memory-mapped callback the offset into its window, not the address, so these
// bases also serve as the template argument that on_bus_read and on_bus_write add back.
constexpr uint32_t peripheral_base = 0x4000'0000;
constexpr uint32_t peripheral_size = 0x2000'0000;
constexpr uint32_t scs_base = 0xE000'E000;
constexpr uint32_t scs_size = 0x1000;

// The interrupt hook receives QEMU's own exception numbers, not the architecture's vector numbers:
// an SVC arrives as 2, although its vector is number 11.
constexpr int qemu_exception_exit = 8;  // QEMU's EXCP_EXCEPTION_EXIT: a branch to EXC_RETURN
constexpr int qemu_svc = 2;
constexpr int qemu_bkpt = 7;
constexpr int qemu_no_coprocessor = 17;
constexpr int qemu_invalid_state = 18;

void on_block(uc_engine *uc, uint64_t address, uint32_t size, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    if (c.clearing_monitor) {
        return;
    }
    const auto at = static_cast<uint32_t>(address);
    if (c.current != nullptr) {
        c.finish_block(at != c.current->address + c.current->size);
    }
    const bool mid_block = c.resumed_mid_block;
    c.resumed_mid_block = false;
    if (at - monitor_clear_page < monitor_clear_page_size) {
        // The image branched into the core's own page: the chip has nothing there.
        c.cause = Cause::fault;
        c.fault_text = "instruction fetch from unmapped address " + hex(at);
        c.fault_pc = at;
        uc_emu_stop(uc);
        return;
    }
    const Block &block = c.block_at(at, size);
    if (block.loads_exclusive) {
        c.monitor_may_be_open = true;
    }
    c.counters.longest_block_cycles = std::max(c.counters.longest_block_cycles,
                                               block.total_cycles() + cycles::refill);
    c.current = &block;
    c.charged_index = 0;
    c.access_cursor = 0;
    c.hooked_site_pc = 0;
    if (block.lowest_sp_offset < 0) {
        c.note_sp(c.read(UC_ARM_REG_SP) + static_cast<uint32_t>(block.lowest_sp_offset));
    }
    if (c.fp_prefix_run) {
        return;
    }
    if (c.bus.stop_requested()) {
        c.cause = Cause::bus_stop;
    } else {
        uint8_t priority = 0;
        const unsigned number = c.bus.pending_interrupt(priority);
        if (number != 0 && !(mid_block && c.interrupts_at_block_starts) &&
            c.interrupt_preempts(priority) && !c.in_it_block()) {
            c.cause = Cause::interrupt;
            c.pending_number = number;
            c.pending_priority = priority;
        } else if (block.first_fp >= 0 && !c.fpu_enabled()) {
            c.cause = Cause::fp_disabled;
            c.fault_pc = block.addresses[static_cast<size_t>(block.first_fp)];
        }
    }
    if (c.cause != Cause::none) {
        c.current = nullptr;  // nothing of this block runs
        c.resume_pc = at;
        uc_emu_stop(uc);
    }
}

void on_interrupt(uc_engine *uc, uint32_t intno, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    if (c.clearing_monitor) {
        return;
    }
    const uint32_t pc = c.read(UC_ARM_REG_PC);
    if (static_cast<int>(intno) == qemu_exception_exit) {
        if (c.current != nullptr) {
            c.finish_block(true);
        }
        c.cause = Cause::exception_return;
        c.exc_return_value = pc | 1U;
    } else {
        if (c.current != nullptr) {
            c.charge_prefix(c.current->index_of(pc));
        }
        c.fault_pc = pc;
        switch (static_cast<int>(intno)) {
        case qemu_svc:
            c.cause = Cause::svc;
            c.fault_pc = pc - 2;  // Unicorn's PC is past the (16-bit) SVC
            break;
        case qemu_bkpt:
            if (c.bkpt_halts) {
                c.cause = Cause::breakpoint;
                c.resume_pc = pc;
                break;
            }
            c.cause = Cause::fault;
            c.fault_text = "breakpoint instruction at pc " + hex(pc);
            break;
        case qemu_no_coprocessor:
            c.cause = Cause::fault;
            c.fault_text = "coprocessor instruction at pc " + hex(pc);
            break;
        case qemu_invalid_state:
            c.cause = Cause::fault;
            c.fault_text = "invalid state (Thumb bit clear) at pc " + hex(pc);
            break;
        default:
            c.cause = Cause::fault;
            c.fault_text = "processor exception " + std::to_string(intno) + " at pc " + hex(pc);
            break;
        }
    }
    c.current = nullptr;
    uc_emu_stop(uc);
}

bool on_invalid_memory(uc_engine *uc, uc_mem_type type, uint64_t address, int size,
                       int64_t, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const auto at = static_cast<uint32_t>(address);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const bool store = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    // The faulting instruction does not complete: nothing of it is charged.
    const uint32_t pc = fetch ? at : c.locate_access(at, static_cast<unsigned>(size), store, false);
    if (c.current != nullptr) {
        c.charge_prefix(std::min(c.current->index_of(pc), c.current->instruction_count()));
    }
    std::string what;
    if (fetch) {
        what = "instruction fetch from " + std::string(type == UC_MEM_FETCH_PROT ? "" : "unmapped ") +
               "address " + hex(at);
    } else if (type == UC_MEM_WRITE_PROT && at < flash_size) {
        what = "write to flash address " + hex(at) + " at pc " + hex(pc);
    } else {
        what = std::string(store ? "write to" : "read of") + " unmapped address " + hex(at) +
               " at pc " + hex(pc);
    }
    c.cause = Cause::fault;
    c.fault_text = what;
    c.fault_pc = pc;
    c.current = nullptr;
    uc_emu_stop(uc);
    return false;
}

bool on_invalid_instruction(uc_engine *uc, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const uint32_t pc = c.read(UC_ARM_REG_PC);
    if (c.current != nullptr) {
        c.charge_prefix(c.current->index_of(pc));
    }
    c.cause = Cause::fault;
    c.fault_text = "undefined instruction at pc " + hex(pc);
    c.fault_pc = pc;
    c.current = nullptr;
    uc_emu_stop(uc);
    return false;
}

// One instance exists per window. Offset 0x10 becomes 0x40000010 in the peripheral window and
// 0xE000E010 in the system control space.
template <uint32_t Base>
uint64_t on_bus_read(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const uint32_t address = Base + static_cast<uint32_t>(offset);
    // The pc must be known before the bus call: SystemBus is told which instruction makes the
    // access, and expects the cycles up to it to have been charged by then.
    const uint32_t pc = c.locate_access(address, size, false);
    const uint32_t value = c.bus.read(address, size, pc);
    // Only the first access that makes the bus ask for a stop is remembered, so later accesses of
    // the same block do not overwrite its pc. The run itself goes on until on_block sees the
    // request.
    if (!c.bus_stop_seen && c.bus.stop_requested()) {
        c.bus_stop_seen = true;
        c.bus_stop_pc = pc;
    }
    return value;
}

template <uint32_t Base>
void on_bus_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const uint32_t address = Base + static_cast<uint32_t>(offset);
    const uint32_t pc = c.locate_access(address, size, true);
    c.bus.write(address, size, static_cast<uint32_t>(value), pc);
    if (!c.bus_stop_seen && c.bus.stop_requested()) {
        c.bus_stop_seen = true;
        c.bus_stop_pc = pc;
    }
}

uint64_t on_sram_read(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    if (c.footprint_on && c.active.empty()) {
        c.touch(offset, size, false);
    } else if (c.handler_sram_on && !c.active.empty()) {
        c.touch_handler(offset, size, false);
    }
    uint32_t value = 0;
    std::memcpy(&value, c.ram.data() + offset, std::min<size_t>(size, sram_size - offset));
    return value;
}

void on_sram_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    if (c.footprint_on && c.active.empty()) {
        c.touch(offset, size, true);
    } else if (c.handler_sram_on && !c.active.empty()) {
        c.touch_handler(offset, size, true);
    }
    const auto word = static_cast<uint32_t>(value);
    std::memcpy(c.ram.data() + offset, &word, std::min<size_t>(size, sram_size - offset));
}

void on_step(uc_engine *uc, uint64_t address, uint32_t, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    if (c.fp_prefix_run || !c.counting_steps || c.clearing_monitor) {
        return;
    }
    // Unicorn cannot stop inside an IT block: its instructions go with the IT, as one step.
    const uint32_t index = c.current != nullptr ? c.current->index_of(static_cast<uint32_t>(address))
                                                : 0;
    if (c.current != nullptr && index < c.current->instruction_count() &&
        c.current->in_it_block[index]) {
        return;
    }
    if (c.steps_left == 0) {
        if (c.cause != Cause::none) {
            return;  // another hook of this instruction stopped first
        }
        if (c.current != nullptr) {
            c.charge_prefix(index);
            c.resumed_mid_block = index > 0;
        }
        c.cause = Cause::steps_done;
        c.resume_pc = static_cast<uint32_t>(address);
        c.current = nullptr;
        uc_emu_stop(uc);
        return;
    }
    --c.steps_left;
}

void on_breakpoint(uc_engine *uc, uint64_t address, uint32_t, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const auto at = static_cast<uint32_t>(address);
    if (c.cause != Cause::none || c.fp_prefix_run || c.clearing_monitor || c.step_stops_at(at)) {
        return;
    }
    if (c.current != nullptr) {
        const uint32_t index = c.current->index_of(at);
        c.charge_prefix(index);
        c.resumed_mid_block = index > 0;
    }
    c.cause = Cause::breakpoint;
    c.resume_pc = at;
    c.current = nullptr;
    uc_emu_stop(uc);
}

// A data watchpoint's access completes; the run stops at a block boundary if the callback
// makes the bus ask for it.
void on_watched_access(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                       void *user)
{
    auto &hook = *static_cast<CortexM4::Impl::WatchHook *>(user);
    auto &c = *hook.core;
    const WatchRange &range = c.watches[hook.index];
    const bool store = type == UC_MEM_WRITE;
    // The sums are 64-bit, so a range that ends at the top of the address space does not wrap. For
    // 4 bytes at 0x20000010, a word access at 0x2000000D overlaps, while one at 0x2000000C ends
    // just short.
    const bool overlaps = address < uint64_t{range.address} + range.size &&
                          address + static_cast<uint64_t>(size) > range.address;
    if (overlaps && (store ? range.writes : range.reads) && c.watch_hit) {
        c.watch_hit(hook.index);
    }
}

void on_entry(uc_engine *uc, uint64_t address, uint32_t, void *user)
{
    auto &hook = *static_cast<CortexM4::Impl::EntryHook *>(user);
    auto &c = *hook.core;
    const auto at = static_cast<uint32_t>(address);
    if (c.cause != Cause::none || !c.active.empty() || c.step_stops_at(at)) {
        return;  // a step stops before this instruction, or handler mode
    }
    if (c.skip_entry_callback && c.skipped_entry == at) {
        c.skip_entry_callback = false;
        return;
    }
    c.skip_entry_callback = false;
    c.entry_callbacks[hook.index].second();
    if (c.bus.stop_requested()) {
        if (c.current != nullptr) {
            const uint32_t index = c.current->index_of(at);
            c.charge_prefix(index);
            c.resumed_mid_block = index > 0;
        }
        c.cause = Cause::bus_stop;
        c.resume_pc = at;
        c.skip_entry_callback = true;
        c.skipped_entry = at;
        c.current = nullptr;
        uc_emu_stop(uc);
    }
}

// A shared hook also fires for instructions between its sites, so the bit decides: address 0x104
// looks up entry 0x82. on_block clears the noted pc, which keeps it from carrying over into
// another block.
void on_ambiguous_site(uc_engine *, uint64_t address, uint32_t, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const auto at = static_cast<uint32_t>(address);
    if (at < flash_size && c.site_at[at >> 1]) {
        c.hooked_site_pc = at;
    }
}

// Stops before the first instruction of a trap handler and records which one was reached. It gives
// way to an earlier cause or a finished step, as on_breakpoint does.
void on_trap(uc_engine *uc, uint64_t address, uint32_t, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    if (c.cause != Cause::none || c.step_stops_at(static_cast<uint32_t>(address))) {
        return;
    }
    if (c.current != nullptr) {
        c.charge_prefix(c.current->index_of(static_cast<uint32_t>(address)));
    }
    c.cause = Cause::trap_reached;
    c.trap_address = static_cast<uint32_t>(address);
    c.resume_pc = c.trap_address;
    c.current = nullptr;
    uc_emu_stop(uc);
}

// Before an IT instruction: whether the conditions it decides hold, from the flags now; and
// before a late IT block instruction, run only when its condition holds: met.
void on_it_check(uc_engine *, uint64_t address, uint32_t, void *user)
{
    auto &c = *static_cast<CortexM4::Impl *>(user);
    const auto at = static_cast<uint32_t>(address);
    if (c.cause != Cause::none || c.clearing_monitor || at >= flash_size) {
        return;
    }
    ObjectCoverage &coverage = *c.coverage;
    const std::vector<ItInstruction> &all = coverage.it_instructions;
    if (c.it_check_at[at >> 1] >= 0) {
        constexpr uint8_t both = mark::passed | mark::failed;
        bool flags_read = false;
        uint32_t apsr = 0;
        for (auto i = static_cast<size_t>(c.it_check_at[at >> 1]); i < all.size() && all[i].check_at == at; ++i) {
            if (!all[i].late) {
                if ((coverage.marks[all[i].address >> 1] & both) == both) {
                    continue;  // seen both ways: the flags can tell nothing new
                }
                if (!flags_read) {
                    apsr = c.read(UC_ARM_REG_XPSR);
                    flags_read = true;
                }
                coverage.note(all[i].address, condition_holds(all[i].condition, apsr) ? mark::passed : mark::failed);
            } else {
                if (coverage.late_pending[i] != 0) {
                    coverage.note(all[i].address, mark::failed);
                }
                coverage.late_pending[i] = 1;
            }
        }
    }
    if (c.it_late_at[at >> 1] >= 0) {
        const auto i = static_cast<size_t>(c.it_late_at[at >> 1]);
        coverage.note(at, mark::passed);
        coverage.late_pending[i] = 0;
    }
}

}  // namespace

void CortexM4::Impl::map_memory()
{
    check(uc_mem_map_ptr(uc, flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
    if (options.sram_callbacks) {
        check(uc_mmio_map(uc, sram_base, sram_size, on_sram_read, this, on_sram_write, this),
              "map SRAM");
    } else {
        check(uc_mem_map_ptr(uc, sram_base, sram_size, UC_PROT_ALL, ram.data()), "map SRAM");
    }
    check(uc_mmio_map(uc, peripheral_base, peripheral_size, on_bus_read<peripheral_base>, this,
                      on_bus_write<peripheral_base>, this),
          "map peripherals");
    check(uc_mmio_map(uc, scs_base, scs_size, on_bus_read<scs_base>, this, on_bus_write<scs_base>,
                      this),
          "map system control space");
    check(uc_mem_map(uc, monitor_clear_page, monitor_clear_page_size, UC_PROT_EXEC),
          "map the monitor page");
    const uint8_t clrex_wfi[] = {0xBF, 0xF3, 0x2F, 0x8F, 0x30, 0xBF};
    check(uc_mem_write(uc, monitor_clear_page, clrex_wfi, sizeof clrex_wfi), "write the monitor page");
}

void CortexM4::Impl::install_hooks()
{
    uc_hook hook;
    // Unicorn runs a code hook's callbacks in the order added: the step count goes first, so a
    // step stop keeps the other hooks of that instruction for the next run.
    if (options.stepping) {
        check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_step), this, 1, 0),
              "step hook");
    }
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_invalid_memory),
                      this, 1, 0),
          "memory hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_INSN_INVALID,
                      reinterpret_cast<void *>(on_invalid_instruction), this, 1, 0),
          "instruction hook");
    for (size_t i = 0; i < entry_callbacks.size(); ++i) {
        entry_hooks.push_back(std::make_unique<EntryHook>(EntryHook{this, i}));
        const uint32_t at = entry_callbacks[i].first;
        check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_entry),
                          entry_hooks.back().get(), at, at),
              "entry hook");
    }
    // Unicorn runs through its whole list of code hooks at every hooked instruction: nearby
    // sites share one hook, and a bit per halfword tells the sites from the rest.
    std::vector<uint32_t> sites;
    for (const auto &[address, size] : code_ranges) {
        const uint8_t *code = memory_at(address, size);
        if (code != nullptr) {
            const std::vector<uint32_t> found = decoder.ambiguous_sites(code, address, size);
            sites.insert(sites.end(), found.begin(), found.end());
        }
    }
    std::sort(sites.begin(), sites.end());
    for (size_t first = 0; first < sites.size();) {
        size_t last = first;
        while (last + 1 < sites.size() && sites[last + 1] - sites[last] <= 16) {
            ++last;
        }
        check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_ambiguous_site),
                          this, sites[first], sites[last]),
              "site hook");
        first = last + 1;
    }
    for (const uint32_t site : sites) {
        site_at[site >> 1] = true;
    }
    hooked_sites = sites.size();
    if (coverage != nullptr) {
        install_coverage_hooks();
    }
    find_trap_handlers();
    for (const auto &[address, name] : traps) {
        check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_trap), this,
                          address, address),
              "trap hook");
    }
    hooks_installed = true;
}

// A hook on each address only: Unicorn runs the hook of a range at every instruction in it.
void CortexM4::Impl::install_coverage_hooks()
{
    std::vector<ItInstruction> &all = coverage->it_instructions;
    std::stable_sort(all.begin(), all.end(),
                     [](const ItInstruction &a, const ItInstruction &b) { return a.check_at < b.check_at; });
    it_check_at.assign(flash_size / 2, -1);
    it_late_at.assign(flash_size / 2, -1);
    // One coverage may go from core to core (a test program's runs): what is pending stays.
    coverage->late_pending.resize(all.size(), 0);
    auto hook_at = [this](uint32_t at) {
        uc_hook hook;
        check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_it_check), this, at, at),
              "coverage hook");
    };
    for (size_t i = 0; i < all.size(); ++i) {
        const uint32_t at = all[i].check_at;
        if (at >= flash_size || all[i].address >= flash_size) {
            continue;
        }
        if (it_check_at[at >> 1] < 0) {
            it_check_at[at >> 1] = static_cast<int32_t>(i);
            hook_at(at);
        }
        if (all[i].late) {
            it_late_at[all[i].address >> 1] = static_cast<int32_t>(i);
            hook_at(all[i].address);
        }
    }
}

void CortexM4::set_coverage(ObjectCoverage *coverage)
{
    Impl &c = *impl_;
    if (c.hooks_installed && coverage != c.coverage) {
        throw std::logic_error("set_coverage: set before the first run");
    }
    c.coverage = coverage;
    if (coverage != nullptr && coverage->marks.empty()) {
        coverage->marks.assign(flash_size / 2, 0);
    }
}

// Code hooks are compiled into the translations: code around a changed hook or changed flash
// is translated again.
void CortexM4::Impl::drop_translations(uint32_t address, uint32_t size)
{
    // Widens the range to whole 4 KiB pages: 2 bytes at 0x1FFE drop 0x1000 up to 0x2000, and 4
    // bytes there reach up to 0x3000.
    const uint32_t first = address & ~0xFFFU;
    const uint32_t end = (address + size + 0xFFFU) & ~0xFFFU;
    check(uc_ctl_remove_cache(uc, first, end), "remove cache");
}

// Replaces the whole set: the old hooks go first, then one is added per address.
void CortexM4::set_breakpoints(const std::vector<uint32_t> &addresses)
{
    Impl &c = *impl_;
    // True only for the hook add_step_hook made. The one from Options::stepping leaves step_hook
    // at 0 and stays where it is, first.
    const bool stepping = c.step_hook != 0;
    c.remove_step_hook();  // the step hook stays the last code hook
    for (const Impl::BreakpointHook &b : c.breakpoints) {
        check(uc_hook_del(c.uc, b.hook), "breakpoint hook");
        c.drop_translations(b.address, 2);
    }
    c.breakpoints.clear();
    for (const uint32_t address : addresses) {
        // Code hooks see even addresses, so a Thumb function address loses its low bit: 0x1235
        // becomes 0x1234.
        const uint32_t at = address & ~1U;
        Impl::BreakpointHook b{at, 0};
        check(uc_hook_add(c.uc, &b.hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_breakpoint),
                          &c, at, at),
              "breakpoint hook");
        c.drop_translations(at, 2);
        c.breakpoints.push_back(b);
    }
    if (stepping) {
        c.add_step_hook();
    }
}

// Asked by the other code hooks: whether a step stops before this instruction. The hook of
// Options::stepping is the first of them (it has already stopped the run or counted the
// instruction); the one step() adds is the last, and has not run yet.
bool CortexM4::Impl::step_stops_at(uint32_t address) const
{
    if (step_hook == 0 || !counting_steps || steps_left != 0 || fp_prefix_run) {
        return false;
    }
    // Without a current block nothing says the instruction is inside an IT block, so it counts as
    // a step of its own, as in on_step.
    if (current == nullptr) {
        return true;
    }
    const uint32_t index = current->index_of(address);
    return index >= current->instruction_count() || !current->in_it_block[index];
}

// Code hooks are compiled into translations: all code is translated again with the hook,
// and again without it.
void CortexM4::Impl::add_step_hook()
{
    if (step_hook != 0 || options.stepping) {
        return;
    }
    // The other hooks have to be in place first; added afterwards, they would run behind the step
    // hook.
    if (!hooks_installed) {
        install_hooks();
    }
    check(uc_hook_add(uc, &step_hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_step), this, 1, 0),
          "step hook");
    drop_translations(flash_base, flash_size);
}

void CortexM4::Impl::remove_step_hook()
{
    if (step_hook == 0) {
        return;
    }
    check(uc_hook_del(uc, step_hook), "step hook");
    // Zero doubles as the mark for "no step hook", which step_stops_at and add_step_hook test.
    step_hook = 0;
    drop_translations(flash_base, flash_size);
}

void CortexM4::set_watchpoints(const std::vector<WatchRange> &ranges,
                               std::function<void(size_t)> hit)
{
    Impl &c = *impl_;
    // Hooks are deleted before their WatchHook objects are freed, because Unicorn holds raw
    // pointers to them.
    for (const auto &w : c.watch_hooks) {
        check(uc_hook_del(c.uc, w->hook), "watchpoint hook");
    }
    c.watch_hooks.clear();
    c.watches = ranges;
    c.watch_hit = std::move(hit);
    for (size_t i = 0; i < ranges.size(); ++i) {
        const WatchRange &range = ranges[i];
        const int types = (range.reads ? UC_HOOK_MEM_READ : 0) | (range.writes ? UC_HOOK_MEM_WRITE : 0);
        // A range with no bytes or no direction gets no hook, but it keeps its place in watches,
        // so the index passed to the callback still matches the caller's list.
        if (range.size == 0 || types == 0) {
            continue;
        }
        auto w = std::make_unique<Impl::WatchHook>(Impl::WatchHook{&c, i, 0});
        // An access that starts below the range and reaches into it: begin a word early.
        const uint64_t begin = range.address >= 3 ? range.address - 3u : 0u;
        check(uc_hook_add(c.uc, &w->hook, types, reinterpret_cast<void *>(on_watched_access),
                          w.get(), begin, uint64_t{range.address} + range.size - 1u),
              "watchpoint hook");
        c.watch_hooks.push_back(std::move(w));
    }
    // Memory hooks may be looked for when code is translated.
    c.drop_translations(flash_base, flash_size);
}

void CortexM4::set_hard_fault_catch(bool halt)
{
    impl_->catch_hard_fault = halt;
}

void CortexM4::set_debugger_masks_interrupts(bool masked)
{
    impl_->debugger_masks_interrupts = masked;
}

void CortexM4::set_interrupts_at_block_starts(bool on)
{
    impl_->interrupts_at_block_starts = on;
}

// on_interrupt reads this each time a BKPT is met, so a change needs no new hook or translation.
void CortexM4::set_bkpt_halts(bool halts)
{
    impl_->bkpt_halts = halts;
}

}  // namespace emu
