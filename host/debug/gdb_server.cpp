#include "gdb_server.h"

#include "loopback_listener.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace debug {
namespace {

// Answers wait while the client does not read them; past this the server stops taking input.
constexpr std::size_t output_limit = 256 * 1024;

// DCRSR selectors (Target::core_register) of the registers in GDB's numbering below.
constexpr unsigned regsel_xpsr = 16;
constexpr unsigned regsel_msp = 17;
constexpr unsigned regsel_psp = 18;
constexpr unsigned regsel_special = 20;
constexpr unsigned regsel_fpscr = 33;
constexpr unsigned regsel_s0 = 64;

// GDB's numbering, as the target description gives it: r0-r15 0-15, xpsr 16, msp 17, psp 18,
// primask 19, basepri 20, faultmask 21, control 22, d0-d15 23-38, fpscr 39.
constexpr unsigned reg_xpsr = 16;
constexpr unsigned reg_primask = 19;
constexpr unsigned reg_control = 22;
constexpr unsigned reg_d0 = 23;
constexpr unsigned reg_fpscr = 39;
constexpr unsigned register_count = 40;

constexpr const char target_xml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n<reg name=\"r2\" bitsize=\"32\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\"/>\n<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n<reg name=\"r8\" bitsize=\"32\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\"/>\n<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\"/>\n"
    "</feature>\n"
    "<feature name=\"org.fluidiser.m-special\">\n"
    "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.vfp\">\n"
    "<reg name=\"d0\" bitsize=\"64\" type=\"ieee_double\" regnum=\"23\"/>\n"
    "<reg name=\"d1\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d2\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d3\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d4\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d5\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d6\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d7\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d8\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d9\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d10\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d11\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d12\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d13\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d14\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d15\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"39\"/>\n"
    "</feature>\n"
    "</target>\n";

void make_non_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char digits[] = "0123456789abcdef";

void put_byte(std::string &out, std::uint8_t byte)
{
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Little-endian, as the registers travel.
void put_le(std::string &out, std::uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i) put_byte(out, static_cast<std::uint8_t>(value >> (8 * i)));
}

bool hex_bytes(const std::string &text, std::vector<std::uint8_t> &bytes)
{
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

bool get_le(const std::string &text, std::size_t at, std::uint32_t &value)
{
    std::vector<std::uint8_t> bytes;
    if (at + 8 > text.size() || !hex_bytes(text.substr(at, 8), bytes)) return false;
    value = static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
    return true;
}

// A hexadecimal number of at most 8 digits filling `text` from `at` up to the stop character
// (or its end); `at` moves past the stop character.
bool hex_number(const std::string &text, std::size_t &at, char stop, std::uint32_t &value)
{
    value = 0;
    std::size_t count = 0;
    while (at < text.size() && text[at] != stop) {
        const int d = hex_digit(text[at]);
        if (d < 0 || ++count > 8) return false;
        value = value << 4 | static_cast<std::uint32_t>(d);
        ++at;
    }
    if (count == 0) return false;
    if (at < text.size()) ++at;  // the stop character
    return true;
}

std::string escape_binary(const char *data, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string hex_text(const std::string &text)
{
    std::string out;
    for (const char c : text) put_byte(out, static_cast<std::uint8_t>(c));
    return out;
}

}  // namespace

GdbServer::GdbServer(Target &target, RunControl &control, std::uint16_t port)
    : target_(target), control_(control)
{
    const net::LoopbackListener listener = net::listen_on_loopback(port, 1, "gdb");
    listener_ = listener.fd;
    port_ = listener.port;
    make_non_blocking(listener_);
}

GdbServer::~GdbServer()
{
    if (client_ >= 0) close(client_);
    close(listener_);
}

void GdbServer::wait(int timeout_ms) const
{
    pollfd fd{};
    fd.fd = client_ >= 0 ? client_ : listener_;
    fd.events = POLLIN;
    if (client_ >= 0 && !output_.empty()) fd.events |= POLLOUT;
    ::poll(&fd, 1, timeout_ms);
}

void GdbServer::accept_client()
{
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    client_ = fd;
    output_.clear();
    last_reply_.clear();
    // GDB takes a target it connects to as stopped.
    control_.halt();
    running_ = false;
    last_stop_ = StopEvent{};
    frame_ = Frame::idle;
    body_.clear();
}

// A client gone leaves the machine as it is, halted or not, and the breakpoints in place
// withdrawn: nothing the next client did not set stops it.
void GdbServer::close_client(std::string reason)
{
    if (client_ < 0) return;
    close(client_);
    client_ = -1;
    output_.clear();
    frame_ = Frame::idle;
    body_.clear();
    breakpoints_.clear();
    watches_.clear();
    update_target_breakpoints();
    update_target_watchpoints();
    if (running_) {
        running_ = false;
    } else {
        control_.resume();  // a board whose debugger left runs on, as after a detach
    }
    last_close_reason_ = std::move(reason);
    ++dropped_;
}

void GdbServer::poll(std::size_t max_bytes)
{
    if (client_ < 0) accept_client();
    if (client_ < 0) return;
    if (output_.size() < output_limit) receive(max_bytes);
    if (client_ >= 0 && running_) {
        StopEvent event;
        if (control_.stopped(event)) {
            running_ = false;
            last_stop_ = event;
            send_packet(stop_reply(event));
        }
    }
    flush();
}

void GdbServer::receive(std::size_t max_bytes)
{
    char buffer[4096];
    std::size_t taken = 0;
    while (client_ >= 0 && taken < max_bytes && output_.size() < output_limit) {
        const std::size_t want = std::min(sizeof buffer, max_bytes - taken);
        const ssize_t n = recv(client_, buffer, want, 0);
        if (n == 0) {
            close_client("closed by the client");
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close_client(std::string("receive failed: ") + std::strerror(errno));
            }
            return;
        }
        taken += static_cast<std::size_t>(n);
        for (ssize_t i = 0; i < n && client_ >= 0; ++i) take(buffer[i]);
    }
}

void GdbServer::take(char byte)
{
    switch (frame_) {
    case Frame::idle:
        if (byte == '$') {
            frame_ = Frame::body;
            body_.clear();
            body_too_long_ = false;
            sum_ = 0;
        } else if (byte == '\x03') {
            if (running_) control_.halt();
        } else if (byte == '-') {
            if (!last_reply_.empty()) output_ += last_reply_;
        } else if (byte != '+') {
            // GDB sends nothing else between packets. An HTTP request from a web page would
            // carry packets in its body: the connection goes at its first letter.
            char reason[48];
            std::snprintf(reason, sizeof reason, "not the remote protocol: byte 0x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(byte)));
            close_client(reason);
        }
        return;
    case Frame::body:
        if (byte == '#') {
            frame_ = Frame::checksum_high;
            return;
        }
        sum_ = static_cast<unsigned char>(sum_ + static_cast<unsigned char>(byte));
        if (body_.size() < packet_size) {
            body_ += byte;
        } else {
            body_too_long_ = true;
        }
        return;
    case Frame::checksum_high: {
        const int d = hex_digit(byte);
        received_sum_ = d < 0 ? 0x100u : static_cast<unsigned>(d) << 4;
        frame_ = Frame::checksum_low;
        return;
    }
    case Frame::checksum_low: {
        const int d = hex_digit(byte);
        frame_ = Frame::idle;
        if (d < 0 || received_sum_ > 0xFF || (received_sum_ | static_cast<unsigned>(d)) != sum_ ||
            body_too_long_) {
            ++bad_packets_;
            output_ += '-';
            return;
        }
        output_ += '+';
        flush();  // the acknowledgement before a long answer: a replay can take seconds
        if (client_ >= 0) handle(body_);
        return;
    }
    }
}

void GdbServer::handle(const std::string &packet)
{
    if (running_) {
        return;  // all-stop: while the machine runs only ^C counts
    }
    const std::string reply = answer(packet);
    if (reply == "\x01") return;  // resumed: the stop reply comes later
    send_packet(reply);
}

void GdbServer::send_packet(const std::string &payload)
{
    unsigned char sum = 0;
    for (const char c : payload) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    std::string framed = "$" + payload + "#";
    put_byte(framed, sum);
    last_reply_ = framed;
    output_ += framed;
}

void GdbServer::flush()
{
    while (client_ >= 0 && !output_.empty()) {
        const ssize_t n = send(client_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            output_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        close_client("send failed");
        return;
    }
}

std::string GdbServer::stop_reply(const StopEvent &event) const
{
    char text[64];
    switch (event.kind) {
    case StopEvent::Kind::breakpoint: return "T05swbreak:;";
    case StopEvent::Kind::watchpoint: {
        if (event.watch_comparator >= watches_.size()) return "T05";
        const Watch &w = watches_[event.watch_comparator];
        const char *kind = w.access == WatchAccess::write  ? "watch"
                           : w.access == WatchAccess::read ? "rwatch"
                                                           : "awatch";
        std::snprintf(text, sizeof text, "T05%s:%08x;", kind, w.address);
        return text;
    }
    case StopEvent::Kind::history_begin: return "T05replaylog:begin;";
    case StopEvent::Kind::locked_up: return "T05";
    case StopEvent::Kind::request: return "T05";
    }
    return "T05";
}

std::string GdbServer::answer(const std::string &packet)
{
    if (packet.empty()) return "";
    const char kind = packet[0];
    const std::string rest = packet.substr(1);
    if (packet.rfind("qSupported", 0) == 0) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", packet_size);  // hexadecimal, as GDB reads it
        std::string reply = std::string("PacketSize=") + size +
                            ";qXfer:features:read+;swbreak+;hwbreak+;vContSupported+";
        if (control_.reverse_supported()) reply += ";ReverseStep+;ReverseContinue+";
        return reply;
    }
    if (packet.rfind("qXfer:features:read:", 0) == 0) {
        const std::string args = packet.substr(std::strlen("qXfer:features:read:"));
        const std::size_t colon = args.find(':');
        if (colon == std::string::npos) return "E01";
        return features(args.substr(0, colon), args.substr(colon + 1));
    }
    if (packet == "qAttached") return "1";
    if (packet == "qC") return "";
    if (packet == "qSymbol::") return "OK";
    if (packet.rfind("qRcmd,", 0) == 0) {
        std::vector<std::uint8_t> bytes;
        if (!hex_bytes(packet.substr(6), bytes)) return "E01";
        return monitor(std::string(bytes.begin(), bytes.end()));
    }
    if (packet == "vCont?") return "vCont;c;C;s;S;t";
    if (packet.rfind("vCont;", 0) == 0) {
        // One thread: the first action is the one for it.
        const char action = packet.size() > 6 ? packet[6] : '\0';
        if (action == 'c' || action == 'C') {
            running_ = true;
            control_.resume();
            return "\x01";
        }
        if (action == 's' || action == 'S') return stop_reply(last_stop_ = control_.step());
        if (action == 't') return stop_reply(last_stop_);
        return "E01";
    }
    if (packet.rfind("vKill", 0) == 0) return "OK";
    if (packet[0] == 'v') return "";  // vMustReplyEmpty and the others not offered
    switch (kind) {
    case '?': return stop_reply(last_stop_);
    case 'g': return read_registers();
    case 'G': return write_registers(rest) ? "OK" : "E01";
    case 'p': {
        std::size_t at = 0;
        std::uint32_t number = 0;
        std::string hex;
        if (!hex_number(rest, at, '\0', number) || !read_register(number, hex)) return "E01";
        return hex;
    }
    case 'P': {
        std::size_t at = 0;
        std::uint32_t number = 0;
        if (!hex_number(rest, at, '=', number)) return "E01";
        return write_register(number, rest.substr(at)) ? "OK" : "E01";
    }
    case 'm': {
        std::size_t at = 0;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        if (!hex_number(rest, at, ',', address) || !hex_number(rest, at, '\0', length)) return "E01";
        return read_memory(address, std::min<std::uint32_t>(length, packet_size / 2));
    }
    case 'M': {
        std::size_t at = 0;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        std::vector<std::uint8_t> bytes;
        if (!hex_number(rest, at, ',', address) || !hex_number(rest, at, ':', length) ||
            !hex_bytes(rest.substr(at), bytes) || bytes.size() != length) {
            return "E01";
        }
        return write_memory(address, bytes) ? "OK" : "E01";
    }
    case 'X': {
        std::size_t at = 0;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        if (!hex_number(rest, at, ',', address) || !hex_number(rest, at, ':', length)) return "E01";
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = at; i < rest.size(); ++i) {
            if (rest[i] == '}' && i + 1 < rest.size()) {
                bytes.push_back(static_cast<std::uint8_t>(rest[++i] ^ 0x20));
            } else {
                bytes.push_back(static_cast<std::uint8_t>(rest[i]));
            }
        }
        if (bytes.size() != length) return "E01";
        return write_memory(address, bytes) ? "OK" : "E01";
    }
    case 'c':
        if (!rest.empty()) return "E01";  // resuming elsewhere is not offered
        running_ = true;
        control_.resume();
        return "\x01";
    case 's':
        if (!rest.empty()) return "E01";
        return stop_reply(last_stop_ = control_.step());
    case 'b':
        if (!control_.reverse_supported()) return "";
        if (rest == "s") return stop_reply(last_stop_ = control_.step_back());
        if (rest == "c") return stop_reply(last_stop_ = control_.continue_back());
        return "E01";
    case 'Z':
    case 'z': return breakpoint_packet(packet);
    case 'H': return "OK";
    case 'T': return "OK";
    case 'k':
        close_client("killed");
        return "\x01";
    case 'D':
        send_packet("OK");
        flush();
        close_client("detached");
        return "\x01";
    default: return "";
    }
}

std::string GdbServer::features(const std::string &annex, const std::string &range)
{
    if (annex != "target.xml") return "E00";
    std::size_t at = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!hex_number(range, at, ',', offset) || !hex_number(range, at, '\0', length)) return "E01";
    const std::size_t size = sizeof target_xml - 1;
    if (offset >= size) return "l";
    // Escaping can double a byte: half the packet is always room enough.
    const std::size_t count = std::min<std::size_t>({length, size - offset, packet_size / 2});
    return (offset + count >= size ? "l" : "m") + escape_binary(target_xml + offset, count);
}

bool GdbServer::read_register(unsigned number, std::string &hex)
{
    hex.clear();
    if (number < 16) {
        put_le(hex, target_.core_register(number));
    } else if (number == reg_xpsr) {
        put_le(hex, target_.core_register(regsel_xpsr));
    } else if (number == reg_xpsr + 1) {
        put_le(hex, target_.core_register(regsel_msp));
    } else if (number == reg_xpsr + 2) {
        put_le(hex, target_.core_register(regsel_psp));
    } else if (number >= reg_primask && number <= reg_control) {
        // DCRSR selector 20: CONTROL[31:24] FAULTMASK[23:16] BASEPRI[15:8] PRIMASK[7:0].
        const std::uint32_t packed = target_.core_register(regsel_special);
        put_le(hex, packed >> (number - reg_primask) * 8 & 0xFFu);
    } else if (number >= reg_d0 && number < reg_fpscr) {
        const unsigned s = 2 * (number - reg_d0);
        put_le(hex, target_.core_register(regsel_s0 + s));
        put_le(hex, target_.core_register(regsel_s0 + s + 1));
    } else if (number == reg_fpscr) {
        put_le(hex, target_.core_register(regsel_fpscr));
    } else {
        return false;
    }
    return true;
}

bool GdbServer::write_register(unsigned number, const std::string &hex)
{
    if (!control_.writable() || number >= register_count) return false;
    const bool is_double = number >= reg_d0 && number < reg_fpscr;
    if (hex.size() != (is_double ? 16u : 8u)) return false;
    std::uint32_t value = 0;
    if (!get_le(hex, 0, value)) return false;
    if (number < 16) {
        target_.set_core_register(number, value);
    } else if (number <= reg_xpsr + 2) {
        constexpr unsigned selectors[] = {regsel_xpsr, regsel_msp, regsel_psp};
        target_.set_core_register(selectors[number - reg_xpsr], value);
    } else if (number >= reg_primask && number <= reg_control) {
        const unsigned shift = (number - reg_primask) * 8;
        std::uint32_t packed = target_.core_register(regsel_special);
        packed = (packed & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
        target_.set_core_register(regsel_special, packed);
    } else if (is_double) {
        std::uint32_t high = 0;
        if (!get_le(hex, 8, high)) return false;
        const unsigned s = 2 * (number - reg_d0);
        target_.set_core_register(regsel_s0 + s, value);
        target_.set_core_register(regsel_s0 + s + 1, high);
    } else {
        target_.set_core_register(regsel_fpscr, value);
    }
    return true;
}

std::string GdbServer::read_registers()
{
    std::string hex;
    for (unsigned n = 0; n < register_count; ++n) {
        std::string one;
        read_register(n, one);
        hex += one;
    }
    return hex;
}

bool GdbServer::write_registers(const std::string &hex)
{
    if (!control_.writable()) return false;
    std::size_t at = 0;
    std::vector<std::pair<unsigned, std::string>> values;
    for (unsigned n = 0; n < register_count; ++n) {
        const std::size_t width = n >= reg_d0 && n < reg_fpscr ? 16 : 8;
        if (at + width > hex.size()) return false;
        values.emplace_back(n, hex.substr(at, width));
        at += width;
    }
    if (at != hex.size()) return false;
    for (const auto &[n, value] : values) {
        if (!write_register(n, value)) return false;
    }
    return true;
}

std::string GdbServer::read_memory(std::uint32_t address, std::uint32_t length)
{
    std::string hex;
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t at = address + done;
        std::uint32_t value = 0;
        if ((at & 3u) == 0 && length - done >= 4 && target_.read(at, 4, value)) {
            put_le(hex, value);
            done += 4;
            continue;
        }
        if (!target_.read(at, 1, value)) break;
        put_byte(hex, static_cast<std::uint8_t>(value));
        ++done;
    }
    return done == 0 && length != 0 ? "E01" : hex;
}

bool GdbServer::write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    if (!control_.writable()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto at = static_cast<std::uint32_t>(address + done);
        if ((at & 3u) == 0 && bytes.size() - done >= 4) {
            const std::uint32_t value = static_cast<std::uint32_t>(
                bytes[done] | bytes[done + 1] << 8 | bytes[done + 2] << 16 | bytes[done + 3] << 24);
            if (!target_.write(at, 4, value)) return false;
            done += 4;
        } else {
            if (!target_.write(at, 1, bytes[done])) return false;
            ++done;
        }
    }
    return true;
}

std::string GdbServer::breakpoint_packet(const std::string &packet)
{
    const bool insert = packet[0] == 'Z';
    std::size_t at = 1;
    std::uint32_t type = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    if (!hex_number(packet, at, ',', type) || !hex_number(packet, at, ',', address) ||
        !hex_number(packet, at, ';', length)) {
        return "E01";
    }
    if (type <= 1) {
        const auto found = std::find(breakpoints_.begin(), breakpoints_.end(), address & ~1u);
        if (insert && found == breakpoints_.end()) {
            if (breakpoints_.size() >= max_breakpoints) return "E01";
            breakpoints_.push_back(address & ~1u);
        } else if (!insert && found != breakpoints_.end()) {
            breakpoints_.erase(found);
        }
        update_target_breakpoints();
        return "OK";
    }
    if (type > 4 || length == 0 || length > 4) return type > 4 ? "" : "E01";
    constexpr WatchAccess accesses[] = {WatchAccess::write, WatchAccess::read, WatchAccess::read_write};
    const WatchAccess access = accesses[type - 2];
    const auto found = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
        return w.address == address && w.length == length && w.access == access;
    });
    if (insert && found == watches_.end()) {
        if (watches_.size() >= max_watchpoints) return "E01";
        watches_.push_back({address, length, access});
    } else if (!insert && found != watches_.end()) {
        watches_.erase(found);
    }
    update_target_watchpoints();
    return "OK";
}

void GdbServer::update_target_breakpoints()
{
    target_.set_breakpoints(breakpoints_.data(), static_cast<unsigned>(breakpoints_.size()));
}

// A DWT comparator watches 2^MASK bytes at an address aligned to them: the smallest such range
// that covers what GDB asked for (GDB compares the values itself).
void GdbServer::update_target_watchpoints()
{
    std::vector<Watchpoint> list;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        const Watch &w = watches_[i];
        std::uint32_t bits = 0;
        while (((w.address >> bits) << bits) + (1u << bits) < w.address + w.length) ++bits;
        list.push_back({static_cast<unsigned>(i), (w.address >> bits) << bits, bits, w.access});
    }
    target_.set_watchpoints(list.data(), static_cast<unsigned>(list.size()));
}

std::string GdbServer::monitor(const std::string &command)
{
    if (command == "reset" || command == "reset halt") {
        if (!control_.writable()) return hex_text("reset: not while looking at the past\n");
        control_.reset();
        last_stop_ = StopEvent{};
        return "OK";
    }
    if (command == "history" && !control_.history().empty()) return hex_text(control_.history() + "\n");
    return hex_text("monitor commands: reset, reset halt, history\n");
}

}  // namespace debug
