// The tests' own pcapng reader, written apart from the library's writer so
// that a fault in one is not hidden by the same fault in the other: every
// block's two lengths, the byte-order magic and each option are checked, and
// what does not hold is an error with the offset.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace concert_test {

// One interface description block; tsresol stays -1 unless a one-byte resolution option is
// present, and speed stays 0 unless an eight-byte speed option is present.
struct PcapInterface {
    std::uint16_t linkType = 0;
    std::string name;
    std::string description;
    std::uint64_t speed = 0;
    int tsresol = -1;
};

// One enhanced packet block; interface indexes its own section's interfaces, and micros is the raw
// 64-bit timestamp built from the high and low words, not scaled by tsresol.
struct PcapPacket {
    std::uint32_t interface = 0;
    std::uint64_t micros = 0;
    std::string data;
    std::string comment; // the comments joined by "\n"
    std::uint32_t flags = 0;
};

struct PcapSection {
    std::string application;
    std::vector<PcapInterface> interfaces;
    std::vector<PcapPacket> packets;
};

class PcapReader {
public:
    static std::vector<PcapSection> readFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return read(bytes.str());
    }

    static std::vector<PcapSection> read(const std::string &bytes) {
        std::vector<PcapSection> sections;
        std::size_t at = 0;
        // Walks the blocks end to end. Each block needs room for its type, its length and its
        // trailing length (12 bytes), a length that is a multiple of 4 and lies within the data,
        // and that same length repeated in its last four bytes. The offset then steps by that
        // length.
        while (at < bytes.size()) {
            if (bytes.size() - at < 12)
                fail("a block cut short", at);
            const std::uint32_t type = u32(bytes, at);
            const std::uint32_t total = u32(bytes, at + 4);
            if (total < 12 || total % 4 != 0 || at + total > bytes.size())
                fail("a block length of " + std::to_string(total), at);
            if (u32(bytes, at + total - 4) != total)
                fail("the block's lengths differ", at);
            const std::string body = bytes.substr(at + 8, total - 12);
            // Only little-endian files pass, since u32 reads little-endian and the magic must read
            // as 0x1A2B3C4D. Options start at 16, after the magic, the two 16-bit version fields
            // and the 64-bit section length.
            if (type == 0x0A0D0D0A) {
                if (u32(body, 0) != 0x1A2B3C4D)
                    fail("no byte-order magic", at);
                PcapSection section;
                options(body, 16, at, [&](std::uint16_t code, const std::string &value) {
                    if (code == 4)
                        section.application = value;
                });
                sections.push_back(section);
            } else if (type == 1) {
                if (sections.empty())
                    fail("an interface before any section", at);
                PcapInterface interface;
                // The link type is the low 16 bits of the first word. The snapshot length at
                // offset 4 is not kept, so options start at 8.
                interface.linkType = static_cast<std::uint16_t>(u32(body, 0) & 0xFFFF);
                // Speed is 64-bit little-endian, low word first, so the bytes 00 E1 F5 05 00 00 00
                // 00 give 100000000.
                options(body, 8, at, [&](std::uint16_t code, const std::string &value) {
                    if (code == 2)
                        interface.name = value;
                    else if (code == 3)
                        interface.description = value;
                    else if (code == 8 && value.size() == 8)
                        interface.speed = u32(value, 0) | (std::uint64_t{u32(value, 4)} << 32);
                    else if (code == 9 && value.size() == 1)
                        interface.tsresol = static_cast<unsigned char>(value[0]);
                });
                sections.back().interfaces.push_back(interface);
            } else if (type == 6) {
                if (sections.empty())
                    fail("a packet before any section", at);
                PcapPacket packet;
                packet.interface = u32(body, 0);
                // The index must name an interface already read in the current section, so with
                // two interfaces only 0 and 1 pass.
                if (packet.interface >= sections.back().interfaces.size())
                    fail("a packet of an interface not described", at);
                packet.micros = (std::uint64_t{u32(body, 4)} << 32) | u32(body, 8);
                const std::uint32_t captured = u32(body, 12);
                if (u32(body, 16) != captured || 20 + captured > body.size())
                    fail("a packet's lengths", at);
                packet.data = body.substr(20, captured);
                // Options follow the data padded to 4 bytes: 5 captured bytes give (5 + 3) / 4 * 4
                // = 8, so options start at 28.
                options(body, 20 + ((captured + 3) / 4) * 4, at,
                        [&](std::uint16_t code, const std::string &value) {
                            if (code == 1)
                                packet.comment += (packet.comment.empty() ? "" : "\n") + value;
                            else if (code == 2 && value.size() == 4)
                                packet.flags = u32(value, 0);
                        });
                sections.back().packets.push_back(packet);
            } else {
                fail("a block of type " + std::to_string(type), at);
            }
            at += total;
        }
        return sections;
    }

private:
    [[noreturn]] static void fail(const std::string &what, std::size_t at) {
        throw std::runtime_error("pcapng: " + what + " at offset " + std::to_string(at));
    }

    // Reads four bytes little-endian, from the highest address down, so the bytes 4D 3C 2B 1A give
    // 0x1A2B3C4D. A read past the end throws with the offset within that string.
    static std::uint32_t u32(const std::string &s, std::size_t at) {
        if (at + 4 > s.size())
            fail("a field past the end", at);
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
        return value;
    }

    // Each option is a 4-byte head, with the code in the low 16 bits and the length in the high
    // 16, followed by a value padded to 4 bytes, so length 5 advances 12. An end-of-options option
    // must be empty and last. Without one, the options must still end exactly at the body's end.
    // block is the block's file offset, used only in messages.
    template <typename Each>
    static void options(const std::string &body, std::size_t at, std::size_t block, Each each) {
        while (at + 4 <= body.size()) {
            const std::uint32_t head = u32(body, at);
            const auto code = static_cast<std::uint16_t>(head & 0xFFFF);
            const std::size_t length = head >> 16;
            if (code == 0) {
                if (length != 0 || at + 4 != body.size())
                    fail("opt_endofopt not last", block);
                return;
            }
            if (at + 4 + length > body.size())
                fail("an option past the block", block);
            each(code, body.substr(at + 4, length));
            at += 4 + ((length + 3) / 4) * 4;
        }
        if (at != body.size())
            fail("options cut short", block);
    }
};

} // namespace concert_test
