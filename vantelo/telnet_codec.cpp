/*
 * Decodes received Telnet bytes into line data, server events and replies, and encodes the
 * client's data and Com Port Control settings. Decoder::feed runs a byte-at-a-time state machine
 * whose state persists between calls, so a command split across feeds still decodes.
 * Subnegotiation bytes gather in sub_ up to kSubnegotiationCap; going past it leaves the decoder
 * Broken for good. Options the client did not offer are declined once each through refused_. On
 * the encoding side, settings become escaped subnegotiations, and settingName and valueText turn a
 * command and value back into words for messages.
 */
#include "telnet_codec.h"

namespace vantelo::telnet {

namespace {

// The option's values, indexed by the library's code - 1 (parity: even, odd,
// none, mark, space; stop bits: one, one and a half, two).
constexpr std::uint8_t kTelnetParity[] = {3, 2, 1, 4, 5};
constexpr std::uint8_t kTelnetStopSize[] = {1, 3, 2};
// Both tables are indexed by the library's code minus one, so each must have exactly one entry per
// name.
static_assert(std::size(kTelnetParity) == kParityNames.size() &&
              std::size(kTelnetStopSize) == kStopBitsNames.size());

// The name of an option's value, as the command lines spell it.
template <typename Code, std::size_t N>
std::string telnetValueName(const std::uint8_t (&values)[N], int value,
                            std::string_view (*name)(Code)) {
    // The search runs from wire value back to library code. A value found at index 1 yields Code
    // 2; an unknown value yields "code N" instead of a name.
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == value)
            return std::string(name(static_cast<Code>(i + 1)));
    return "code " + std::to_string(value);
}

} // namespace

void Decoder::feed(const std::uint8_t *bytes, std::size_t size, Decoded &out) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
        case State::Data:
            if (b == kIac)
                state_ = State::Iac;
            else
                out.data.push_back(b);
            break;
        case State::Iac:
            // Returning to Data first means every branch except a verb or SB resumes plain data
            // after this byte.
            state_ = State::Data;
            if (b == kIac)
                out.data.push_back(kIac);
            else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                // The verb is kept in the member, not a local, because the option byte may arrive
                // in the next feed.
                verb_ = b;
                state_ = State::Option;
            } else if (b == kSb) {
                sub_.clear();
                state_ = State::Sub;
            } else {
                // NOP, GA, ...: nothing for the line.
                out.events.push_back({Event::Kind::Command, b, 0, {}});
            }
            break;
        case State::Option:
            state_ = State::Data;
            option(verb_, b, out);
            break;
        case State::Sub:
            if (b == kIac)
                state_ = State::SubIac;
            else
                subByte(b);
            break;
        case State::SubIac:
            if (b == kSe) {
                state_ = State::Data;
                subnegotiationEnd(out);
            } else {
                // IAC IAC inside is a data 0xFF; anything else is taken as it comes.
                subByte(b);
                // subByte may have just set Broken; this check keeps that state from being
                // overwritten with Sub.
                if (state_ == State::SubIac)
                    state_ = State::Sub;
            }
            break;
        case State::Broken:
            // Once broken, the rest of this buffer and every later feed are ignored.
            return;
        }
    }
}

void Decoder::subByte(std::uint8_t b) {
    if (sub_.size() < kSubnegotiationCap) {
        sub_.push_back(b);
        return;
    }
    state_ = State::Broken;
    sub_.clear();
}

void Decoder::option(std::uint8_t verb, std::uint8_t option, Decoded &out) {
    out.events.push_back({Event::Kind::Option, verb, option, {}});
    // Binary and suppress go ahead count in either direction. Com Port Control counts only for DO
    // or DONT, since the client sent WILL; a server's WILL for it is declined.
    const bool ours = option == kOptionBinary || option == kOptionSuppressGoAhead ||
                      (option == kOptionComPort && (verb == kDo || verb == kDont));
    if (ours || refused_[option])
        return; // our own offers, answered; or refused once already
    // WONT and DONT get no reply. For example, WILL 24 produces IAC DONT 24 once, and a second
    // WILL 24 produces nothing.
    if (verb == kWill || verb == kDo) {
        refused_[option] = true;
        out.replies.insert(out.replies.end(), {kIac, verb == kWill ? kDont : kWont, option});
    }
}

void Decoder::subnegotiationEnd(Decoded &out) {
    if (sub_.empty())
        return; // IAC SB IAC SE: no option, nothing said
    // The first byte is the option and the rest is the body. The code is 0 because a
    // subnegotiation has no verb.
    out.events.push_back({Event::Kind::Subnegotiation, 0, sub_[0],
                          std::vector<std::uint8_t>(sub_.begin() + 1, sub_.end())});
    sub_.clear();
}

void escapeData(const std::uint8_t *bytes, std::size_t size, std::vector<std::uint8_t> &out) {
    // The extra 8 bytes of slack leave room for a few doubled 0xFF bytes without another
    // reallocation.
    out.reserve(out.size() + size + 8);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kIac)
            out.push_back(kIac);
    }
}

std::vector<Setting> lineSettings(std::uint32_t speed, int dataBits, Parity parity,
                                  StopBits stopBits) {
    // The speed goes out big-endian, so 19200 (0x4B00) is sent as 00 00 4B 00.
    return {
        {kSetBaudRate,
         {static_cast<std::uint8_t>(speed >> 24), static_cast<std::uint8_t>(speed >> 16),
          static_cast<std::uint8_t>(speed >> 8), static_cast<std::uint8_t>(speed)}},
        {kSetDataSize, {static_cast<std::uint8_t>(dataBits)}},
        {kSetParity, {kTelnetParity[static_cast<std::size_t>(parity) - 1]}},
        {kSetStopSize, {kTelnetStopSize[static_cast<std::size_t>(stopBits) - 1]}},
        {kSetControl, {kControlNoFlow}},
    };
}

void appendSetting(const Setting &setting, std::vector<std::uint8_t> &out) {
    out.insert(out.end(), {kIac, kSb, kOptionComPort});
    // The command byte is escaped along with the value.
    escapeData(&setting.command, 1, out);
    escapeData(setting.value.data(), setting.value.size(), out);
    out.insert(out.end(), {kIac, kSe});
}

std::string settingName(std::uint8_t command) {
    switch (command) {
    case kSetBaudRate:
        return "speed";
    case kSetDataSize:
        return "data bits";
    case kSetParity:
        return "parity";
    case kSetStopSize:
        return "stop bits";
    default:
        // kSetControl and any unrecognised command both fall here.
        return "flow control";
    }
}

std::string valueText(std::uint8_t command, const std::vector<std::uint8_t> &value) {
    if (command == kSetBaudRate) {
        if (value.size() != 4)
            return "a speed of " + std::to_string(value.size()) + " bytes";
        const std::uint32_t speed = (std::uint32_t{value[0]} << 24) |
                                    (std::uint32_t{value[1]} << 16) |
                                    (std::uint32_t{value[2]} << 8) | value[3];
        return std::to_string(speed);
    }
    // Every command other than speed carries exactly one value byte; any other length is reported
    // by its size.
    if (value.size() != 1)
        return "a value of " + std::to_string(value.size()) + " bytes";
    const int v = value[0];
    if (command == kSetParity)
        return telnetValueName<Parity>(kTelnetParity, v, parityName);
    if (command == kSetStopSize)
        return telnetValueName<StopBits>(kTelnetStopSize, v, stopBitsName);
    if (command == kSetControl)
        return v == kControlNoFlow ? "none" : "code " + std::to_string(v);
    return std::to_string(v);
}

} // namespace vantelo::telnet
