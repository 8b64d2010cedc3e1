// The emulated core's state, shared by its translation units.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "cortex_m4.h"

namespace emu {

// What a hook saw, acted on once uc_emu_start has returned (register changes inside hooks are
// not reliable in Unicorn 2.0.1).
enum class Cause : uint8_t {
    none,
    bus_stop,
    interrupt,
    exception_return,
    fault,
    fp_disabled,
    trap_reached,
    steps_done,
    svc,
    breakpoint,
};

inline constexpr int thread_priority = 256;

inline void check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

inline std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

inline constexpr int hard_fault_priority = -1;
inline constexpr int nmi_priority = -2;
// SVCall's priority: its reset value (SHPR2 is the bus's register; the image sets none).
inline constexpr int svcall_priority = 0;
// The TM4C123 implements priority bits 7:5; BASEPRI keeps only those.
inline constexpr uint32_t implemented_priority_bits = 0xE0;
// A page the chip does not have, holding CLREX; WFI: the core runs it to clear the exclusive
// monitor (Unicorn offers no other way). Execute only; the image meets it as unmapped.
inline constexpr uint32_t monitor_clear_page = 0x7FFF'F000;
inline constexpr uint32_t monitor_clear_page_size = 0x1000;
inline constexpr uint32_t xpsr_thumb = 1U << 24;  // EPSR.T

struct CortexM4::Impl {
    Impl(const Image &image, SystemBus &bus, Options options);
    ~Impl();

    // Set-up
    void map_memory();
    void install_hooks();
    void install_coverage_hooks();
    void find_trap_handlers();

    // Running
    Stop run_loop(bool stepping, uint64_t steps);
    Stop act_on(Cause cause, uc_err error, bool &go_on);
    const Block &block_at(uint32_t address, uint32_t size);
    void finish_block(bool taken);
    void charge_prefix(uint32_t index);
    void charge(uint64_t cycles);
    int execution_priority();
    bool interrupt_preempts(int priority);
    bool in_it_block();
    bool fpu_enabled();
    uint32_t locate_access(uint32_t address, unsigned size, bool store, bool charge_it = true);
    void note_sp(uint32_t sp);

    // Exceptions (exceptions.cpp)
    void take_exception(unsigned number, int priority, uint32_t return_address,
                        const std::string &reason);
    void exception_return(uint32_t exc_return);
    void raise_fault(const std::string &reason, uint32_t pc);
    bool enter_handler(unsigned number, int priority, uint32_t exc_return,
                       const std::string &reason);
    void lockup(const std::string &why);
    void clear_exclusive_monitor();
    void mask_basepri();

    // Registers
    uint32_t read(int uc_reg) const;
    void write(int uc_reg, uint32_t value);
    void rebuild_mode_flags();

    const uint8_t *memory_at(uint32_t address, uint32_t size) const;
    uint32_t word_at(uint32_t address) const;
    bool sram_range(uint32_t address, uint32_t size) const;

    // The engine
    uc_engine *uc = nullptr;
    SystemBus &bus;
    Options options;
    std::vector<uint8_t> flash;
    std::vector<uint8_t> ram;
    std::vector<Segment> segments;
    std::map<uint32_t, std::string> function_names;
    uint8_t paint = 0;
    BlockDecoder decoder;
    std::unordered_map<uint64_t, std::unique_ptr<Block>> blocks;  // key: address << 32 | size
    std::vector<const Block *> flash_blocks;  // by flash halfword: the block starting there

    // Observation
    struct EntryHook {
        Impl *core;
        size_t index;
    };
    std::vector<std::pair<uint32_t, std::function<void()>>> entry_callbacks;
    std::vector<std::unique_ptr<EntryHook>> entry_hooks;
    bool hooks_installed = false;
    bool skip_entry_callback = false;
    uint32_t skipped_entry = 0;
    std::map<uint32_t, std::string> traps;  // handler address -> name
    std::vector<std::pair<uint32_t, uint32_t>> code_ranges;  // functions of the image: address, size
    size_t hooked_sites = 0;
    struct BreakpointHook {
        uint32_t address;
        uc_hook hook;
    };
    std::vector<BreakpointHook> breakpoints;
    bool bkpt_halts = false;
    void drop_translations(uint32_t address, uint32_t size);
    // A debugger's single step on a core without Options::stepping: the per-instruction hook
    // lives from the first step to the next run().
    uc_hook step_hook = 0;
    bool step_stops_at(uint32_t address) const;
    void add_step_hook();
    void remove_step_hook();
    // Data watchpoints: a memory hook per watched range, only while some are set.
    struct WatchHook {
        Impl *core;
        size_t index;
        uc_hook hook;
    };
    std::vector<WatchRange> watches;
    std::vector<std::unique_ptr<WatchHook>> watch_hooks;
    std::function<void(size_t)> watch_hit;
    // Vector catch of HardFault: stop at the handler's first instruction.
    bool catch_hard_fault = false;
    bool hard_fault_caught = false;
    bool debugger_masks_interrupts = false;  // DHCSR C_MASKINTS
    bool interrupts_at_block_starts = false;  // set_interrupts_at_block_starts
    bool resumed_mid_block = false;  // the last stop left a translated block partly run
    std::vector<bool> site_at;              // by flash halfword: an ambiguous site starts there
    uint32_t hooked_site_pc = 0;            // the last ambiguous site that began in this block

    // Object coverage, when asked for: by flash halfword, the first of coverage->it_instructions
    // (sorted by check_at) whose condition is seen there, or -1.
    ObjectCoverage *coverage = nullptr;
    std::vector<int32_t> it_check_at;
    std::vector<int32_t> it_late_at;  // the late one starting at this halfword, or -1

    // Per run
    Cause cause = Cause::none;
    const Block *current = nullptr;
    uint32_t charged_index = 0;        // instructions of `current` already charged
    uint32_t access_cursor = 0;        // first site of `current` that may still make an access
    unsigned pending_number = 0;
    int pending_priority = 0;
    uint32_t exc_return_value = 0;
    std::string fault_text;
    uint32_t fault_pc = 0;
    uint32_t trap_address = 0;
    uint32_t resume_pc = 0;           // where a hook stopped; Unicorn's PC is stale after chained blocks
    uint64_t steps_left = 0;
    bool counting_steps = false;      // step() rather than run()
    bool fp_prefix_run = false;
    bool bus_stop_seen = false;
    bool clearing_monitor = false;    // running the CLREX page: the hooks stand aside
    bool monitor_may_be_open = true;  // an LDREX may have run since the monitor was last cleared
    bool monitor_clear_due = false;   // asked for before the hooks were installed

    // Exception state
    std::vector<unsigned> active;
    std::vector<int> active_priority;
    // EPSR.T clear: the reset vector had no Thumb bit. Unicorn runs Thumb only, so the bit is
    // kept here and the first instruction faults (INVSTATE) as the chip's would.
    bool thumb_clear = false;
    uint32_t shown_xpsr(uint32_t xpsr) const { return thumb_clear ? xpsr & ~xpsr_thumb : xpsr; }

    // Results
    Stop last_stop = Stop::bus;
    bool terminal = false;
    std::string handler_name;
    std::string reason;
    std::string message;
    uint32_t bus_stop_pc = 0;
    Counters counters;

    // SRAM words seen once each until the next round: a word is new in the round when its stamp
    // is not the round's number (a footprint taken starts the next round).
    struct WordRounds {
        uint32_t round = 1;
        std::vector<uint32_t> stamps;  // by SRAM word; empty until tracking first starts
        void start() { if (stamps.empty()) stamps.assign(sram_size / 4u, 0); }
        bool covers(uint32_t word) const { return word < stamps.size(); }
        bool first_time(uint32_t word)
        {
            if (stamps[word] == round) {
                return false;
            }
            stamps[word] = round;
            return true;
        }
        void next_round()
        {
            if (++round == 0) {
                std::fill(stamps.begin(), stamps.end(), 0);
                round = 1;
            }
        }
    };

    // SRAM footprint (SRAM behind callbacks only): the words loaded or stored since it was last
    // taken, each listed once.
    // The accesses in order, each word an access touches one entry (with sram_word_stored_first
    // where it stored the whole word); `footprint_last` holds each word's latest entry, plus one.
    bool footprint_on = false;
    WordRounds footprint_seen;
    std::vector<uint32_t> footprint;
    std::vector<uint32_t> footprint_log;
    std::vector<uint32_t> footprint_last;
    // The same in handler mode, for the handler memo, with each word's value before.
    std::function<bool(unsigned)> interrupt_hook;
    bool handler_sram_on = false;
    WordRounds handler_seen;
    std::vector<HandlerWord> handler_words;
    void touch_handler(uint64_t offset, unsigned size, bool store);
    bool replayed_from_thread();  // the hook replayed the pending interrupt's handler

    void touch(uint64_t offset, unsigned size, bool store)
    {
        const auto first = static_cast<uint32_t>(offset >> 2);
        const auto last = static_cast<uint32_t>((offset + size - 1u) >> 2);
        const uint32_t whole = store && size == 4u && (offset & 3u) == 0u ? sram_word_stored_first : 0u;
        for (uint32_t word = first; word <= last && footprint_seen.covers(word); ++word) {
            if (footprint_seen.first_time(word)) {
                footprint.push_back(word | whole);
            }
            footprint_log.push_back(word | whole);
            footprint_last[word] = static_cast<uint32_t>(footprint_log.size());
        }
    }
    std::function<void()> thread_interrupted;
    std::function<void()> thread_resumed;
};

}  // namespace emu
