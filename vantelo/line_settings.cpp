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
    if (s.parity < Parity::Even || s.parity > Parity::Space)
        return InitResult::BadParity;
    if (s.stopBits < StopBits::One || s.stopBits > StopBits::Two)
        return InitResult::BadStopBits;
    return stopBitsFit(s.stopBits, s.dataBits) ? InitResult::Ok : InitResult::BadStopBits;
}

Duration lineTime(const LineSettings &settings, std::size_t size) {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
        lineNanoseconds(settings.speed, settings.dataBits, settings.parity, settings.stopBits,
                        static_cast<long long>(size))));
}

} // namespace vantelo
