// Any bytes through the Telnet decoder, in one read and in pieces: the same
// data, replies and events either way; replies only decline an option, once;
// no subnegotiation past its bound. And what the encoder builds decodes back
// to what it was given.

#include "telnet_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vantelo::telnet;

namespace {

// Aborting turns a failed property into a crash the fuzzer records, with the property's text on
// stderr.
void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// What one decoding run leaves: the accumulated data, replies and events, and whether the decoder
// ended in its broken state.
struct Output {
    Decoded decoded;
    bool broken = false;
};

// Fed in pieces whose sizes come from the seed (1 to 16 bytes each), or whole.
Output decode(const std::uint8_t *data, std::size_t size, std::uint8_t seed, bool whole) {
    Output out;
    Decoder decoder;
    std::size_t at = 0;
    while (at < size) {
        // Whole means one feed of everything left; otherwise the seed picks 1 to 16 bytes, so seed
        // 5 feeds 6 bytes and the next seed, 5*37+11 = 196, feeds 196%16+1 = 5.
        std::size_t n = whole ? size - at : std::size_t{1} + (seed % 16u);
        if (n > size - at)
            n = size - at;
        decoder.feed(data + at, n, out.decoded);
        at += n;
        // The cast wraps the next seed into 0..255, so the piece sizes vary yet repeat for the
        // same input.
        seed = static_cast<std::uint8_t>(seed * 37u + 11u);
    }
    // Read only after the last feed, so the two runs compare the state the whole stream leaves
    // behind.
    out.broken = decoder.broken();
    return out;
}

void checkStream(const std::uint8_t *data, std::size_t size, std::uint8_t seed) {
    const Output whole = decode(data, size, seed, true);
    const Output pieces = decode(data, size, seed, false);
    check(whole.decoded.data == pieces.decoded.data, "same data in pieces");
    check(whole.decoded.replies == pieces.decoded.replies, "same replies in pieces");
    check(whole.decoded.events == pieces.decoded.events, "same events in pieces");
    check(whole.broken == pieces.broken, "broken in pieces alike");
    // Decoding only removes escapes and commands from the stream, so it never yields more data
    // bytes than it was fed.
    check(whole.decoded.data.size() <= size, "no more data than bytes");

    // Each reply declines an option the server offered or asked for, once.
    const std::vector<std::uint8_t> &replies = whole.decoded.replies;
    check(replies.size() % 3 == 0, "replies of three bytes");
    // One flag per possible option byte: an option declined once must not be declined again.
    std::array<bool, 256> declined{};
    std::size_t asked = 0;
    for (const Event &e : whole.decoded.events) {
        check(e.kind != Event::Kind::Subnegotiation || e.body.size() < kSubnegotiationCap,
              "a subnegotiation within its bound");
        if (e.kind == Event::Kind::Option)
            check(e.code == kWill || e.code == kWont || e.code == kDo || e.code == kDont,
                  "an option's verb");
        if (e.kind != Event::Kind::Option || (e.code != kWill && e.code != kDo))
            continue;
        // Binary and suppress-go-ahead are accepted either way, and com-port only when asked with
        // DO, so these expect no reply.
        const bool ours = e.option == kOptionBinary || e.option == kOptionSuppressGoAhead ||
                          (e.option == kOptionComPort && e.code == kDo);
        // A repeated WILL or DO for an option already declined expects no second reply.
        if (ours || declined[e.option])
            continue;
        // Replies must come in the order of the options that caused them; asked indexes the next
        // reply still to be matched.
        check(asked + 3 <= replies.size() && replies[asked] == kIac &&
                  replies[asked + 1] == (e.code == kWill ? kDont : kWont) &&
                  replies[asked + 2] == e.option,
              "DONT to a WILL, WONT to a DO, in turn");
        declined[e.option] = true;
        asked += 3;
    }
    // Replies left unmatched after all events would answer nothing, or answer an option twice.
    check(asked == replies.size(), "every reply answers an option, each once");
}

void checkEncoder(const std::uint8_t *data, std::size_t size) {
    // The line's data, escaped, comes back whole and alone.
    std::vector<std::uint8_t> sent;
    escapeData(data, size, sent);
    // The first data byte seeds the piece sizes; empty data uses seed 0 and feeds nothing.
    const Output back = decode(sent.data(), sent.size(), size > 0 ? data[0] : 0, false);
    check(back.decoded.data == std::vector<std::uint8_t>(data, data + size), "escaped data back");
    check(back.decoded.events.empty() && back.decoded.replies.empty() && !back.broken,
          "escaped data is only data");

    // A setting with any value of its bound comes back as its subnegotiation.
    if (size >= 1) {
        // The value is held to cap-2 bytes so that the body, the command byte plus the value,
        // stays below kSubnegotiationCap as the stream check demands.
        const std::size_t valueSize = std::min<std::size_t>(size - 1, kSubnegotiationCap - 2);
        const Setting setting{data[0], std::vector<std::uint8_t>(data + 1, data + 1 + valueSize)};
        std::vector<std::uint8_t> built;
        appendSetting(setting, built);
        // Decoded in pieces, so a subnegotiation split across feeds must still come back as one
        // event.
        const Output s = decode(built.data(), built.size(), data[0], false);
        check(!s.broken && s.decoded.data.empty() && s.decoded.events.size() == 1,
              "a setting is one subnegotiation");
        const Event &e = s.decoded.events[0];
        check(e.kind == Event::Kind::Subnegotiation && e.option == kOptionComPort &&
                  !e.body.empty() && e.body[0] == setting.command &&
                  std::vector<std::uint8_t>(e.body.begin() + 1, e.body.end()) == setting.value,
              "the setting's command and value back");
        (void)settingName(setting.command);
        (void)valueText(static_cast<std::uint8_t>(setting.command % 6), setting.value);
    }

    // The line's settings from any values of their ranges.
    if (size >= 7) {
        // Four bytes read big-endian: 0x00 0x00 0x25 0x80 gives a speed of 9600.
        const std::uint32_t speed = (std::uint32_t{data[0]} << 24) |
                                    (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) |
                                    data[3];
        // Data bits fall in 5 to 8; parity and stop bits below take the enum values 1 to 5 and 1
        // to 3.
        const int dataBits = 5 + data[4] % 4;
        const auto parity = static_cast<vantelo::Parity>(1 + data[5] % 5);
        const auto stopBits = static_cast<vantelo::StopBits>(1 + data[6] % 3);
        const std::vector<Setting> settings = lineSettings(speed, dataBits, parity, stopBits);
        check(settings.size() == 5, "five settings");
        std::vector<std::uint8_t> built;
        for (const Setting &setting : settings)
            appendSetting(setting, built);
        // Several settings appended back to back must decode to exactly as many subnegotiations
        // and no data.
        const Output s = decode(built.data(), built.size(), data[0], false);
        check(s.decoded.events.size() == settings.size() && s.decoded.data.empty(),
              "each setting one subnegotiation");
        for (const Setting &setting : settings)
            check(valueText(setting.command, setting.value).find("code") == std::string::npos,
                  "every value sent has its name");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // With no bytes there is no seed, so an empty input checks nothing.
    if (size == 0)
        return 0;
    // The first byte seeds the piece sizes and the remaining bytes are the stream under test.
    checkStream(data + 1, size - 1, data[0]);
    checkEncoder(data + 1, size - 1);
    return 0;
}
