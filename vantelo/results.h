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

} // namespace vantelo
