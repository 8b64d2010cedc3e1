#include "probe/target.h"

#include <cstdio>
#include <cstring>

#include "errors.h"

namespace probe {
namespace {

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

unsigned width_of(uint32_t bytes) { return bytes * 8u; }

}  // namespace

uint32_t Snapshot::value(const Member &m) const
{
    uint32_t v = 0;
    if (m.offset + m.size <= bytes.size()) {
        for (uint32_t i = 0; i < m.size; ++i) {
            v |= static_cast<uint32_t>(bytes[m.offset + i]) << (8 * i);
        }
    }
    return v;
}

const Member &member(const Image &image, const std::string &name)
{
    const Member *m = image.find_member(name);
    if (m == nullptr) {
        throw ProbeError(Failure::image, image.path + ": the record has no member " + name);
    }
    return *m;
}

void Target::verify_image()
{
    std::lock_guard lock(mutex_);
    for (const FlashBlock &block : image_.flash) {
        // Whole words where the block allows, the tail byte by byte.
        const std::size_t words = block.bytes.size() / 4;
        const std::vector<uint32_t> got = rpc_.read_memory(block.address, 32, words);
        for (std::size_t i = 0; i < words; ++i) {
            uint32_t want = 0;
            std::memcpy(&want, block.bytes.data() + 4 * i, 4);
            if (got[i] != want) {
                const uint32_t at = block.address + static_cast<uint32_t>(4 * i);
                throw ProbeError(Failure::wrong_image,
                                 "the target's flash does not hold " + image_.path + ": at " +
                                     hex(at) + " (" + image_.section_of(at) + ") it reads " +
                                     hex(got[i]) + ", the image has " + hex(want) +
                                     "; flash the image first");
            }
        }
        const std::size_t tail = block.bytes.size() - 4 * words;
        if (tail != 0) {
            const uint32_t at = block.address + static_cast<uint32_t>(4 * words);
            const std::vector<uint32_t> bytes = rpc_.read_memory(at, 8, tail);
            for (std::size_t i = 0; i < tail; ++i) {
                if (bytes[i] != block.bytes[4 * words + i]) {
                    throw ProbeError(Failure::wrong_image,
                                     "the target's flash does not hold " + image_.path + ": at " +
                                         hex(at + static_cast<uint32_t>(i)) + " it differs");
                }
            }
        }
    }
}

Snapshot Target::read_record()
{
    std::lock_guard lock(mutex_);
    const Variable &r = image_.record;
    Snapshot s;
    s.bytes.resize(r.size);
    if (r.size % 4 == 0 && r.address % 4 == 0) {
        const std::vector<uint32_t> words = rpc_.read_memory(r.address, 32, r.size / 4);
        for (std::size_t i = 0; i < words.size(); ++i) {
            for (unsigned b = 0; b < 4; ++b) {
                s.bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
            }
        }
    } else {
        const std::vector<uint32_t> bytes = rpc_.read_memory(r.address, 8, r.size);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            s.bytes[i] = static_cast<uint8_t>(bytes[i]);
        }
    }
    return s;
}

uint32_t Target::read(const Member &m)
{
    std::lock_guard lock(mutex_);
    return rpc_.read_memory(image_.record.address + m.offset, width_of(m.size), 1).at(0);
}

// The member's own width: a wider write would also overwrite its neighbours, which the firmware
// may be writing at the same moment.
void Target::write(const Member &m, uint32_t value)
{
    std::lock_guard lock(mutex_);
    rpc_.write_memory(image_.record.address + m.offset, width_of(m.size), {value});
}

const Variable &Target::variable(const std::string &name) const
{
    const Variable *v = image_.find_variable(name);
    if (v == nullptr) {
        throw ProbeError(Failure::image, image_.path + ": no variable " + name +
                                             " in the debug information");
    }
    return *v;
}

std::vector<uint32_t> Target::read_variable(const std::string &name)
{
    const Variable &v = variable(name);
    if (v.element_size != 1 && v.element_size != 2 && v.element_size != 4) {
        throw ProbeError(Failure::image, image_.path + ": " + name + " is not made of 1-, 2- or 4-byte values");
    }
    std::lock_guard lock(mutex_);
    return rpc_.read_memory(v.address, width_of(v.element_size), v.count);
}

uint32_t Target::read_scalar(const std::string &name) { return read_variable(name).at(0); }

}  // namespace probe
