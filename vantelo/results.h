// The closed lists of results the entry points return.
#pragma once

#include <cstdint>

namespace vantelo {

enum class InitResult : std::int32_t {
    Ok = 1,
    BadPort = 2,
    BadSpeed = 3,
    BadDataBits = 4,
    BadParity = 5,
    BadStopBits = 6,
    OpenFailed = 7,
};

enum class TransactionResult : std::int32_t {
    Accepted = 1,
    NotConnected = 2,
    BadTill = 3,
    BadAmount = 4,
    BadType = 5,
    RequestFailed = 6,
    NotCompleted = 7,
};

// Why a call ended: the VANTELO_OUTCOME_* list of vantelo.h, same numbers.
enum class OutcomeCode : std::int32_t {
    None = 0,
    Ok = 1,
    Accepted = 2,
    Refused = 3,
    Stopped = 4,
    NoAnswer = 5,
    NotDelivered = 6,
    BadAnswer = 7,
    OtherTill = 8,
    LineLost = 9,
    NotConnected = 10,
    BadTill = 11,
    BadAmount = 12,
    BadCardType = 13,
    Busy = 14,
    BadPort = 15,
    BadSpeed = 16,
    BadDataBits = 17,
    BadParity = 18,
    BadStopBits = 19,
    NoDevice = 20,
    DeviceBusy = 21,
    PermissionDenied = 22,
    NotSerial = 23,
    OpenFailed = 24,
    InternalError = 25,
};

} // namespace vantelo
