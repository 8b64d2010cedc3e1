// The chip image on the emulated core, built with a test-only fault: an access to reserved
// space from 1 s on, inside the timer handler, inside the converter's handler or in the
// foreground. The core ends in FaultISR with the faulting context on its stack, the outputs
// keep the levels they had, and fluidiser-sim reports the stop.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "image_core.h"
#include "names.h"
#include "scenario.h"
#include "scenario_run.h"
#include "sim.h"

namespace {

constexpr uint64_t ms = sim::cycles_per_ms;

struct FaultCase {
    const char *fault;
    unsigned preempted;  // the exception the fault came in: 0 the foreground
};

// Printed by name, not as the case's bytes (a pointer among them), for stable CTest names.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.fault << ", preempting exception " << c.preempted;
}

std::string faulty_image(const char *fault)
{
    // Appended in place: g++ 12 at -O2 reads `string&& + const char*` as out of bounds.
    std::string path = FLUIDISER_FAULTY_IMAGE_DIR;
    path += "/fluidiser-";
    path += fault;
    path += ".elf";
    return path;
}

// The machine powered up by E-stop and PTO, up to `until` after power-on or the core's halt;
// `ran` tells how far it got. Every output, on or off.
std::map<std::string, bool> run_board(image_core::ImageCore &core, uint64_t until, uint64_t &ran)
{
    sim::use_processor(&core);
    for (const machine::InputInfo &input : machine::inputs()) {
        if (const machine::Ain *ain = input.ain()) {
            sim::set_analog_input(ain->channel, 0);
        }
    }
    sim::set_analog_input(machine::find_input("estop_a6")->ain()->channel, 4095);
    sim::set_analog_input(machine::find_input("pto_fault_b6")->ain()->channel, 4095);
    sim::power_on();
    const uint64_t start = sim::now();
    sim::run_until(start + until);
    ran = sim::now() - start;
    std::map<std::string, bool> on;
    for (const machine::OutputInfo &output : machine::outputs()) {
        on[output.name] = sim::pin_level(output.port, output.pin) == output.on_high;
    }
    return on;
}

class FaultInImage : public testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override { sim::use_processor(nullptr); }
};

TEST_P(FaultInImage, CoreEndsInFaultIsrWithTheOutputsAsTheyWere)
{
    image_core::ImageCore core(faulty_image(GetParam().fault));
    uint64_t halted_at = 0;
    const std::map<std::string, bool> at_fault = run_board(core, 2000 * ms, halted_at);
    ASSERT_TRUE(core.halted());
    EXPECT_GE(halted_at, 1000 * ms);
    EXPECT_LT(halted_at, 1010 * ms);
    EXPECT_FALSE(sim::faulted()) << "the chip itself did not stop: " << sim::fault_message();
    EXPECT_EQ(core.core().fault_handler(), "FaultISR");
    EXPECT_NE(core.halt_reason().find("hard fault: read of unmapped address 0x10000000"),
              std::string::npos)
        << core.halt_reason();
    // The hard fault's frame: the exception number it preempted in the stacked xPSR, and as
    // the active exception beneath the hard fault.
    const uint32_t frame = core.core().reg(emu::Reg::sp);
    EXPECT_EQ(core.core().read_word(frame + 28u) & 0x1FFu, GetParam().preempted);
    EXPECT_EQ(core.core().active_exception(), 3u);

    // The shipped image at the same moment drives the same levels: nothing was switched off.
    sim::use_processor(nullptr);
    image_core::ImageCore shipped(FLUIDISER_IMAGE_ELF);
    uint64_t ran = 0;
    const std::map<std::string, bool> undisturbed = run_board(shipped, halted_at, ran);
    ASSERT_FALSE(shipped.halted());
    EXPECT_EQ(at_fault, undisturbed);
    EXPECT_TRUE(at_fault.at("OUT_ESTOP_CIRCUIT"));
}

TEST_P(FaultInImage, FluidiserSimReportsTheStopAndFails)
{
    const scenario::ParseResult parsed = scenario::parse_scenario(
        "input estop_a6 high\ninput pto_fault_b6 high\n"
        "@0.5s expect output estop_circuit on\n@2s expect output estop_circuit on\n",
        "t.scenario");
    ASSERT_TRUE(parsed.ok());
    std::ostringstream out;
    scenario::RunOptions options;
    options.out = &out;
    options.err = &out;
    options.quiet = true;
    options.rules = true;
    options.image_path = faulty_image(GetParam().fault);
    const scenario::RunResult result = scenario::run_scenario(parsed.scenario, options);
    EXPECT_EQ(result.exit_code, 1) << out.str();
    EXPECT_EQ(result.passed, 1) << out.str();
    EXPECT_NE(out.str().find("the firmware stopped in a fault handler by 1.0"), std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("stopped in FaultISR: hard fault: read of unmapped address"),
              std::string::npos)
        << out.str();
    EXPECT_TRUE(result.violations.empty()) << "the rules see the outputs held, not broken";
}

INSTANTIATE_TEST_SUITE_P(EachHandlerAndTheForeground, FaultInImage,
                         testing::Values(FaultCase{"bad_access_in_timer_handler", 37},
                                         FaultCase{"bad_access_in_adc_handler", 30},
                                         FaultCase{"bad_access_in_foreground", 0}),
                         [](const testing::TestParamInfo<FaultCase> &param) {
                             return std::string(param.param.fault);
                         });

}  // namespace
