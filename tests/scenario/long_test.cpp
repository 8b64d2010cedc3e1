// The 15-minute E-stop override, the example the speed is measured on, with each of the
// simulated chip's further shortcuts on its own and all of them, against none: the same
// timeline, VCD and record. Minutes under the sanitizers, so it carries the label `long`.
#include <gtest/gtest.h>

#include "run_support.h"

using namespace scenario;

namespace {

TEST(ScenarioRunLong, ShortcutsLeaveTheLongExampleUnchanged)
{
    RunOptions options;
    options.shortcuts = {.converter_memo = false, .visible_ram_only = false};
    const Outputs plain = run_example(long_example, options);
    for (const sim::Shortcuts shortcuts :
         {sim::Shortcuts{.converter_memo = true, .visible_ram_only = false},
          sim::Shortcuts{.converter_memo = false, .visible_ram_only = true}, sim::Shortcuts{}}) {
        options.shortcuts = shortcuts;
        expect_same(plain, run_example(long_example, options),
                    std::string("converter memo ") + (shortcuts.converter_memo ? "on" : "off") +
                        ", visible RAM only " + (shortcuts.visible_ram_only ? "on" : "off"));
    }
}

}  // namespace
