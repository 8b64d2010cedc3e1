// GPIO ports A to F (APB aperture): the address-masked data register, direction, pin modes,
// drive strength, pulls and the commit protection of PC0-PC3, PD7 and PF0.
#include "chip.h"

namespace sim::detail {

namespace {

constexpr uint8_t implemented[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x1F};  // 64-pin package
constexpr uint8_t protected_pins[6] = {0x00, 0x00, 0x0F, 0x80, 0x00, 0x01};
const char port_letter[6] = {'A', 'B', 'C', 'D', 'E', 'F'};
constexpr uint32_t port_base[6] = {tm4c::base(tm4c::GPIO_A), tm4c::base(tm4c::GPIO_B),
                                   tm4c::base(tm4c::GPIO_C), tm4c::base(tm4c::GPIO_D),
                                   tm4c::base(tm4c::GPIO_E), tm4c::base(tm4c::GPIO_F)};

// Level the outside world drives onto a pin that the chip does not drive.
uint8_t outside_levels(unsigned port) { return port == 5u && board.air_switch ? 0x10u : 0x00u; }

uint8_t digital_outputs(const GpioPort &g)
{
    return static_cast<uint8_t>(g.dir & g.den & static_cast<uint8_t>(~g.afsel));
}

// The converter samples AIN2 through PF0-PF4 and every input through its AMSEL bit: its
// steps that have ended are taken before any register changes.
__attribute__((noinline)) void store_changed(unsigned port, uint8_t &reg, uint8_t value)
{
    adc_catch_up();
    reg = value;
    changed();
    gpio_refresh_levels(port);
}

// Stores a register and reports a change of state (for the fast-forward) and of pin levels.
// Most writes leave the register as it was (read-modify-write of pad settings).
inline void store(unsigned port, uint8_t &reg, uint8_t value)
{
    if (reg != value) [[unlikely]] {
        store_changed(port, reg, value);
    }
}

// A commit-protected register takes only the bits whose CR bit is set.
uint8_t committed(const GpioPort &g, uint8_t old, uint32_t value)
{
    return static_cast<uint8_t>((old & ~g.cr) | (value & g.cr));
}

}  // namespace

void gpio_reset(unsigned port)
{
    using namespace tm4c::gpio;
    GpioPort &g = chip.gpio[port];
    const uint8_t level = g.level;
    g = GpioPort{};
    g.level = level;
    g.data = reset(DATA);
    g.dir = reset(DIR);
    g.is = reset(IS);
    g.ibe = reset(IBE);
    g.iev = reset(IEV);
    g.im = reset(IM);
    g.afsel = reset(AFSEL);
    g.dr2r = reset(DR2R);
    g.dr4r = reset(DR4R);
    g.dr8r = reset(DR8R);
    g.odr = reset(ODR);
    g.pur = reset(PUR);
    g.pdr = reset(PDR);
    g.slr = reset(SLR);
    g.den = reset(DEN);
    g.cr = static_cast<uint8_t>(reset(CR) & ~protected_pins[port]);
    g.amsel = reset(AMSEL);
    g.adcctl = reset(ADCCTL);
    g.dmactl = reset(DMACTL);
    g.locked = reset(LOCK) != 0u;
    g.pctl = reset(PCTL);
    if (port == 2u) {  // PC0-PC3 come up as JTAG/SWD
        g.afsel = 0x0F;
        g.den = 0x0F;
        g.pur = 0x0F;
        g.pctl = 0x00001111u;
    }
}

uint8_t gpio_levels(unsigned port)
{
    const GpioPort &g = chip.gpio[port];
    const uint8_t out = digital_outputs(g);
    return static_cast<uint8_t>(((g.data & out) | (outside_levels(port) & ~out)) &
                                implemented[port]);
}

void gpio_refresh_levels(unsigned port)
{
    GpioPort &g = chip.gpio[port];
    const uint8_t level = gpio_levels(port);
    const uint8_t diff = static_cast<uint8_t>(level ^ g.level);
    if (diff == 0u) {
        return;
    }
    g.level = level;
    changed();
    for (uint32_t left = diff; left != 0u; left &= left - 1u) {
        const auto pin = static_cast<unsigned>(__builtin_ctz(left));
        report_pin_change(port_letter[port], pin, ((uint32_t{level} >> pin) & 1u) != 0u);
    }
}

bool gpio_quick_read(unsigned port, uint32_t offset, uint32_t &value)
{
    using namespace tm4c::gpio;
    const GpioPort &g = chip.gpio[port];
    if (offset < DATA_END) {
        const auto mask = static_cast<uint8_t>(offset >> 2);
        // Outputs read their latch; digital inputs the pin; inputs without DEN read 0.
        const uint8_t inputs = static_cast<uint8_t>(~g.dir & g.den);
        const uint8_t data =
            static_cast<uint8_t>((g.data & g.dir) | (gpio_levels(port) & inputs));
        value = data & mask & implemented[port];
        return true;
    }
    switch (offset) {
    case DIR: value = g.dir; return true;
    case AFSEL: value = g.afsel; return true;
    case DR2R: value = g.dr2r; return true;
    case DR4R: value = g.dr4r; return true;
    case DR8R: value = g.dr8r; return true;
    case ODR: value = g.odr; return true;
    case PUR: value = g.pur; return true;
    case PDR: value = g.pdr; return true;
    case SLR: value = g.slr; return true;
    case DEN: value = g.den; return true;
    case AMSEL: value = g.amsel; return true;
    default: return false;
    }
}

bool gpio_write_changes_nothing(unsigned port, uint32_t offset, uint32_t value)
{
    using namespace tm4c::gpio;
    const GpioPort &g = chip.gpio[port];
    const auto v = static_cast<uint8_t>(value);
    if (offset < DATA_END) {
        return ((g.data ^ v) & (offset >> 2)) == 0u;
    }
    // Committed registers take only the CR bits; the drive strengths and pulls clear each other.
    switch (offset) {
    case DIR: return g.dir == v;
    case AFSEL: return ((g.afsel ^ v) & g.cr) == 0u;
    case DR2R: return g.dr2r == v && ((g.dr4r | g.dr8r) & v) == 0u;
    case DR4R: return g.dr4r == v && ((g.dr2r | g.dr8r) & v) == 0u;
    case DR8R: return g.dr8r == v && ((g.dr2r | g.dr4r) & v) == 0u;
    case ODR: return g.odr == v;
    case PUR: return (g.pdr & v & g.cr) == 0u && ((g.pur ^ v) & g.cr) == 0u;
    case PDR: return (g.pur & v & g.cr) == 0u && ((g.pdr ^ v) & g.cr) == 0u;
    case SLR: return g.slr == v;
    case DEN: return ((g.den ^ v) & g.cr) == 0u;
    case AMSEL: return g.amsel == v;
    default: return false;
    }
}

uint32_t gpio_read(unsigned port, uint32_t offset, bool peek)
{
    using namespace tm4c::gpio;
    const GpioPort &g = chip.gpio[port];
    uint32_t value = 0;
    if (gpio_quick_read(port, offset, value)) {
        return value;
    }
    switch (offset) {
    case IS: return g.is;
    case IBE: return g.ibe;
    case IEV: return g.iev;
    case IM: return g.im;
    case RIS: return 0;  // pin interrupts are never raised
    case MIS: return 0;
    case LOCK: return g.locked ? 1u : 0u;
    case CR: return g.cr;
    case PCTL: return g.pctl;
    case ADCCTL: return g.adcctl;
    case DMACTL: return g.dmactl;
    default:
        if (!peek) {
            bad_register(port_base[port] + offset, false, 0);
        }
        return 0;
    }
}

// Registers whose write sets more than one register or needs the lock: the pad settings
// that clear each other, LOCK, CR and PCTL. Called only when the write changes something.
__attribute__((noinline)) void write_linked(unsigned port, uint32_t offset, uint32_t value)
{
    using namespace tm4c::gpio;
    GpioPort &g = chip.gpio[port];
    const auto v = static_cast<uint8_t>(value);
    switch (offset) {
    case DR2R:
        store(port, g.dr2r, v);
        store(port, g.dr4r, static_cast<uint8_t>(g.dr4r & ~v));
        store(port, g.dr8r, static_cast<uint8_t>(g.dr8r & ~v));
        return;
    case DR4R:
        store(port, g.dr4r, v);
        store(port, g.dr2r, static_cast<uint8_t>(g.dr2r & ~v));
        store(port, g.dr8r, static_cast<uint8_t>(g.dr8r & ~v));
        return;
    case DR8R:
        store(port, g.dr8r, v);
        store(port, g.dr2r, static_cast<uint8_t>(g.dr2r & ~v));
        store(port, g.dr4r, static_cast<uint8_t>(g.dr4r & ~v));
        return;
    case PUR:
        store(port, g.pdr, static_cast<uint8_t>(g.pdr & ~(v & g.cr)));
        store(port, g.pur, committed(g, g.pur, v));
        return;
    case PDR:
        store(port, g.pur, static_cast<uint8_t>(g.pur & ~(v & g.cr)));
        store(port, g.pdr, committed(g, g.pdr, v));
        return;
    case LOCK: {
        const bool locked = value != LOCK_KEY;
        if (locked != g.locked) {
            g.locked = locked;
            changed();
        }
        return;
    }
    case CR:
        if (!g.locked) {
            // Only the protected pins' bits are writable, or every bit (a choice). A CR write
            // locks the port again.
            const uint8_t open = choices.commit_all_bits_writable ? uint8_t{0xFF}
                                                                   : protected_pins[port];
            store(port, g.cr, static_cast<uint8_t>((g.cr & ~open) | (v & open)));
            g.locked = true;
            changed();
        }
        return;
    case PCTL:
        if (g.pctl != value) {
            g.pctl = value;
            changed();
        }
        return;
    default: bad_register(port_base[port] + offset, true, value); return;
    }
}

// Most writes are read-modify-writes that leave the register as it was: those end after one
// compare.
void gpio_write(unsigned port, uint32_t offset, uint32_t value)
{
    using namespace tm4c::gpio;
    GpioPort &g = chip.gpio[port];
    const auto v = static_cast<uint8_t>(value);
    uint8_t *reg = nullptr;
    uint8_t next = v;
    if (offset < DATA_END) {
        const auto mask = static_cast<uint8_t>(offset >> 2);
        reg = &g.data;
        next = static_cast<uint8_t>((g.data & ~mask) | (v & mask));
    } else {
        switch (offset) {
        case DIR: reg = &g.dir; break;
        case IS: reg = &g.is; break;
        case IBE: reg = &g.ibe; break;
        case IEV: reg = &g.iev; break;
        case IM: reg = &g.im; break;
        case RIS: case MIS: return;  // read-only
        case ICR: return;               // nothing latched to clear
        case AFSEL: reg = &g.afsel; next = committed(g, g.afsel, v); break;
        case DR2R:
            if (g.dr2r == v && (g.dr4r & v) == 0u && (g.dr8r & v) == 0u) {
                return;
            }
            write_linked(port, offset, value);
            return;
        case DR4R:
            if (g.dr4r == v && (g.dr2r & v) == 0u && (g.dr8r & v) == 0u) {
                return;
            }
            write_linked(port, offset, value);
            return;
        case DR8R:
            if (g.dr8r == v && (g.dr2r & v) == 0u && (g.dr4r & v) == 0u) {
                return;
            }
            write_linked(port, offset, value);
            return;
        case ODR: reg = &g.odr; break;
        case PUR:
            if ((g.pdr & v & g.cr) == 0u && g.pur == committed(g, g.pur, v)) {
                return;
            }
            write_linked(port, offset, value);
            return;
        case PDR:
            if ((g.pur & v & g.cr) == 0u && g.pdr == committed(g, g.pdr, v)) {
                return;
            }
            write_linked(port, offset, value);
            return;
        case SLR: reg = &g.slr; break;
        case DEN: reg = &g.den; next = committed(g, g.den, v); break;
        case AMSEL: reg = &g.amsel; break;
        case ADCCTL: reg = &g.adcctl; break;
        case DMACTL: reg = &g.dmactl; break;
        default: write_linked(port, offset, value); return;
        }
    }
    if (*reg != next) [[unlikely]] {
        store_changed(port, *reg, next);
    }
}

}  // namespace sim::detail
