// The capture file: what the writer puts in it, read back by the tests' own
// pcapng reader; the long answer's card field masked however the chunks cut
// it; the trace's file rules.
#include "capture.h"
#include "frames.h"
#include "pcapng_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;
using concert_test::PcapPacket;
using concert_test::PcapReader;
using concert_test::PcapSection;
using vantelo::CaptureDirection;
using vantelo::CaptureFile;

namespace {

constexpr std::string_view kCard = "4970101234567890";

std::string tempPath(const std::string &name) {
    return testing::TempDir() + "capture-" + std::to_string(getpid()) + "-" + name;
}

struct TempFile {
    explicit TempFile(const std::string &name) : path(tempPath(name)) { unlink(path.c_str()); }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

const vantelo::CaptureClock::time_point kStart = vantelo::CaptureClock::time_point(
    std::chrono::microseconds(1'797'000'000'123'456)); // 2026-12-12, to the microsecond

void put(CaptureFile &capture, CaptureDirection direction, std::string_view bytes,
         std::chrono::microseconds after) {
    capture.bytes(direction, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(),
                  kStart + after);
}

std::string longAnswerFrame() {
    vantelo::Answer answer;
    answer.amountCents = 1250;
    return vantelo::frame(vantelo::encodeAnswer(answer, kCard));
}

std::string shortAnswerFrame() {
    vantelo::Answer answer;
    answer.amountCents = 1250;
    return vantelo::frame(vantelo::encodeAnswer(answer));
}

std::string joined(const std::vector<PcapPacket> &packets, std::uint32_t interface) {
    std::string bytes;
    for (const auto &packet : packets)
        if (packet.interface == interface)
            bytes += packet.data;
    return bytes;
}

std::string fileBytes(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    std::string bytes;
    if (!file)
        return bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    std::fclose(file);
    return bytes;
}

} // namespace

// A debit as the library sees it: the section names the writer and the line,
// each chunk is a packet of its direction's interface with its time to the
// microsecond and its direction flag, and a note is a packet of its own.
TEST(CaptureFile, WritesEachChunkWithItsTimeDirectionAndTheLine) {
    TempFile file("debit");
    {
        const auto line = vantelo::lineSettings(1, 9600, 7, 1, 1);
        auto capture = CaptureFile::open(file.path, "test writer", line);
        ASSERT_TRUE(capture);
        put(*capture, CaptureDirection::ToTerminal, "\x05", 0us);
        put(*capture, CaptureDirection::ToCashRegister, "\x06", 1500us);
        capture->note("debit, till 1, 1250 cents", kStart + 1600us);
        const std::string request = vantelo::frame(vantelo::encodeRequest({1, 1250, '1', {}}));
        put(*capture, CaptureDirection::ToTerminal, request, 2000us);
        const std::string answer = shortAnswerFrame();
        put(*capture, CaptureDirection::ToCashRegister, answer.substr(0, 10), 90'000us);
        put(*capture, CaptureDirection::ToCashRegister, answer.substr(10), 91'000us);
    }
    struct stat st {};
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<PcapSection> sections = PcapReader::readFile(file.path);
    ASSERT_EQ(sections.size(), 1u);
    const PcapSection &s = sections[0];
    EXPECT_EQ(s.application, "test writer");
    ASSERT_EQ(s.interfaces.size(), 3u);
    EXPECT_EQ(s.interfaces[0].linkType, 147);
    EXPECT_EQ(s.interfaces[0].name, "cash register to terminal");
    EXPECT_EQ(s.interfaces[1].linkType, 148);
    EXPECT_EQ(s.interfaces[1].name, "terminal to cash register");
    EXPECT_EQ(s.interfaces[2].linkType, 149);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s.interfaces[i].description,
                  "9600 bauds, 7 data bits, parity even, 1 stop bit(s)");
        EXPECT_EQ(s.interfaces[i].speed, 9600u);
        EXPECT_EQ(s.interfaces[i].tsresol, 6);
    }
    ASSERT_EQ(s.packets.size(), 6u);
    const std::uint64_t start = 1'797'000'000'123'456;
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {
        {0, start},        {1, start + 1500},   {2, start + 1600},
        {0, start + 2000}, {1, start + 90'000}, {1, start + 91'000}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.packets[i].interface, expected[i].first) << i;
        EXPECT_EQ(s.packets[i].micros, expected[i].second) << i;
        EXPECT_EQ(s.packets[i].flags, expected[i].first == 0   ? 2u
                                      : expected[i].first == 1 ? 1u
                                                               : 0u)
            << i;
    }
    EXPECT_EQ(s.packets[2].data, "debit, till 1, 1250 cents");
    EXPECT_EQ(joined(s.packets, 1), "\x06" + shortAnswerFrame());
    EXPECT_TRUE(s.packets[5].comment.empty()) << "a short answer is kept whole";
}

// The long answer's card field, cut into chunks at every place that matters:
// never in the file, 55 '*' where it was, the check byte's verdict on the
// frame as sent, and the rest of the frame as it was.
TEST(CaptureFile, MasksTheCardFieldHoweverTheChunksCutIt) {
    const std::string frame = longAnswerFrame();
    std::string masked = frame;
    for (std::size_t i = 13; i < 13 + 55; ++i) // after STX, message characters 12 to 66
        masked[i] = '*';
    const std::vector<std::vector<std::size_t>> cuts = {
        {},                                  // one chunk
        {13},                                // just before the field
        {20, 26, 27, 28},                    // inside the part held, and at its end
        {1, 2, 3, 5, 8, 13, 21, 34, 55, 70}, // everywhere
    };
    for (const auto &cut : cuts) {
        TempFile file("long");
        {
            auto capture = CaptureFile::open(file.path, "test", {});
            ASSERT_TRUE(capture);
            std::size_t from = 0;
            std::chrono::microseconds at{0};
            for (std::size_t to : cut) {
                put(*capture, CaptureDirection::ToCashRegister, frame.substr(from, to - from), at);
                at += 1000us;
                from = to;
            }
            put(*capture, CaptureDirection::ToCashRegister, frame.substr(from), at);
            put(*capture, CaptureDirection::ToTerminal, "\x06", at + 1000us);
        }
        const std::string bytes = fileBytes(file.path);
        EXPECT_EQ(bytes.find(kCard), std::string::npos) << "cut " << cut.size();
        const auto sections = PcapReader::readFile(file.path);
        ASSERT_EQ(sections.size(), 1u);
        const auto &packets = sections[0].packets;
        EXPECT_EQ(joined(packets, 1), masked);
        EXPECT_EQ(packets.back().data, "\x06") << "the ACK comes last, after the held bytes";
        std::size_t maskedCount = 0;
        std::string comments;
        for (const auto &packet : packets) {
            const auto stars =
                static_cast<std::size_t>(std::count(packet.data.begin(), packet.data.end(), '*'));
            maskedCount += stars;
            if (stars > 0) {
                EXPECT_NE(packet.comment.find("card field masked: " + std::to_string(stars)),
                          std::string::npos)
                    << packet.comment;
            }
            comments += packet.comment;
        }
        EXPECT_EQ(maskedCount, 55u);
        EXPECT_NE(comments.find("check byte: good on the frame as sent"), std::string::npos);
    }
}

// Frames that do not turn out short answers are masked from their 13th
// character: a wrong length, a new STX inside, a frame that stops; bytes of a
// short answer or a request are kept.
TEST(CaptureFile, WhatIsNotAShortAnswerIsMaskedFromItsThirteenthCharacter) {
    const std::string digits = "0100000125012345678901234567890";
    struct Case {
        const char *what;
        std::string sent;
        std::string expected;
    };
    const std::string stx = "\x02", etx = "\x03";
    const std::vector<Case> cases = {
        {"a short answer", shortAnswerFrame(), shortAnswerFrame()},
        {"ETX too early", stx + digits.substr(0, 20) + etx + "\x10",
         stx + digits.substr(0, 12) + std::string(8, '*') + etx + "\x10"},
        {"a new STX inside", stx + digits.substr(0, 18) + longAnswerFrame(),
         stx + digits.substr(0, 12) + "******" + "\x02" + longAnswerFrame().substr(1, 12) +
             std::string(55, '*') + longAnswerFrame().substr(68)},
        {"cut off, flushed at the end", stx + digits.substr(0, 16),
         stx + digits.substr(0, 12) + "****"},
    };
    for (const auto &c : cases) {
        TempFile file("bad");
        {
            auto capture = CaptureFile::open(file.path, "test", {});
            ASSERT_TRUE(capture);
            put(*capture, CaptureDirection::ToCashRegister, c.sent, 0us);
        }
        const auto sections = PcapReader::readFile(file.path);
        EXPECT_EQ(joined(sections.at(0).packets, 1), c.expected) << c.what;
    }
}

// A frame that stops in its held part holds the file back no longer than
// kHoldBack: then it is masked and what came meanwhile is written in order.
TEST(CaptureFile, AFrameThatStopsHoldsTheFileBackForABoundedTime) {
    TempFile file("stopped");
    auto capture = CaptureFile::open(file.path, "test", {});
    ASSERT_TRUE(capture);
    put(*capture, CaptureDirection::ToCashRegister,
        "\x02"
        "01000001250"
        "19",
        0us);
    put(*capture, CaptureDirection::ToTerminal, "\x05", 100'000us);
    EXPECT_EQ(PcapReader::readFile(file.path).at(0).packets.size(), 0u) << "held back";
    capture->note("later", kStart + CaptureFile::kHoldBack + 1s);
    const auto packets = PcapReader::readFile(file.path).at(0).packets;
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].data, "\x02"
                               "01000001250"
                               "1*");
    EXPECT_EQ(packets[1].data, "\x05");
    EXPECT_EQ(packets[2].data, "later");
}

// The trace's file rules: no symbolic link, another section appended after
// what is there, and a refusal that says why.
TEST(CaptureFile, KeepsTheTraceFileRules) {
    TempFile target("target"), link("link");
    ASSERT_EQ(symlink(target.path.c_str(), link.path.c_str()), 0);
    std::string why;
    EXPECT_FALSE(CaptureFile::open(link.path, "test", {}, &why));
    EXPECT_EQ(why, "a symbolic link");
    EXPECT_FALSE(CaptureFile::open(testing::TempDir(), "test", {}, &why));
    EXPECT_FALSE(why.empty());

    for (int i = 0; i < 2; ++i) {
        auto capture = CaptureFile::open(target.path, "run " + std::to_string(i), {});
        ASSERT_TRUE(capture);
        put(*capture, CaptureDirection::ToTerminal, "\x05", 0us);
    }
    const auto sections = PcapReader::readFile(target.path);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[1].application, "run 1");
    EXPECT_EQ(sections[1].packets.size(), 1u);
}

// Read back for a replay: the line's chunks in order with their times and
// directions, notes left out; a masked long answer that was good gets the
// check byte of its masked form; what is not such a capture is refused.
TEST(CaptureFile, IsReadBackForAReplay) {
    TempFile file("replay");
    {
        auto capture = CaptureFile::open(file.path, "test", {});
        ASSERT_TRUE(capture);
        put(*capture, CaptureDirection::ToTerminal, "\x05", 0us);
        capture->note("a note", kStart + 10us);
        put(*capture, CaptureDirection::ToCashRegister, longAnswerFrame(), 20us);
    }
    const vantelo::CaptureRead read = vantelo::readCapture(file.path);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.chunks.size(), 2u);
    EXPECT_EQ(read.chunks[0].direction, CaptureDirection::ToTerminal);
    EXPECT_EQ(read.chunks[0].data, "\x05");
    EXPECT_EQ(read.chunks[1].micros, 1'797'000'000'123'476);
    std::string masked = longAnswerFrame().substr(1, 80);
    masked.replace(12, 55, std::string(55, '*'));
    EXPECT_EQ(read.chunks[1].data, vantelo::frame(masked));

    const std::string whole = fileBytes(file.path);
    TempFile cut("cut"), foreign("foreign");
    std::FILE *out = std::fopen(cut.path.c_str(), "wb");
    std::fwrite(whole.data(), 1, whole.size() - 6, out);
    std::fclose(out);
    EXPECT_NE(vantelo::readCapture(cut.path).error.find("a block"), std::string::npos);
    // Ethernet (link type 1): another kind of link.
    std::string ethernet = vantelo::pcapng::sectionHeader("other") +
                           vantelo::pcapng::interfaceDescription(1, "eth0", "", 0) +
                           vantelo::pcapng::enhancedPacket(0, 0, "xx", 0, "");
    out = std::fopen(foreign.path.c_str(), "wb");
    std::fwrite(ethernet.data(), 1, ethernet.size(), out);
    std::fclose(out);
    EXPECT_EQ(vantelo::readCapture(foreign.path).error,
              "a packet of another kind of link (link type 1) at offset " +
                  std::to_string(ethernet.size() -
                                 vantelo::pcapng::enhancedPacket(0, 0, "xx", 0, "").size()));
    EXPECT_EQ(vantelo::readCapture(testing::TempDir() + "no-such-capture").error,
              "cannot be opened (" + std::string(std::strerror(ENOENT)) + ")");
}

// Deferred, as the library uses it: nothing is written until writeQueued(),
// then everything queued at once; the destructor writes the rest.
TEST(CaptureFile, DeferredWritesOnlyWhenAsked) {
    TempFile file("deferred");
    {
        auto capture = CaptureFile::open(file.path, "test", {});
        ASSERT_TRUE(capture);
        capture->setDeferred(true);
        put(*capture, CaptureDirection::ToTerminal, "\x05", 0us);
        put(*capture, CaptureDirection::ToCashRegister, "\x06", 10us);
        EXPECT_EQ(PcapReader::readFile(file.path).at(0).packets.size(), 0u);
        capture->writeQueued();
        EXPECT_EQ(PcapReader::readFile(file.path).at(0).packets.size(), 2u);
        put(*capture, CaptureDirection::ToTerminal, "\x04", 20us);
    }
    const auto packets = PcapReader::readFile(file.path).at(0).packets;
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].data, "\x04");
}
