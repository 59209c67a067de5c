// The line settings that every serial back end shares: the checks of
// InitialiseConcert's arguments and the line time of a framing.
#include "serial_port.h"

#include <algorithm>

namespace vantelo {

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

InitResult checkLineSettings(const LineSettings &s) {
    if (s.portNumber < 1 || s.portNumber > 99)
        return InitResult::BadPort;
    if (std::find(kSpeeds.begin(), kSpeeds.end(), s.speed) == kSpeeds.end())
        return InitResult::BadSpeed;
    if (s.dataBits < 5 || s.dataBits > 8)
        return InitResult::BadDataBits;
    if (s.parity < static_cast<int>(Parity::Even) || s.parity > static_cast<int>(Parity::Space))
        return InitResult::BadParity;
    switch (static_cast<StopBits>(s.stopBits)) {
    case StopBits::One:
        return InitResult::Ok;
    case StopBits::OneAndHalf:
        return s.dataBits == 5 ? InitResult::Ok : InitResult::BadStopBits;
    case StopBits::Two:
        return s.dataBits >= 6 ? InitResult::Ok : InitResult::BadStopBits;
    }
    return InitResult::BadStopBits;
}

Duration lineTime(const LineSettings &settings, std::size_t size) {
    // In half bits: start bit, data bits, parity bit, then 1, 1.5 or 2 stop bits.
    const int stopHalfBits = settings.stopBits == 1 ? 2 : settings.stopBits == 2 ? 3 : 4;
    const int halfBits =
        2 * (1 + settings.dataBits + (settings.parity == static_cast<int>(Parity::None) ? 0 : 1)) +
        stopHalfBits;
    const auto ns =
        static_cast<long long>(size) * halfBits * 1'000'000'000LL / (2LL * settings.speed);
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

} // namespace vantelo
