// The host build's firmware, linked into this program.
#include "firmware_view.h"

#include "fluidiser.h"
#include "hal_io.h"

namespace scenario {

namespace {

class HostFirmware final : public FirmwareView {
public:
    unsigned char *record() override { return reinterpret_cast<unsigned char *>(&app_state); }
    bool input_high(unsigned din) override
    {
        return hal_get_input_high(static_cast<din_t>(din)) != 0;
    }
    sim::Processor *processor() override { return nullptr; }
};

}  // namespace

std::unique_ptr<FirmwareView> host_firmware() { return std::make_unique<HostFirmware>(); }

}  // namespace scenario
