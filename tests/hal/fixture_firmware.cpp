// A stand-in firmware for the HAL tests: the test program chooses what main() does at start-up
// and in each loop pass; the loop itself is the controller's, reduced to the timer update.
#include "hal_io.h"

void hal_fixture_startup();
void hal_fixture_pass();

int main(void)
{
    hal_fixture_startup();
    for (;;) {
        hal_timer_update();
        hal_fixture_pass();
    }
}
