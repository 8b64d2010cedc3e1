// The chip image, run by the emulated Cortex-M4F: its variables are read and written in the
// emulated SRAM, where the image's symbol table puts them.
#include "firmware_view.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "fluidiser.h"
#include "hal_io_internal.h"
#include "image_core.h"

namespace scenario {

namespace {

// The stack proof written beside the image by its build ("Total: 216 of 512 bytes"): its
// figure, or 0 and why there is none.
struct StackProof {
    uint32_t total = 0;
    std::string missing;
};

StackProof stack_proof_beside(const std::string &elf_path)
{
    const auto slash = elf_path.rfind('/');
    const std::string path = (slash == std::string::npos ? "." : elf_path.substr(0, slash)) +
                             "/fluidiser.stack.txt";
    StackProof proof;
    std::ifstream in(path);
    if (!in) {
        proof.missing = path + ": " + std::strerror(errno);
        return proof;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string content = text.str();
    if (std::regex_search(content, match, std::regex(R"(Total: (\d{1,9}) of \d+ bytes)")) &&
        std::stoul(match[1].str()) != 0) {
        proof.total = static_cast<uint32_t>(std::stoul(match[1].str()));
    } else {
        proof.missing = path + " holds no 'Total: N of M bytes' line";
    }
    return proof;
}

class ImageFirmware final : public FirmwareView {
public:
    explicit ImageFirmware(const std::string &elf_path)
        : core_(elf_path), stack_proof_(stack_proof_beside(elf_path))
    {
        record_ = variable(elf_path, "app_state", sizeof(tAppState));
        inputs_ = variable(elf_path, "input", sizeof(input));
    }

    unsigned char *record() override { return record_; }
    bool input_high(unsigned din) override
    {
        return din < INPUT_COUNT &&
               inputs_[din * sizeof(input_filter_t) + offsetof(input_filter_t, high)] != 0;
    }
    sim::Processor *processor() override { return &core_; }
    void handler_memo_figures(uint64_t &entered, uint64_t &replayed) override
    {
        entered = core_.handler_memo().lookups();
        replayed = core_.handler_memo().replays();
    }
    image_core::ImageCore &core() { return core_; }
    std::string report(std::string &failure) override
    {
        std::string out = core_.report(stack_proof_.total, failure);
        if (stack_proof_.total == 0) {
            out += "  no stack proof to compare the stack with: " + stack_proof_.missing + "\n";
        }
        return out;
    }

private:
    // The image's variable, which must have the layout the host build gives it.
    unsigned char *variable(const std::string &elf_path, const char *name, std::size_t size)
    {
        if (core_.image().symbols.empty()) {
            throw emu::ImageError(elf_path + ": no symbol table (a stripped image?): the run finds " +
                                  name + " where the image's symbols put it");
        }
        const auto symbol = core_.image().find(name);
        unsigned char *bytes = symbol ? core_.ram(symbol->address, symbol->size) : nullptr;
        if (bytes == nullptr || symbol->size != size) {
            throw emu::ImageError(elf_path + ": no " + name + " of " + std::to_string(size) +
                                  " bytes in the image's RAM");
        }
        return bytes;
    }

    image_core::ImageCore core_;
    StackProof stack_proof_;
    unsigned char *record_ = nullptr;
    unsigned char *inputs_ = nullptr;
};

}  // namespace

std::unique_ptr<FirmwareView> image_firmware(const std::string &elf_path,
                                             bool resume_after_interrupts, bool resume_mid_pass,
                                             bool handler_memo,
                                             std::string &error)
{
    try {
        auto firmware = std::make_unique<ImageFirmware>(elf_path);
        if (!resume_after_interrupts) {
            firmware->core().set_resume_after_interrupts(false);
        }
        if (!resume_mid_pass) {
            firmware->core().set_resume_mid_pass(false);
        }
        if (!handler_memo) {
            firmware->core().set_handler_memo(false);
        }
        return firmware;
    } catch (const emu::ImageError &e) {
        error = e.what();
        return nullptr;
    }
}

}  // namespace scenario
