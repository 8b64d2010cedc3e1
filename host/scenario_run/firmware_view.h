// Where the runner reads and writes the firmware's own variables while it runs: the host
// build's in this process, or the chip image's in the emulated core's RAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sim {
class Processor;
}

namespace scenario {

class FirmwareView {
public:
    virtual ~FirmwareView() = default;
    virtual unsigned char *record() = 0;          // the bytes of app_state
    virtual bool input_high(unsigned din) = 0;    // the filtered level of a digital input
    // The processor that runs this firmware on the simulated chip (nullptr: the host core).
    virtual sim::Processor *processor() = 0;
    // The handlers entered from thread mode and those of them replayed (the emulated core's
    // handler memo); both 0 elsewhere.
    virtual void handler_memo_figures(uint64_t &entered, uint64_t &replayed)
    {
        entered = 0;
        replayed = 0;
    }
    // Figures measured over the run, as lines of text (empty where nothing is measured), and
    // in `failure` how the deepest stack reached went past the image's stack or its stack proof.
    virtual std::string report(std::string &failure)
    {
        failure.clear();
        return {};
    }
};

std::unique_ptr<FirmwareView> host_firmware();
// The image in FILE.elf on the emulated Cortex-M4F; nullptr with `error` set when it cannot be
// loaded or this build has no emulated core. `resume_after_interrupts`, `resume_mid_pass` or
// `handler_memo` false turns that shortcut of the core off; true leaves it as the core chose.
std::unique_ptr<FirmwareView> image_firmware(const std::string &elf_path,
                                             bool resume_after_interrupts, bool resume_mid_pass,
                                             bool handler_memo,
                                             std::string &error);

}  // namespace scenario
