// The line settings that every serial back end shares: the checks of
// InitialiseConcert's arguments and the line time of a framing.
#include "serial_port.h"

#include <algorithm>
#include <string>

namespace vantelo {

// Ok and OpenFailed are not settings faults, so both fall through to OpenFailed; openPort calls
// this only after a failed check.
OutcomeCode settingsOutcome(InitResult fault) {
    switch (fault) {
    case InitResult::BadPort:
        return OutcomeCode::BadPort;
    case InitResult::BadSpeed:
        return OutcomeCode::BadSpeed;
    case InitResult::BadDataBits:
        return OutcomeCode::BadDataBits;
    case InitResult::BadParity:
        return OutcomeCode::BadParity;
    case InitResult::BadStopBits:
        return OutcomeCode::BadStopBits;
    case InitResult::Ok:
    case InitResult::OpenFailed:
        break;
    }
    return OutcomeCode::OpenFailed;
}

// The checks run in this order and the first failure is returned: port 0 with speed 7 gives
// BadPort. The codes are compared as enums because lineSettings casts the raw ints unchecked.
InitResult checkLineSettings(const LineSettings &s) {
    if (s.portNumber < 1 || s.portNumber > 99)
        return InitResult::BadPort;
    if (std::find(kSpeeds.begin(), kSpeeds.end(), s.speed) == kSpeeds.end())
        return InitResult::BadSpeed;
    if (s.dataBits < 5 || s.dataBits > 8)
        return InitResult::BadDataBits;
    if (s.parity < Parity::Even || s.parity > Parity::Space)
        return InitResult::BadParity;
    if (s.stopBits < StopBits::One || s.stopBits > StopBits::Two)
        return InitResult::BadStopBits;
    // The codes are in range here, so only the pairing is left: OneAndHalf with 8 data bits gives
    // BadStopBits.
    return stopBitsFit(s.stopBits, s.dataBits) ? InitResult::Ok : InitResult::BadStopBits;
}

// At 9600 bauds with 8 data bits, even parity and 1 stop bit, one character is 22 half-bits, so
// 22e9 / 19200 = 1,145,833 ns; duration_cast truncates toward zero.
Duration lineTime(const LineSettings &settings, std::size_t size) {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
        lineNanoseconds(settings.speed, settings.dataBits, settings.parity, settings.stopBits,
                        static_cast<long long>(size))));
}

// Ok, OpenFailed and any other result fall to the default and give an empty text.
std::string lineSettingsText(InitResult result, const LineSettings &l) {
    switch (result) {
    case InitResult::BadPort:
        return "port " + std::to_string(l.portNumber) + " outside 1 to 99";
    case InitResult::BadSpeed:
        return "speed " + std::to_string(l.speed) + " is not one of the fifteen speeds";
    case InitResult::BadDataBits:
        return "data bits " + std::to_string(l.dataBits) + " outside 5 to 8";
    case InitResult::BadParity:
        return "parity code " + std::to_string(static_cast<int>(l.parity)) +
               " is not one of 1 even, 2 odd, 3 none, 4 mark, 5 space";
    case InitResult::BadStopBits:
        // BadStopBits has two causes, so the range test is repeated to tell a bad code from a bad
        // pairing with the data bits.
        if (l.stopBits < StopBits::One || l.stopBits > StopBits::Two)
            return "stop bits code " + std::to_string(static_cast<int>(l.stopBits)) +
                   " is not one of 1 one, 2 one and a half, 3 two";
        return std::string(stopBitsName(l.stopBits)) + " stop bits are not possible with " +
               std::to_string(l.dataBits) + " data bits";
    default:
        return {};
    }
}

} // namespace vantelo
