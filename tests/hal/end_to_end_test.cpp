// The real controller on the real HAL on the simulated chip, seen at the board: voltages in,
// pin levels out, with the debounce and sequencing times measured at the pins.
#include <map>
#include <vector>

#include "fluidiser.h"
#include "hal_fixture.h"
#include "hal_io_internal.h"

namespace {

using namespace hal_fixture;

// fluidiser_state values as the monitoring record shows them.
constexpr uint32_t STATE_BLOWER_MODE = 4;
constexpr uint32_t STATE_HYDRAULIC_MODE = 5;

constexpr uint32_t LOW = 0;
constexpr uint32_t HIGH = 2000;

struct Edge {
    uint64_t cycle;
    uint64_t pass;
};

// Rises and falls of every pin, keyed by "PD6+" / "PD6-".
class EndToEnd : public HalTest {
protected:
    std::map<std::string, std::vector<Edge>> edges;

    void SetUp() override
    {
        HalTest::SetUp();
        pin_listener() = [this](const sim::PinChange &change) {
            const std::string key = std::string("P") + change.port + std::to_string(change.pin) +
                                    (change.level ? "+" : "-");
            edges[key].push_back({change.cycle, sim::counters().passes});
        };
        sim::set_eeprom_word(0, 500);
        set_input(IN_FCV_START_A2, HIGH);
        set_input(IN_THERMOSTAT_A3, LOW);  // fan wanted
        set_input(IN_NOT_BLOWER_MODE_SWITCH_A4, HIGH);
        set_input(IN_DIGITAL_PRESSURE_A5, LOW);  // valves pulse
        set_input(IN_ESTOP_A6, HIGH);
        set_input(IN_BLOWER_STOP_BUTTON_A9, HIGH);
        set_input(IN_PTO_NO_DELAY_B8, LOW);  // 10 ms hydraulic delay
    }

    const Edge *first(const std::string &key) const
    {
        auto it = edges.find(key);
        return it == edges.end() || it->second.empty() ? nullptr : &it->second.front();
    }

    static double ms_between(uint64_t from, uint64_t to)
    {
        return static_cast<double>(to - from) / static_cast<double>(sim::cycles_per_ms);
    }
};

TEST_F(EndToEnd, PowerUpFromPtoVoltageToBlowerMode)
{
    set_input(IN_PTO_FAULT_B6, LOW);
    const uint64_t start = sim::now();
    sim::power_on();
    run_ms(50);
    // The E-stop circuit is switched on at start-up, whatever the PTO input reads.
    ASSERT_NE(first("PD7+"), nullptr);
    EXPECT_LT(ms_between(start, first("PD7+")->cycle), 1.0);

    // 16 samples above the threshold are not enough to power up.
    run_adc_interrupts(1);
    set_input(IN_PTO_FAULT_B6, HIGH);
    run_adc_interrupts(16);
    set_input(IN_PTO_FAULT_B6, LOW);
    run_ms(200);
    EXPECT_EQ(first("PD6+"), nullptr);
    EXPECT_EQ(hal_get_input_high(DIN_B6_PTO), 0);

    run_adc_interrupts(1);
    const uint64_t raised = sim::now();
    set_input(IN_PTO_FAULT_B6, HIGH);
    run_ms(7000);

    // 17 samples (34 ms) to take the PTO input high, then the 60 ms start timer.
    const Edge *blower = first("PD6+");
    ASSERT_NE(blower, nullptr);
    EXPECT_GT(ms_between(raised, blower->cycle), 92.0);
    EXPECT_LT(ms_between(raised, blower->cycle), 96.0);

    // The FCV output comes on in the same pass, the hydraulic PTO 5 ticks later.
    const Edge *fcv = first("PC4+");
    ASSERT_NE(fcv, nullptr);
    EXPECT_EQ(fcv->pass, blower->pass);
    const Edge *pto = first("PC7+");
    ASSERT_NE(pto, nullptr);
    EXPECT_GT(ms_between(blower->cycle, pto->cycle), 8.0);
    EXPECT_LT(ms_between(blower->cycle, pto->cycle), 10.5);

    // Both ECU lines 6 s after the FCV output.
    for (const char *ecu : {"PB2+", "PA6+"}) {
        const Edge *on = first(ecu);
        ASSERT_NE(on, nullptr) << ecu;
        EXPECT_NEAR(ms_between(fcv->cycle, on->cycle), 6000.0, 2.5) << ecu;
    }
    EXPECT_EQ(app_state.fsc_state, STATE_BLOWER_MODE);
    EXPECT_EQ(app_state.input_B6, 1);
}

// Blower stop falls to 600 counts; 17 samples later the interrupt flips the input and raises
// its change flag; the state step consumes it, the next pass runs the hydraulic entry and the
// threads switch their outputs; the record shows it at the next refresh.
TEST_F(EndToEnd, BlowerStopFallLeadsToHydraulicMode)
{
    set_input(IN_PTO_FAULT_B6, HIGH);
    sim::power_on();
    run_ms(7060);  // blower mode since about 60 ms: ECU lines on, fan on, a valve pulse open
    ASSERT_TRUE(sim::pin_level('D', 6));
    ASSERT_TRUE(sim::pin_level('B', 2));
    ASSERT_FALSE(sim::pin_level('B', 6));  // fan on
    ASSERT_TRUE(sim::pin_level('C', 5));   // trailer valve (air switch low)
    ASSERT_EQ(app_state.fsc_state, STATE_BLOWER_MODE);

    struct Flip {
        uint64_t pass = 0;
        uint8_t high = 1, changed = 0;
        bool blower_on = false;
    } flip;
    bool seen = false;
    interrupt_listener() = [&](unsigned vector) {
        if (vector == VECTOR_ADC0SS0 && !seen && input[DIN_A9].high == 0) {
            seen = true;
            flip = {sim::counters().passes, input[DIN_A9].high, input[DIN_A9].changed,
                    sim::pin_level('D', 6)};
        }
    };
    uint8_t changed_at_blower_off = 1;
    uint32_t state_at_blower_off = 0;
    pin_listener() = [&, inner = pin_listener()](const sim::PinChange &change) {
        if (change.port == 'D' && change.pin == 6 && !change.level) {
            changed_at_blower_off = input[DIN_A9].changed;
            state_at_blower_off = app_state.fsc_state;
        }
        inner(change);
    };
    edges.clear();

    run_adc_interrupts(1);
    set_input(IN_BLOWER_STOP_BUTTON_A9, 600);
    run_adc_interrupts(16);
    EXPECT_FALSE(seen);
    EXPECT_TRUE(sim::pin_level('D', 6));
    run_adc_interrupts(1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(flip.changed, 1);
    EXPECT_TRUE(flip.blower_on);

    run_ms(1);
    const Edge *blower_off = first("PD6-");
    ASSERT_NE(blower_off, nullptr);
    EXPECT_GE(blower_off->pass, flip.pass + 1);
    EXPECT_LE(blower_off->pass, flip.pass + 2);
    EXPECT_EQ(changed_at_blower_off, 0) << "the state step reads the change flag first";
    EXPECT_EQ(state_at_blower_off, STATE_BLOWER_MODE) << "the record lags until its refresh";
    EXPECT_TRUE(sim::pin_level('C', 7));  // hydraulic PTO stays on

    // In the same pass: FCV and both ECU lines off, and the fan, whose hold-off is long over.
    for (const char *off : {"PC4-", "PB2-", "PA6-", "PB6+"}) {
        const Edge *edge = first(off);
        ASSERT_NE(edge, nullptr) << off;
        EXPECT_EQ(edge->pass, blower_off->pass) << off;
    }

    run_ms(300);
    EXPECT_EQ(app_state.fsc_state, STATE_HYDRAULIC_MODE);
    EXPECT_EQ(app_state.input_A9, 0);
    EXPECT_EQ(app_state.output[OUT_BLOWER_B2], 0);

    // The open valve closes at the end of its 2 s pulse, and no pulse follows.
    run_ms(7000);
    const Edge *valve_closed = first("PC5-");
    ASSERT_NE(valve_closed, nullptr);
    EXPECT_LT(ms_between(blower_off->cycle, valve_closed->cycle), 2000.0);
    EXPECT_EQ(first("PC5+"), nullptr);
    EXPECT_EQ(first("PB3+"), nullptr);
}

}  // namespace
