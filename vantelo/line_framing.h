// The framing of a serial line, one definition for the library's ports, the
// simulator, concert and its spy: the parity and stop-bits codes (as
// InitialiseConcert numbers them) and their names, the line settings, which
// framings exist, the termios flags that set a framing and the line time of a
// character. The flag
// values are Linux's; <termios.h> and <asm/termbits.h> cannot be included
// together, so each user checks them against the header it has (static_assert).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantelo {

enum class Parity : int { Even = 1, Odd = 2, None = 3, Mark = 4, Space = 5 };
enum class StopBits : int { One = 1, OneAndHalf = 2, Two = 3 };

// Indexed by code - 1; the names the command lines take.
inline constexpr std::array<std::string_view, 5> kParityNames = {"even", "odd", "none", "mark",
                                                                 "space"};
inline constexpr std::array<std::string_view, 3> kStopBitsNames = {"1", "1.5", "2"};

constexpr std::optional<Parity> parityNamed(std::string_view name) {
    for (std::size_t i = 0; i < kParityNames.size(); ++i)
        if (kParityNames[i] == name)
            return static_cast<Parity>(i + 1);
    return std::nullopt;
}
constexpr std::optional<StopBits> stopBitsNamed(std::string_view name) {
    for (std::size_t i = 0; i < kStopBitsNames.size(); ++i)
        if (kStopBitsNames[i] == name)
            return static_cast<StopBits>(i + 1);
    return std::nullopt;
}
constexpr std::string_view parityName(Parity parity) {
    return kParityNames[static_cast<std::size_t>(parity) - 1];
}
constexpr std::string_view stopBitsName(StopBits stopBits) {
    return kStopBitsNames[static_cast<std::size_t>(stopBits) - 1];
}

// A line's settings: InitialiseConcert's five arguments. The codes are kept as
// given (an enum holds any int), so that checkLineSettings can refuse a bad one.
// The defaults are the tool's: COM1, 9600 bauds, 8 data bits, even parity, 1
// stop bit.
struct LineSettings {
    int portNumber = 1;
    int speed = 9600;
    int dataBits = 8;
    Parity parity = Parity::Even;
    StopBits stopBits = StopBits::One;
};

// The settings from InitialiseConcert's numbers, the codes unchecked.
constexpr LineSettings lineSettings(int portNumber, int speed, int dataBits, int parityCode,
                                    int stopBitsCode) {
    return {portNumber, speed, dataBits, static_cast<Parity>(parityCode),
            static_cast<StopBits>(stopBitsCode)};
}

// One and a half stop bits exist only with 5 data bits, two only with 6 to 8
// (what UARTs and the Windows serial layer accept).
constexpr bool stopBitsFit(StopBits stopBits, int dataBits) {
    switch (stopBits) {
    case StopBits::One:
        return true;
    case StopBits::OneAndHalf:
        return dataBits == 5;
    case StopBits::Two:
        return dataBits >= 6;
    }
    return false;
}

// How long size characters take, in nanoseconds: start bit, data bits,
// parity bit, stop bits at the speed.
constexpr long long lineNanoseconds(int speed, int dataBits, Parity parity, StopBits stopBits,
                                    long long size) {
    const long long stopHalfBits = stopBits == StopBits::One          ? 2
                                   : stopBits == StopBits::OneAndHalf ? 3
                                                                      : 4;
    const long long halfBits = 2 * (1 + dataBits + (parity == Parity::None ? 0 : 1)) + stopHalfBits;
    return size * halfBits * 1'000'000'000LL / (2LL * speed);
}

// termios flag values (Linux).
inline constexpr std::uint32_t kParityEnable = 0000400;      // PARENB
inline constexpr std::uint32_t kParityOdd = 0001000;         // PARODD
inline constexpr std::uint32_t kParitySticky = 010000000000; // CMSPAR: mark or space
inline constexpr std::array<std::uint32_t, 4> kCharacterSizes = {0, 0000020, 0000040,
                                                                 0000060}; // CS5 to CS8
inline constexpr std::uint32_t kTwoStopBits = 0000100;                     // CSTOPB
inline constexpr std::uint32_t kReceiverOn = 0000200;                      // CREAD
inline constexpr std::uint32_t kModemLinesIgnored = 0004000;               // CLOCAL
// The speed field's "other speed" value: the speed is then c_ospeed itself.
inline constexpr std::uint32_t kBotherFlag = 0010000;  // BOTHER
inline constexpr std::uint32_t kIgnoreBreak = 0000001; // IGNBRK
inline constexpr std::uint32_t kCheckParity = 0000020; // INPCK

// The c_cflag bits for the parity; mark is a sticky odd bit, space a sticky even one.
constexpr std::uint32_t parityFlags(Parity parity) {
    switch (parity) {
    case Parity::Even:
        return kParityEnable;
    case Parity::Odd:
        return kParityEnable | kParityOdd;
    case Parity::None:
        return 0;
    case Parity::Mark:
        return kParityEnable | kParitySticky | kParityOdd;
    case Parity::Space:
        return kParityEnable | kParitySticky;
    }
    return 0;
}

// The termios flags and speed a port is set to.
struct LineFlags {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint32_t speed = 0; // bits per second, output and input
};

// Raw: no break or parity marking, no translation, no XON/XOFF, no echo, no
// line editing, no signals; no hardware flow control, modem lines ignored,
// the speed as BOTHER. Parity errors read as NUL, which fails a frame. With
// 5 data bits CSTOPB gives one and a half stop bits. dataBits 5 to 8.
constexpr LineFlags lineFlags(int speed, int dataBits, Parity parity, StopBits stopBits) {
    LineFlags f;
    f.cflag = kBotherFlag | kCharacterSizes[static_cast<std::size_t>(dataBits - 5)] | kReceiverOn |
              kModemLinesIgnored | parityFlags(parity);
    if (stopBits != StopBits::One)
        f.cflag |= kTwoStopBits;
    f.iflag = kIgnoreBreak | (parity != Parity::None ? kCheckParity : 0);
    f.speed = static_cast<std::uint32_t>(speed);
    return f;
}

} // namespace vantelo
