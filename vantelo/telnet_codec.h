// Telnet (RFC 854) and its Com Port Control option (RFC 2217), as the client
// of a serial device server speaks them: a codec without a socket. The
// decoder takes the bytes received and gives the line's data, what the
// server said (options, commands, subnegotiations) and the replies to send
// back; the encoder doubles 0xFF in the line's data and builds the offer and
// the line's settings. The port sends and receives; nothing here waits.
#pragma once

#include "line_framing.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantelo::telnet {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                              kSb = 250, kSe = 240;
inline constexpr std::uint8_t kOptionBinary = 0, kOptionSuppressGoAhead = 3, kOptionComPort = 44;
// Com Port Control commands, client to server; the server's reply is the command + 100.
inline constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                              kSetControl = 5;
inline constexpr std::uint8_t kServerReply = 100;
inline constexpr std::uint8_t kControlNoFlow = 1;
// The longest subnegotiation taken: RFC 2217's are a few bytes, its
// signature a line of text. A longer one is a protocol fault.
inline constexpr std::size_t kSubnegotiationCap = 256;

// What the server said, besides data.
struct Event {
    enum class Kind {
        Option,         // code WILL, WONT, DO or DONT, about option
        Command,        // code any other command (NOP, GA, ...); option unused
        Subnegotiation, // option, then body: its bytes after the option, 0xFF undoubled
    };
    Kind kind = Kind::Command;
    std::uint8_t code = 0;
    std::uint8_t option = 0;
    std::vector<std::uint8_t> body;
    bool operator==(const Event &) const = default;
};

// A decoder's output: appended to by each feed, emptied by its taker.
struct Decoded {
    std::vector<std::uint8_t> data;    // the line's bytes
    std::vector<std::uint8_t> replies; // to send to the server, in order
    std::vector<Event> events;
    void clear() {
        data.clear();
        replies.clear();
        events.clear();
    }
};

class Decoder {
public:
    // Takes the bytes received, in any pieces: a command split across two
    // feeds is whole in the second. Our own offers (binary, suppress go
    // ahead, Com Port Control) are answered by the server and need no reply;
    // any other option the server asks for or offers is declined once
    // (DONT or WONT). Once broken, nothing more is taken.
    void feed(const std::uint8_t *bytes, std::size_t size, Decoded &out);
    // A subnegotiation longer than kSubnegotiationCap came: the connection is
    // a protocol fault, and the server would hold the line with it for ever.
    bool broken() const { return state_ == State::Broken; }

private:
    enum class State { Data, Iac, Option, Sub, SubIac, Broken };
    void subByte(std::uint8_t b);
    void option(std::uint8_t verb, std::uint8_t option, Decoded &out);
    void subnegotiationEnd(Decoded &out);

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    std::array<bool, 256> refused_{};
};

// The client's offer at the connection's start: binary both ways, no go
// ahead both ways, and Com Port Control.
inline constexpr std::array<std::uint8_t, 15> kClientOffer = {
    kIac, kWill, kOptionBinary,          kIac, kDo, kOptionBinary,
    kIac, kWill, kOptionSuppressGoAhead, kIac, kDo, kOptionSuppressGoAhead,
    kIac, kWill, kOptionComPort};

// The line's bytes with each 0xFF doubled, appended to out.
void escapeData(const std::uint8_t *bytes, std::size_t size, std::vector<std::uint8_t> &out);

// One Com Port Control setting: the command and its value as sent; the
// server's reply carries the same value when it agreed.
struct Setting {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> value;
};

// The settings that set the server's line, in the order they are sent:
// speed, data bits, parity, stop bits, no flow control.
std::vector<Setting> lineSettings(std::uint32_t speed, int dataBits, Parity parity,
                                  StopBits stopBits);

// IAC SB COM-PORT-OPTION command value IAC SE, any 0xFF in them doubled, appended to out.
void appendSetting(const Setting &setting, std::vector<std::uint8_t> &out);

// The setting's name and a value's, for a refusal's text ("speed", "19200";
// "parity", "odd").
std::string settingName(std::uint8_t command);
std::string valueText(std::uint8_t command, const std::vector<std::uint8_t> &value);

} // namespace vantelo::telnet
