// The host's stand-in for the chip's run-time start-up, which the reset handler enters.
// The host runner normally starts main() itself (firmware_runner::power_on); this is here
// so that the vector table's reset entry links and behaves as on the chip if it is called.
#include "firmware_runner.h"

int firmware_main();

extern "C" void runtime_start(void)
{
    firmware_main();
    firmware_runner::halt();
}
