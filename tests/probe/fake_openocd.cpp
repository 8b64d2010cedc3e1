#include "fake_openocd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "fluidiser.h"
#include "fluidiser_states.h"

namespace {

constexpr uint32_t flash_size = 256 * 1024;
constexpr uint32_t ram_base = 0x2000'0000;
constexpr uint32_t ram_size = 32 * 1024;
constexpr std::string_view wrap_open = "if {[catch {";
constexpr std::string_view wrap_close = "} _fluidiser_probe_r]}";
constexpr uint32_t chart_samples = 50;
constexpr uint32_t override_ms = 900'000;

// The record's layout as the firmware's header pins it, independent of the tool's DWARF reader.
const std::map<std::string, std::size_t> &offsets()
{
    // #m makes the member path itself the key, so eeprom.hyd_delay is looked up with its dot.
    // Other names make at() throw std::out_of_range, so add a member here before a test uses it.
    static const std::map<std::string, std::size_t> table = {
#define AT(m) {#m, offsetof(tAppState, m)}
        AT(restart), AT(output_test_mode), AT(test_estop_override), AT(test_blower_mode),
        AT(test_hydraulic_mode), AT(test_auger_mode), AT(test_estop_mode), AT(write_eeprom),
        AT(output), AT(output_led), AT(input_A1), AT(input_A2), AT(input_A6_EStop), AT(input_B6), AT(blink_count),
        AT(estop_override_timer), AT(diag_output), AT(diag_chart_channel), AT(V_A2), AT(V_estop), AT(V_in_pto),
        AT(fsc_state), AT(eeprom.hyd_delay), AT(eeprom_new.hyd_delay),
#undef AT
    };
    return table;
}

std::size_t offset_of(const std::string &member)
{
    const std::size_t bracket = member.find('[');
    if (bracket == std::string::npos) {
        return offsets().at(member);
    }
    const std::string top = member.substr(0, bracket);
    const std::size_t index = std::stoul(member.substr(bracket + 1));
    const std::size_t element = top == "diag_output" ? 4 : 1;
    return offsets().at(top) + index * element;
}

// Goes by name: input_B6 and output_led[5] are one byte, fsc_state is four. A one-byte member with
// another prefix has to be listed here, or set_record would overwrite the three bytes after it.
unsigned size_of(const std::string &member)
{
    return member.starts_with("output") || member.starts_with("input_") || member.starts_with("test_") ||
                   member == "restart" || member == "output_test_mode" || member == "write_eeprom"
               ? 1
               : 4;
}

}  // namespace

// Fills the memory, then opens the socket, and starts the threads last: they find both ready, and
// a throw before that leaves no thread to join.
FakeOpenOcd::FakeOpenOcd(const std::string &bin, const probe::Image &image, uint16_t port)
    : image_(image), flash_(flash_size, 0xFF), ram_(ram_size, 0)
{
    std::ifstream in(bin, std::ios::binary);
    if (!in) {
        throw std::runtime_error(bin + ": cannot read");
    }
    in.read(reinterpret_cast<char *>(flash_.data()), flash_size);
    // As after the firmware's start-up: no chart runs, the delay loaded.
    write(var("chart_idx"), 4, chart_samples);
    write(var("fan_chart_idx"), 4, chart_samples);
    set_record("eeprom.hyd_delay", 1500);
    set_record("eeprom_new.hyd_delay", 1500);

    // Close-on-exec keeps a dashboard spawned by a test from inheriting the socket and holding the
    // port open after this object is gone.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a second fake bind the same port while connections of the first are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error("fake OpenOCD: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
    firmware_ = std::thread([this] { firmware(); });
}

FakeOpenOcd::~FakeOpenOcd()
{
    stop_ = true;
    // serve() adds to connections_, so it must have ended before the list is walked. The socket
    // threads see stop_ within about 20 ms, the limit of their polls.
    server_.join();
    firmware_.join();
    for (std::thread &t : connections_) {
        t.join();
    }
    ::close(listen_fd_);
}

uint32_t FakeOpenOcd::var(const std::string &name) const
{
    const probe::Variable *v = image_.find_variable(name);
    if (v == nullptr) {
        throw std::runtime_error("fake OpenOCD: the image has no " + name);
    }
    return v->address;
}

uint8_t *FakeOpenOcd::at(uint32_t address, unsigned bytes)
{
    if (address + bytes <= flash_size) {
        return flash_.data() + address;
    }
    // The whole access must fit: in 32 KB, 4 bytes at 0x20007FFC are the last word (0x7FFC + 4 =
    // 0x8000), and at 0x20007FFE they get null.
    if (address >= ram_base && address - ram_base + bytes <= ram_size) {
        return ram_.data() + (address - ram_base);
    }
    return nullptr;
}

// Gives 0 for an address outside both arrays, so a caller that has to report a failure asks at()
// first. Narrow values fill the low bytes of v, which takes a little-endian host.
uint32_t FakeOpenOcd::read(uint32_t address, unsigned bytes)
{
    std::lock_guard lock(mutex_);
    uint32_t v = 0;
    if (const uint8_t *p = at(address, bytes)) {
        std::memcpy(&v, p, bytes);
    }
    return v;
}

void FakeOpenOcd::write(uint32_t address, unsigned bytes, uint32_t value)
{
    std::lock_guard lock(mutex_);
    if (uint8_t *p = at(address, bytes)) {
        std::memcpy(p, &value, bytes);
    }
}

uint32_t FakeOpenOcd::record(const std::string &member)
{
    return read(image_.record.address + static_cast<uint32_t>(offset_of(member)), size_of(member));
}

void FakeOpenOcd::set_record(const std::string &member, uint32_t value)
{
    write(image_.record.address + static_cast<uint32_t>(offset_of(member)), size_of(member), value);
}

std::vector<std::string> FakeOpenOcd::commands()
{
    std::lock_guard lock(mutex_);
    return log_;
}

void FakeOpenOcd::serve()
{
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { connection(fd); });
        }
    }
}

void FakeOpenOcd::connection(int fd)
{
    std::string buffer;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        bool closed = false;
        while ((end = buffer.find('\x1a')) != std::string::npos) {
            const std::string command = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            const Fault fault = fault_;
            if (fault == Fault::silent) {
                continue;
            }
            if (fault == Fault::close_mid_reply) {
                ::send(fd, "probe-ok 0x00", 13, MSG_NOSIGNAL);
                closed = true;
                break;
            }
            if (fault == Fault::flood || fault == Fault::trickle) {
                endless(fd, fault);
                closed = true;
                break;
            }
            if (fault == Fault::raw) {
                std::string reply;
                {
                    std::lock_guard lock(mutex_);
                    reply = raw_reply_;
                }
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                continue;
            }
            const std::string reply = fault == Fault::malformed ? std::string("ok\x1a") : answer(command) + '\x1a';
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        if (closed) {
            break;
        }
    }
    ::close(fd);
}

// A reply that never ends, until the client gives up (or the flood's bound, so that a client
// that never does is not fed without end).
void FakeOpenOcd::endless(int fd, Fault fault)
{
    const std::string chunk(fault == Fault::flood ? 4096 : 1, 'p');
    std::size_t sent = 0;
    while (!stop_ && sent < 16 * 1024 * 1024) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
        if (fault == Fault::trickle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::string FakeOpenOcd::answer(const std::string &command)
{
    if (!command.starts_with(wrap_open) || command.find(wrap_close) == std::string::npos) {
        return "invalid command name \"" + command.substr(0, command.find(' ')) + "\"";
    }
    const std::string inner = command.substr(wrap_open.size(), command.find(wrap_close) - wrap_open.size());
    {
        std::lock_guard lock(mutex_);
        log_.push_back(inner);
    }
    bool failed = fault_ == Fault::error_reply;
    const std::string result = failed ? "read_memory: failed to read memory" : memory_command(inner, failed);
    return (failed ? "probe-error " : "probe-ok ") + result;
}

// Takes the width in bits: read_memory 0x20000000 32 2 reads 4 bytes at 0x20000000 and at
// 0x20000004 and returns two hex words.
std::string FakeOpenOcd::memory_command(const std::string &command, bool &failed)
{
    std::istringstream in(command);
    std::string verb;
    std::string address_text;
    unsigned width = 0;
    in >> verb >> address_text >> width;
    const uint32_t address = static_cast<uint32_t>(std::stoul(address_text, nullptr, 0));
    const unsigned bytes = width / 8;
    if (verb == "read_memory") {
        std::size_t count = 0;
        in >> count;
        std::ostringstream out;
        // One lock over the whole read keeps a firmware tick from changing memory between two
        // words.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            const uint32_t a = address + static_cast<uint32_t>(i * bytes);
            if (at(a, bytes) == nullptr) {
                failed = true;
                return "read_memory: failed to read memory";
            }
            out << (i == 0 ? "" : " ") << "0x" << std::hex << read(a, bytes);
        }
        return out.str();
    }
    if (verb == "write_memory") {
        std::string rest;
        std::getline(in, rest);
        std::istringstream values(rest.substr(rest.find('{') + 1));
        std::string word;
        uint32_t a = address;
        while (values >> word && word != "}") {
            // The closing brace may stand alone or stick to the last value: in {0x01 0x02} the
            // second word read is 0x02} and loses its brace here.
            if (word.back() == '}') {
                word.pop_back();
            }
            write(a, bytes, static_cast<uint32_t>(std::stoul(word, nullptr, 0)));
            a += bytes;
        }
        ++writes_;
        return "";
    }
    failed = true;
    return "invalid command name \"" + verb + "\"";
}

// The firmware's 2 ms tick: the record refresh every 150 ticks, the heartbeat count 75 ticks
// after it, a chart sample every 2nd tick and a fan chart sample every 4th.
void FakeOpenOcd::firmware()
{
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        next += std::chrono::milliseconds(2);
        std::this_thread::sleep_until(next);
        if (!running_) {
            continue;
        }
        std::lock_guard lock(mutex_);
        ++ticks_;
        if (ticks_ % 150 == 0) {
            refresh();
        } else if (ticks_ % 150 == 75) {
            write(var("led_blink_count"), 4, read(var("led_blink_count"), 4) + 1);
        }
        const uint32_t idx = read(var("chart_idx"), 4);
        if (idx < chart_samples && ticks_ % 2 == 0) {
            const uint32_t channel = read(var("chart_channel"), 4);
            // Makes each sample tell its origin: channel 3, sample 7 gives 307, and with 50
            // samples the channels don't overlap. At one sample per 4 ms a chart takes 200 ms.
            write(var("diag_i_chart_data") + 4 * idx, 4, 100 * channel + idx);
            write(var("diag_v_chart_data") + 4 * idx, 4, 3000);
            write(var("chart_idx"), 4, idx + 1);
        }
        const uint32_t fan_idx = read(var("fan_chart_idx"), 4);
        if (fan_idx < chart_samples && ticks_ % 4 == 0) {
            write(var("diag_fan_i_chart_data") + 4 * fan_idx, 4, 2000 + fan_idx);
            write(var("diag_fan_v_chart_data") + 4 * fan_idx, 4, 3000);
            write(var("diag_fan_o_chart_data") + 4 * fan_idx, 4, 1000);
            write(var("fan_chart_idx"), 4, fan_idx + 1);
        }
    }
}

// The outline of the real refresh: what the tool's commands need to see happen.
void FakeOpenOcd::refresh()
{
    const uint32_t blinks = read(var("led_blink_count"), 4);
    const uint32_t testing = read(var("testing"), 1);
    // A request takes two refreshes: the first, below, sets next_state_, and the one 300 ms later
    // moves it to state_ and fsc_state.
    state_ = next_state_;
    uint32_t next = state_;
    // Commands are one-shot: the byte is cleared as it is taken, so one write acts once and a
    // client can tell that it was seen.
    const auto take = [&](const char *command) {
        if (record(command) == 0) {
            return false;
        }
        set_record(command, 0);
        return true;
    };
    if (record("output_test_mode") != 0 && testing != 1) {
        write(var("testing"), 1, 1);
        write(var("led_blink_count"), 4, 0);
        set_record("restart", 0);
    }
    // The heartbeat adds one per 300 ms and entering test mode zeroes the count, so a restart is
    // held until six beats, about 1.8 s, have passed.
    if (record("restart") != 0 && blinks > 5) {
        next = FSC_POWER_OFF;
        write(var("testing"), 1, 0);
        set_record("output_test_mode", 0);
        set_record("restart", 0);
        write(var("led_blink_count"), 4, 0);
    }
    // Each command below is cleared when taken, but the last one in this order decides: with
    // blower and E-stop both set, the state becomes FSC_ESTOP.
    if (take("test_estop_override")) {
        set_record("estop_override_timer", override_ms);
        next = FSC_POWER_UP_MODE_SELECT;
    }
    if (take("test_blower_mode")) {
        next = FSC_BLOWER_MODE;
    }
    if (take("test_hydraulic_mode")) {
        next = FSC_HYDRAULIC_MODE;
    }
    if (take("test_auger_mode")) {
        next = state_ == FSC_AUGER_MODE ? FSC_AUGER_MODE2 : FSC_AUGER_MODE;
    }
    if (take("test_estop_mode")) {
        next = FSC_ESTOP;
    }
    if (take("write_eeprom")) {
        set_record("eeprom.hyd_delay", record("eeprom_new.hyd_delay"));
    }
    set_record("blink_count", read(var("led_blink_count"), 4) / 3);
    set_record("fsc_state", state_);
    for (unsigned ch = 1; ch < 12; ++ch) {
        const std::string index = "[" + std::to_string(ch) + "]";
        const uint32_t on = record("output_led" + index);
        if (read(var("testing"), 1) == 1 && record("output_test_mode") != 0) {
            const uint32_t want = record("output" + index) != 0 ? 1 : 0;
            // Only a change starts a chart, on channels 1 to 8. They share one buffer, so if two
            // change in one refresh the higher channel is the one sampled.
            if (want != on && ch <= 8) {
                write(var("chart_channel"), 4, ch);
                set_record("diag_chart_channel", ch);
                write(var("chart_idx"), 4, 0);
            }
            if (want != on && ch == 11) {
                write(var("fan_chart_idx"), 4, 0);
            }
            set_record("output_led" + index, want);
        } else {
            // Outside test mode output follows output_led, so test mode begins from the outputs as
            // they stand.
            set_record("output" + index, on);
        }
    }
    next_state_ = next;
}
