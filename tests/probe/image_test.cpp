// The DWARF reader on the real image: what the firmware's header pins, and what the symbol table
// says, must come out of the debug information.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <map>

#include "errors.h"
#include "fluidiser.h"
#include "fluidiser_states.h"
#include "probe/image.h"
#include "names.h"

namespace {

const probe::Image &image()
{
    static const probe::Image loaded = probe::load_image(PROBE_ELF);
    return loaded;
}

std::map<std::string, uint32_t> symbols()
{
    std::map<std::string, uint32_t> table;
    FILE *nm = ::popen(PROBE_NM " " PROBE_ELF, "r");
    char line[512];
    while (nm != nullptr && std::fgets(line, sizeof line, nm) != nullptr) {
        unsigned address = 0;
        char kind = 0;
        char name[400];
        if (std::sscanf(line, "%x %c %399s", &address, &kind, name) == 3) {
            table[name] = address;
        }
    }
    if (nm != nullptr) {
        ::pclose(nm);
    }
    return table;
}

TEST(ProbeImage, RecordLayoutIsTheFirmwareHeaders)
{
    struct Pinned {
        const char *name;
        std::size_t offset;
        std::size_t size;
    };
#define SCALAR(m) Pinned{#m, offsetof(tAppState, m), sizeof(tAppState::m)}
#define ELEMENT(m, i) Pinned{#m "[" #i "]", offsetof(tAppState, m) + (i) * sizeof(tAppState::m[0]), sizeof(tAppState::m[0])}
    const Pinned pinned[] = {
        SCALAR(restart), SCALAR(write_eeprom), ELEMENT(output, 0), ELEMENT(output, 11),
        ELEMENT(output_led, 0), ELEMENT(output_led, 11), SCALAR(input_A1), SCALAR(input_B8),
        SCALAR(blink_count), SCALAR(estop_override_timer), ELEMENT(diag_output, 0),
        ELEMENT(diag_output, 8), SCALAR(diag_mux_channel), SCALAR(diag_chart_channel),
        SCALAR(fan_I), SCALAR(i_diag_B7), SCALAR(V_A2), SCALAR(V_in_pto), SCALAR(fsc_state),
        Pinned{"eeprom.hyd_delay", offsetof(tAppState, eeprom.hyd_delay), 4},
        Pinned{"eeprom_new.hyd_delay", offsetof(tAppState, eeprom_new.hyd_delay), 4},
    };
#undef SCALAR
#undef ELEMENT
    for (const Pinned &p : pinned) {
        const probe::Member *m = image().find_member(p.name);
        ASSERT_NE(m, nullptr) << p.name;
        EXPECT_EQ(m->offset, p.offset) << p.name;
        EXPECT_EQ(m->size, p.size) << p.name;
        EXPECT_FALSE(m->is_signed) << p.name;
    }
    EXPECT_EQ(image().record.size, sizeof(tAppState));
    EXPECT_EQ(image().find_member("output[12]"), nullptr);
    EXPECT_EQ(image().find_member("diag_output[9]"), nullptr);
    EXPECT_EQ(image().find_member("eeprom"), nullptr) << "a record is not a scalar";
    EXPECT_EQ(image().find_member("eeprom_new.hyd_delay")->top, "eeprom_new");
}

// One naming of the members serves the scenario format, fluidiser-sim's CSV and this tool.
TEST(ProbeImage, MembersAreNamedAndOrderedAsTheScenarioFormatNamesThem)
{
    const auto &sim = machine::members();
    ASSERT_EQ(image().members.size(), sim.size());
    for (std::size_t i = 0; i < sim.size(); ++i) {
        EXPECT_EQ(image().members[i].name, sim[i].name);
        EXPECT_EQ(image().members[i].offset, sim[i].offset) << sim[i].name;
    }
}

TEST(ProbeImage, StatesAndOutputNamesComeFromTheEnumerations)
{
    const auto &states = image().states();
    ASSERT_EQ(states.size(), machine::states().size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(states[i].name, machine::states()[i].name);
        EXPECT_EQ(states[i].value, machine::states()[i].value);
    }
    EXPECT_EQ(image().state_name(FSC_ESTOP), "FSC_ESTOP");
    EXPECT_EQ(image().state_name(9), std::nullopt);
    for (const machine::OutputInfo &o : machine::outputs()) {
        EXPECT_EQ(image().output_name(o.channel), o.name);
    }
}

TEST(ProbeImage, VariablesSitWhereTheSymbolTableSays)
{
    const auto table = symbols();
    for (const char *name : {"app_state", "diag_i_chart_data", "diag_v_chart_data",
                             "diag_fan_i_chart_data", "diag_fan_v_chart_data",
                             "diag_fan_o_chart_data", "chart_channel", "led_blink_count", "testing"}) {
        const probe::Variable *v = image().find_variable(name);
        ASSERT_NE(v, nullptr) << name;
        ASSERT_EQ(table.count(name), 1u) << name;
        EXPECT_EQ(v->address, table.at(name)) << name;
    }
    const probe::Variable *chart = image().find_variable("diag_i_chart_data");
    EXPECT_EQ(chart->count, 50u);
    EXPECT_EQ(chart->element_size, 4u);
    // File-local in the HAL, so only the debug information knows where it is.
    const probe::Variable *index = image().find_variable("chart_idx");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(image().section_of(index->address), ".bss");
    EXPECT_EQ(image().flash.front().address, 0u);
    EXPECT_EQ(image().section_of(4), ".isr_vector");
}

TEST(ProbeImage, RefusesWhatIsNotTheFirmwaresImage)
{
    for (const char *path : {"/nonexistent/fluidiser.elf", PROBE_TOOL, PROBE_BIN}) {
        try {
            probe::load_image(path);
            ADD_FAILURE() << path << " was accepted";
        } catch (const probe::ProbeError &e) {
            EXPECT_EQ(e.failure(), probe::Failure::image) << path;
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
