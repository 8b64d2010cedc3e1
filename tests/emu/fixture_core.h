// The fixture image on an emulated core with a fake bus, and the run to fixture_done.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "cortex_m4.h"
#include "fake_bus.h"
#include "emu/image.h"

namespace emu_test {

inline const emu::Image &fixture_image()
{
    static const emu::Image image = emu::load_image(FIXTURE_ELF);
    return image;
}

struct FixtureCore {
    explicit FixtureCore(bool stepping = false)
        : core(fixture_image(), bus, emu::Options{stepping})
    {
        core.on_thread_entry(symbol("fixture_done"), [this] { bus.stop = true; });
        core.power_on();
        bus.enable(30);
        bus.enable(37);
    }

    static uint32_t symbol(const char *name) { return fixture_image().address_of(name); }

    // Starts a sequence from the reset stack top.
    void start(const char *sequence, uint32_t sp_offset = 0)
    {
        core.set_reg(emu::Reg::sp, core.read_word(0) - sp_offset);
        core.set_reg(emu::Reg::pc, symbol(sequence));
    }

    // Runs to fixture_done; false (with a failure) when the run stopped anywhere else.
    bool run_to_done()
    {
        const emu::Stop stop = core.run();
        bus.stop = false;
        EXPECT_EQ(stop, emu::Stop::bus) << core.stop_message();
        EXPECT_EQ(core.reg(emu::Reg::pc), symbol("fixture_done"));
        return stop == emu::Stop::bus && core.reg(emu::Reg::pc) == symbol("fixture_done");
    }

    uint32_t ram_word(const char *name, uint32_t offset = 0)
    {
        return core.read_word(symbol(name) + offset);
    }
    void set_ram_word(const char *name, uint32_t value)
    {
        std::memcpy(core.sram() + (symbol(name) - emu::sram_base), &value, 4);
    }

    FakeBus bus;
    emu::CortexM4 core;
};

inline std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace emu_test
