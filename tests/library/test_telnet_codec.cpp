// The Telnet codec with literal bytes: what the server sends in, the line's
// data, the replies and what the server said out; the settings as sent.
#include "telnet_codec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vantelo::telnet {

// Google Test looks up a PrintTo overload in the namespace of the printed type, so failing event
// comparisons print like "Option{253, 31}" rather than raw bytes. Each kind's name is picked by
// the kind's integer value, so the array lists the names in that order.
void PrintTo(const Event &e, std::ostream *os) {
    const char *kinds[] = {"Option", "Command", "Subnegotiation"};
    *os << kinds[static_cast<int>(e.kind)] << "{" << int{e.code} << ", " << int{e.option};
    // Body bytes are printed as numbers, so 0xFF and control bytes stay readable in the failure
    // output.
    for (const std::uint8_t b : e.body)
        *os << " " << int{b};
    *os << "}";
}

} // namespace vantelo::telnet

namespace {

using namespace vantelo::telnet;
using Bytes = std::vector<std::uint8_t>;

// These codes have no name in the header: two commands the decoder only reports, and three options
// it declines when they are offered or asked for.
constexpr std::uint8_t NOP = 241, GA = 249, ECHO = 1, TTYPE = 24, NAWS = 31;

// The left side is taken by value, so joining pieces or building an expected body never changes
// the caller's vector.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes repeated(std::size_t count, std::uint8_t b) {
    return Bytes(count, b);
}

// Count data bytes 0xFF, each doubled.
Bytes doubled(std::size_t count) {
    // Gives 2 × count bytes of 0xFF, which the decoder reads back as count data bytes. For
    // example, doubled(2) is FF FF FF FF and decodes to FF FF.
    return repeated(2 * count, 0xFF);
}

// For an option event, the verb (DO, DONT, WILL or WONT) goes in code and the option number in
// option. The body stays empty.
Event option(std::uint8_t verb, std::uint8_t o) {
    return {Event::Kind::Option, verb, o, {}};
}
// A bare command has option 0 and no body, and the tests compare events against exactly that.
Event command(std::uint8_t c) {
    return {Event::Kind::Command, c, 0, {}};
}
// A subnegotiation has code 0, and its body holds the bytes between the option and IAC SE, with
// doubled 0xFF bytes already undone.
Event sub(std::uint8_t o, Bytes body) {
    return {Event::Kind::Subnegotiation, 0, o, std::move(body)};
}

// This gathers the four results the tests compare. broken defaults to false, so a case that leaves
// it out expects a decoder that is still working.
struct Output {
    Bytes data, replies;
    std::vector<Event> events;
    bool broken = false;
};

// Feeds the pieces in turn to one decoder, gathering what comes out.
Output decodeAll(const std::vector<Bytes> &pieces) {
    // One decoder and one Decoded are used for every piece, so a split IAC, verb or subnegotiation
    // must carry over between feeds. Whatever out already holds is added to, not replaced.
    Decoder decoder;
    Decoded out;
    for (const Bytes &piece : pieces)
        decoder.feed(piece.data(), piece.size(), out);
    // broken is read only after the last piece, so it reports whether any piece broke the decoder.
    return {out.data, out.replies, out.events, decoder.broken()};
}

// Each field is checked on its own, so a failure shows which of data, replies, events or broken
// differs.
void expectSame(const Output &got, const Output &want) {
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.replies, want.replies);
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.broken, want.broken);
}

// Each case must give the same output for every way of splitting its bytes into reads. The limit
// cases show that a subnegotiation body of kSubnegotiationCap - 1 bytes (the 106 and cap - 2 'x'
// bytes) is accepted, while one more byte breaks the decoder. Once broken, the decoder drops all
// later data, replies and events but keeps the data it gave before.
TEST(TelnetCodec, DecodesDataCommandsAndRepliesInAnyPieces) {
    const struct {
        const char *name;
        std::vector<Bytes> pieces; // as the reads bring them
        // A case's replies are the bytes the decoder wants sent back to the server. Only WILL of
        // any option and DO of an option other than binary or suppress-go-ahead get a refusal, and
        // a repeated DO TTYPE is answered once.
        Output want;
    } cases[] = {
        {"data as it is",
         {{0x02, 0x41, 0x00, 0x7F, 0x80, 0xFE, 0x03}},
         {{0x02, 0x41, 0x00, 0x7F, 0x80, 0xFE, 0x03}, {}, {}}},
        {"IAC IAC is a data 0xFF",
         {{0x05, kIac, kIac, kIac, kIac, 0x06}},
         {{0x05, 0xFF, 0xFF, 0x06}, {}, {}}},
        {"IAC IAC split across reads", {{0x05, kIac}, {kIac, 0x06}}, {{0x05, 0xFF, 0x06}, {}, {}}},
        {"NOP and GA between data: nothing for the line",
         {{0x05, kIac, NOP, 0x06, kIac, GA}},
         {{0x05, 0x06}, {}, {command(NOP), command(GA)}}},
        {"our own offers answered: no reply",
         {{kIac, kDo, kOptionComPort, kIac, kWill, kOptionBinary, kIac, kDo, kOptionBinary, kIac,
           kWill, kOptionSuppressGoAhead, kIac, kDont, kOptionSuppressGoAhead}},
         {{},
          {},
          {option(kDo, kOptionComPort), option(kWill, kOptionBinary), option(kDo, kOptionBinary),
           option(kWill, kOptionSuppressGoAhead), option(kDont, kOptionSuppressGoAhead)}}},
        {"the server refusing port control",
         {{kIac, kDont, kOptionComPort}},
         {{}, {}, {option(kDont, kOptionComPort)}}},
        {"other options declined once: DONT to WILL, WONT to DO",
         {{kIac, kWill, ECHO, 0x05, kIac, kDo, TTYPE, kIac, kDo, TTYPE, kIac, kDo, ECHO}},
         {{0x05},
          {kIac, kDont, ECHO, kIac, kWont, TTYPE},
          {option(kWill, ECHO), option(kDo, TTYPE), option(kDo, TTYPE), option(kDo, ECHO)}}},
        {"the server offering port control itself is declined",
         {{kIac, kWill, kOptionComPort}},
         {{}, {kIac, kDont, kOptionComPort}, {option(kWill, kOptionComPort)}}},
        {"WONT and DONT of other options need no reply",
         {{kIac, kWont, NAWS, kIac, kDont, NAWS}},
         {{}, {}, {option(kWont, NAWS), option(kDont, NAWS)}}},
        {"an option split after its verb",
         {{kIac, kDo}, {NAWS}},
         {{}, {kIac, kWont, NAWS}, {option(kDo, NAWS)}}},
        {"a reply to a setting, then data",
         {{kIac, kSb, kOptionComPort, 101, 0x00, 0x00, 0x25, 0x80, kIac, kSe, 0x06}},
         {{0x06}, {}, {sub(kOptionComPort, {101, 0x00, 0x00, 0x25, 0x80})}}},
        {"IAC IAC inside a subnegotiation is a 0xFF of its body",
         {{kIac, kSb, kOptionComPort, 101, 0x00, 0x00, 0x00, kIac, kIac, kIac, kSe}},
         {{}, {}, {sub(kOptionComPort, {101, 0x00, 0x00, 0x00, 0xFF})}}},
        {"IAC and another byte inside a subnegotiation: the byte taken",
         {{kIac, kSb, kOptionComPort, 106, kIac, NOP, 0x60, kIac, kSe}},
         {{}, {}, {sub(kOptionComPort, {106, NOP, 0x60})}}},
        {"an empty subnegotiation says nothing", {{kIac, kSb, kIac, kSe, 0x05}}, {{0x05}, {}, {}}},
        {"a stray SE is a command", {{kIac, kSe, 0x05}}, {{0x05}, {}, {command(kSe)}}},
        {"a subnegotiation without its SE yet takes the data after it",
         {{0x05, kIac, kSb, kOptionComPort, 107, 0x06, 0x06}},
         {{0x05}, {}, {}}},
        {"a subnegotiation of the longest length, over three reads",
         {{kIac, kSb, kOptionComPort, 106},
          repeated(kSubnegotiationCap - 2, 'x'),
          {kIac, kSe, 0x06}},
         {{0x06}, {}, {sub(kOptionComPort, Bytes{106} + repeated(kSubnegotiationCap - 2, 'x'))}}},
        {"one byte longer: broken, the data before it kept, nothing after",
         {{0x05, kIac, kSb, kOptionComPort, 106},
          repeated(kSubnegotiationCap - 1, 'x'),
          {kIac, kSe, 0x06, kIac, kDo, ECHO}},
         {{0x05}, {}, {}, true}},
        {"IAC IAC counts once toward the longest length",
         {{kIac, kSb, kOptionComPort, 106}, doubled(kSubnegotiationCap - 2), {kIac, kSe}},
         {{}, {}, {sub(kOptionComPort, Bytes{106} + repeated(kSubnegotiationCap - 2, 0xFF))}}},
    };
    // Each case is run three ways: in the pieces as written, joined into a single read, and one
    // byte per read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("in the pieces given");
            expectSame(decodeAll(c.pieces), c.want);
        }
        // Joining the pieces removes every split the case relied on, so a decoder that only worked
        // because of where the reads fell would fail here.
        Bytes all;
        for (const Bytes &piece : c.pieces)
            all = all + piece;
        {
            SCOPED_TRACE("in one read");
            expectSame(decodeAll({all}), c.want);
        }
        // One byte per read splits every IAC from the byte after it, including inside
        // subnegotiations.
        std::vector<Bytes> single;
        for (const std::uint8_t b : all)
            single.push_back({b});
        {
            SCOPED_TRACE("one byte a read");
            expectSame(decodeAll(single), c.want);
        }
    }
}

// Each 0xFF of data is sent as IAC IAC, and other bytes pass through as they are. For example, FF
// FF goes out as four FF bytes.
TEST(TelnetCodec, DataGoesOutWith0xFFDoubled) {
    const struct {
        Bytes data, sent;
    } cases[] = {
        {{}, {}},
        {{0x02, 0x41, 0x03}, {0x02, 0x41, 0x03}},
        {{0x02, 0xFF, 0x41, 0x03, 0xFF}, {0x02, 0xFF, 0xFF, 0x41, 0x03, 0xFF, 0xFF}},
        {{0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        Bytes out{0x99}; // appended to what is there
        escapeData(c.data.data(), c.data.size(), out);
        EXPECT_EQ(out, Bytes{0x99} + c.sent);
        // And the decoder gives the data back, nothing else.
        const Output back = decodeAll({c.sent});
        EXPECT_EQ(back.data, c.data);
        EXPECT_TRUE(back.events.empty() && back.replies.empty());
    }
}

// A speed goes out as four big-endian bytes: 19200 is 0x4B00, giving 00 00 4B 00, and 0x00FFFF01
// gives 00 FF FF 01 with each FF doubled. Parity codes are none 1, odd 2, even 3, mark 4, space 5.
// Stop codes are one 1, two 2, one and a half 3. Every case ends with flow control code 1.
TEST(TelnetCodec, TheLineSettingsAsSent) {
    const struct {
        const char *name;
        std::uint32_t speed;
        int dataBits;
        vantelo::Parity parity;
        vantelo::StopBits stopBits;
        Bytes sent;
    } cases[] = {
        {"19200 7 odd 2",
         19200,
         7,
         vantelo::Parity::Odd,
         vantelo::StopBits::Two,
         {kIac, kSb, 44, 1, 0x00, 0x00, 0x4B, 0x00, kIac, kSe, // speed
          kIac, kSb, 44, 2, 7,    kIac, kSe,                   // data bits
          kIac, kSb, 44, 3, 2,    kIac, kSe,                   // odd
          kIac, kSb, 44, 4, 2,    kIac, kSe,                   // two
          kIac, kSb, 44, 5, 1,    kIac, kSe}},                 // no flow control
        {"9600 8 none 1",
         9600,
         8,
         vantelo::Parity::None,
         vantelo::StopBits::One,
         {kIac, kSb, 44,   1,    0x00, 0x00, 0x25, 0x80, kIac, kSe,  kIac, kSb,  44,
          2,    8,   kIac, kSe,  kIac, kSb,  44,   3,    1,    kIac, kSe,  kIac, kSb,
          44,   4,   1,    kIac, kSe,  kIac, kSb,  44,   5,    1,    kIac, kSe}},
        {"even, mark, space and 1.5 stop bits; a speed with 0xFF bytes",
         0x00FFFF01,
         5,
         vantelo::Parity::Even,
         vantelo::StopBits::OneAndHalf,
         {kIac, kSb, 44, 1,    0x00, kIac, kIac, kIac, kIac, 0x01, kIac, kSe, kIac, kSb,
          44,   2,   5,  kIac, kSe,  kIac, kSb,  44,   3,    3,    kIac, kSe, kIac, kSb,
          44,   4,   3,  kIac, kSe,  kIac, kSb,  44,   5,    1,    kIac, kSe}},
        {"mark",
         9600,
         8,
         vantelo::Parity::Mark,
         vantelo::StopBits::One,
         {kIac, kSb, 44,   1,    0x00, 0x00, 0x25, 0x80, kIac, kSe,  kIac, kSb,  44,
          2,    8,   kIac, kSe,  kIac, kSb,  44,   3,    4,    kIac, kSe,  kIac, kSb,
          44,   4,   1,    kIac, kSe,  kIac, kSb,  44,   5,    1,    kIac, kSe}},
        {"space",
         9600,
         8,
         vantelo::Parity::Space,
         vantelo::StopBits::One,
         {kIac, kSb, 44,   1,    0x00, 0x00, 0x25, 0x80, kIac, kSe,  kIac, kSb,  44,
          2,    8,   kIac, kSe,  kIac, kSb,  44,   3,    5,    kIac, kSe,  kIac, kSb,
          44,   4,   1,    kIac, kSe,  kIac, kSb,  44,   5,    1,    kIac, kSe}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The settings come in the order speed, data bits, parity, stop bits, flow control, which
        // are commands 1 to 5 in the expected bytes.
        const std::vector<Setting> settings =
            lineSettings(c.speed, c.dataBits, c.parity, c.stopBits);
        Bytes out;
        for (const Setting &s : settings)
            appendSetting(s, out);
        EXPECT_EQ(out, c.sent);
        // A server that agrees echoes each as command + 100: the decoder
        // gives each reply's value back unescaped.
        Bytes echoed;
        // Each echo is framed by the same appendSetting, so a 0xFF in an echoed speed is doubled
        // on the way in and must be undone by the decoder.
        for (const Setting &s : settings)
            appendSetting({static_cast<std::uint8_t>(s.command + kServerReply), s.value}, echoed);
        const Output back = decodeAll({echoed});
        // ASSERT rather than EXPECT, because the loop below indexes back.events by the settings'
        // count.
        ASSERT_EQ(back.events.size(), settings.size());
        for (std::size_t i = 0; i < settings.size(); ++i)
            EXPECT_EQ(back.events[i],
                      sub(kOptionComPort,
                          Bytes{static_cast<std::uint8_t>(settings[i].command + kServerReply)} +
                              settings[i].value));
    }
}

// The name and text are used to describe a setting the server refused. A speed is read as a number
// only from four bytes; any other length is described as "a speed of N bytes". An unknown parity
// or flow code is shown as "code N", and an empty value as "a value of 0 bytes".
TEST(TelnetCodec, SettingValuesNamedForARefusal) {
    const struct {
        std::uint8_t command;
        Bytes value;
        const char *name, *text;
    } cases[] = {
        {kSetBaudRate, {0x00, 0x00, 0x25, 0x80}, "speed", "9600"},
        {kSetBaudRate, {0x25, 0x80}, "speed", "a speed of 2 bytes"},
        {kSetDataSize, {7}, "data bits", "7"},
        {kSetParity, {1}, "parity", "none"},
        {kSetParity, {2}, "parity", "odd"},
        {kSetParity, {3}, "parity", "even"},
        {kSetParity, {5}, "parity", "space"},
        {kSetParity, {9}, "parity", "code 9"},
        {kSetStopSize, {3}, "stop bits", "1.5"},
        {kSetStopSize, {2}, "stop bits", "2"},
        {kSetStopSize, {}, "stop bits", "a value of 0 bytes"},
        {kSetControl, {1}, "flow control", "none"},
        {kSetControl, {3}, "flow control", "code 3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(settingName(c.command), c.name);
        // The value text depends on the command: code 1 is "none" for both parity and flow
        // control, while stop code 3 is "1.5" but parity code 3 is "even".
        EXPECT_EQ(valueText(c.command, c.value), c.text);
    }
}

} // namespace
