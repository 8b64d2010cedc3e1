// The chip image on the emulated Cortex-M4F, as the processor of the simulated chip: the image's
// own start-up, vector table and handlers run instruction by instruction, and every access
// beyond its flash and SRAM goes to the same register models as the host core's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cortex_m4.h"
#include "emu/image.h"
#include "handler_memo.h"
#include "processor.h"

namespace image_core {

// Figures of the image measured while it runs (cycles of the 40 MHz clock).
struct Timing {
    uint64_t runs = 0;
    uint64_t total = 0;
    uint64_t worst = 0;
    void add(uint64_t cycles, uint64_t times = 1);
    double mean() const { return runs != 0 ? static_cast<double>(total) / static_cast<double>(runs) : 0.0; }
};

class ImageCore final : public sim::Processor {
public:
    // Throws emu::ImageError for a file that is not a usable image (not an ARM executable, a
    // segment outside flash and SRAM).
    explicit ImageCore(const std::string &elf_path, emu::Options options = {});
    ~ImageCore() override;

    void power_on() override;
    void run() override;
    bool halted() const override { return halted_; }
    std::string halt_reason() const override { return halt_reason_; }

    // For a debugger: from the second power-on on, flash keeps what a flash programmer wrote.
    void keep_flash(bool keep)
    {
        keep_flash_ = keep;
        track_footprint();
        memo_in_force();
    }
    // A debugger's stop (breakpoint, data watchpoint, vector catch) ended the run there
    // (sim::end_run): which one, `none` if none since the last call. Cleared by the call.
    enum class DebugStop : uint8_t { none = 0, breakpoint = 1, watchpoint = 2, vector_catch = 3 };
    DebugStop take_debug_stop();
    // Data watchpoints: a matching access ends the run at the next block boundary after it.
    void set_watchpoints(const std::vector<emu::WatchRange> &ranges);
    // The index of the range whose access made the last watchpoint stop.
    size_t matched_watchpoint() const { return matched_watchpoint_; }
    // One instruction outside sim::run_until; false when the core stopped for good instead.
    bool step_one();
    // The core and the chip were put back to a state saved earlier (a debugger's replay): the
    // core runs again if it had stopped for good since, and nothing remembered of the passes
    // after that state is taken for a pass of the state put back.
    void restored();

    // Exact shortcut of the fast-forward (on by default; FLUIDISER_IMAGE_SHORTCUTS=off in the
    // environment turns it off): a pass after an interrupt that finds the state a repeating
    // pass worked on as it was is skipped at once, instead of being run and compared first.
    void set_resume_after_interrupts(bool on);
    // Boundaries at which it skipped passes since power-on.
    uint64_t resumed_boundaries() const { return resumed_boundaries_; }
    // Its companion (on by default, with it; FLUIDISER_IMAGE_SHORTCUTS=off turns both off): an
    // interrupt that lands in such a pass and changes nothing the rest of it works on returns
    // to the end of the pass, the rest accounted for without running it.
    void set_resume_mid_pass(bool on);
    // Returns from an interrupt that skipped the rest of a pass, since power-on.
    uint64_t resumed_mid_pass() const { return resumed_mid_pass_; }

    // Exact shortcut (on by default; FLUIDISER_IMAGE_SHORTCUTS=off turns it off too): a handler
    // entered from thread mode whose inputs are as at a run kept earlier is replayed, not run
    // (handler_memo.h). Never with kept flash: a debugger may rewrite the code.
    void set_handler_memo(bool on);
    const HandlerMemo &handler_memo() const { return *memo_; }
    HandlerMemo &handler_memo() { return *memo_; }

    // Host view of the image's RAM at `address`, `size` bytes; nullptr outside SRAM.
    unsigned char *ram(uint32_t address, uint32_t size);
    const emu::Image &image() const { return image_; }
    emu::CortexM4 &core() { return *core_; }

    // The measured figures, as lines of text; `stack_proof` is the stack proof's figure in
    // bytes (0: unknown). `failure` says how the deepest stack reached went past the image's
    // own stack or the proof; empty when it did not.
    std::string report(uint32_t stack_proof, std::string &failure) const;
    uint32_t deepest_stack() const;

private:
    class Bus;
    void pass_boundary();
    void charged(uint64_t cycles);
    void interrupt_entered(unsigned exception);
    void interrupt_returned(unsigned exception);
    void handler_done(uint64_t end, bool chained);
    std::string function_at(uint32_t address) const;

    emu::Image image_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<emu::CortexM4> core_;
    std::unique_ptr<HandlerMemo> memo_;  // told by bus_ of a handler's run it keeps
    bool handler_memo_ = true;
    void memo_in_force();
    uint32_t used_ram_end_ = 0;   // end of the image's stack and variables
    uint32_t stack_bottom_ = 0;
    uint32_t stack_top_ = 0;
    bool halted_ = false;
    std::string halt_reason_;
    bool keep_flash_ = false;
    bool powered_ = false;
    DebugStop debug_stop_ = DebugStop::none;
    size_t matched_watchpoint_ = 0;
    void note_stop(emu::Stop stop);
    std::vector<unsigned char> pass_state_;
    std::vector<uint32_t> pass_registers_;

    // The last pass that repeated without reading the chip: the SRAM words it read and those
    // it stored before reading, with their values; the registers it started with, its writes
    // to the chip, its length.
    // Where in the pass a chip write came: after how many entries of the core's SRAM access
    // log (CortexM4::sram_accesses).
    struct ChipWrite {
        uint32_t address;
        unsigned size;
        uint32_t value;
        uint32_t after_accesses;
    };
    struct SteadyWords {
        std::vector<uint32_t> words;
        std::vector<uint32_t> values;
        std::vector<uint32_t> last_access;  // in the log, plus one
        void clear();
        void add(uint32_t word, uint32_t value, uint32_t last);
    };
    struct SteadyPass {
        bool valid = false;
        uint64_t period = 0;
        uint64_t access_cost = 0;
        SteadyWords read;     // read first: what steers the pass
        SteadyWords stored;   // stored first, whole
        std::vector<uint32_t> log;  // its SRAM accesses in order
        std::vector<uint32_t> registers;
        std::vector<ChipWrite> writes;
    };
    bool resume_after_interrupts_ = true;
    bool resume_mid_pass_ = true;
    bool footprint_tracked_ = false;
    std::vector<uint32_t> footprint_;
    std::vector<uint32_t> footprint_last_;
    std::vector<uint32_t> footprint_log_;
    bool pass_read_chip_ = false;          // since the last boundary
    std::vector<ChipWrite> pass_writes_;   // since the last boundary
    SteadyPass steady_;
    uint64_t resumed_boundaries_ = 0;
    void track_footprint();
    void note_write(uint32_t address, unsigned size, uint32_t value);
    bool steady_pass_holds() const;
    void keep_steady_pass(uint64_t period);
    void leave_as_steady_pass_would();

    // The pass under way started from the steady pass's state and has so far run as it did;
    // what an interrupt from thread mode found when it came.
    bool pass_is_steady_ = false;
    struct Interrupted {
        bool taken = false;
        uint32_t accesses = 0;
        uint64_t thread_cycles = 0;   // of the pass, before the interrupt
        std::vector<unsigned char> ram;
        std::vector<uint32_t> registers;
    };
    Interrupted interrupted_;
    std::vector<uint32_t> changed_;   // by word: the stamp of the interrupt that changed it
    uint32_t changed_stamp_ = 0;
    uint64_t resumed_mid_pass_ = 0;
    void thread_interrupted();
    void thread_resumed();
    bool rest_of_pass_unchanged();

    // Measurement. A handler's figure runs from the start of its entry (the core's charge for
    // the entry and its stacking, or for the tail-chain into it) to the end of its return (the
    // charge for the unstacking; a tail-chain out of it ends it where the chain starts). A pass
    // leaves out the time in handler mode, from the outermost entry to the end of its return.
    struct OpenHandler {
        unsigned exception;
        uint64_t start;
    };
    std::vector<OpenHandler> open_handlers_;   // entered, not yet returned: nested ones last
    uint64_t last_charge_start_ = 0;           // where the core's latest charge began
    bool return_due_ = false;                  // a handler returned; its return's charge comes next
    bool in_handler_mode_ = false;
    OpenHandler returning_{};
    uint64_t tail_chains_at_return_ = 0;
    uint64_t handler_mode_start_ = 0;
    uint64_t handler_cycles_in_pass_ = 0;
    uint64_t last_boundary_ = 0;
    bool boundary_seen_ = false;
    Timing handler_[2];   // Timer 1A, ADC0 sequencer 0
    Timing other_handlers_;
    Timing pass_;
    uint64_t pass_idle_ = UINT64_MAX;
};

}  // namespace image_core
