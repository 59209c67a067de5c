// The closed lists of results the entry points return, tied below to the
// numbers the public header gives them.
#pragma once

#include "vantelo.h"

#include <cstdint>

namespace vantelo {

// Starts at 1, so 0 is none of these results; each number must stay equal to its VANTELO_INIT_*
// counterpart, which the check below enforces.
enum class InitResult : std::int32_t {
    Ok = 1,
    BadPort = 2,
    BadSpeed = 3,
    BadDataBits = 4,
    BadParity = 5,
    BadStopBits = 6,
    OpenFailed = 7,
};

// Numbered on its own from 1, like InitResult: BadTill is 3 here but 11 as an OutcomeCode, so a
// value must be mapped from one list to the other, not cast.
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
    // None takes 0, which InitResult and TransactionResult leave unused.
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
    // The init failures recur here under other numbers: BadPort is 2 as an InitResult but 15 as an
    // outcome.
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
    // The numbers continue after InternalError; moving this next to Accepted with a new number
    // would fail the check below unless vantelo.h changed too.
    AcceptedOtherAmount = 26,
    HeldBack = 27,
};

namespace detail {
// One overload per enum, so each pair in the checks compares the enum's number with the macro's
// without a cast on every line, and does so in a constant expression.
constexpr bool same(InitResult r, int n) {
    return static_cast<int>(r) == n;
}
constexpr bool same(TransactionResult r, int n) {
    return static_cast<int>(r) == n;
}
constexpr bool same(OutcomeCode c, int n) {
    return static_cast<int>(c) == n;
}
} // namespace detail

// Fails the build when a number here and its number in vantelo.h differ; a member added to an enum
// is checked only once its pair is added to a list like this one.
static_assert(detail::same(InitResult::Ok, VANTELO_INIT_OK) &&
              detail::same(InitResult::BadPort, VANTELO_INIT_BAD_PORT) &&
              detail::same(InitResult::BadSpeed, VANTELO_INIT_BAD_SPEED) &&
              detail::same(InitResult::BadDataBits, VANTELO_INIT_BAD_DATA_BITS) &&
              detail::same(InitResult::BadParity, VANTELO_INIT_BAD_PARITY) &&
              detail::same(InitResult::BadStopBits, VANTELO_INIT_BAD_STOP_BITS) &&
              detail::same(InitResult::OpenFailed, VANTELO_INIT_OPEN_FAILED));

// All seven TransactionResult members are paired, from Accepted at 1 to NotCompleted at 7.
static_assert(detail::same(TransactionResult::Accepted, VANTELO_TR_ACCEPTED) &&
              detail::same(TransactionResult::NotConnected, VANTELO_TR_NOT_CONNECTED) &&
              detail::same(TransactionResult::BadTill, VANTELO_TR_BAD_TILL) &&
              detail::same(TransactionResult::BadAmount, VANTELO_TR_BAD_AMOUNT) &&
              detail::same(TransactionResult::BadType, VANTELO_TR_BAD_TYPE) &&
              detail::same(TransactionResult::RequestFailed, VANTELO_TR_REQUEST_FAILED) &&
              detail::same(TransactionResult::NotCompleted, VANTELO_TR_NOT_COMPLETED));

// Pairs all 28 outcomes, 0 to 27; the transaction's BadType appears here as BadCardType, so names
// as well as numbers differ between the lists.
static_assert(detail::same(OutcomeCode::None, VANTELO_OUTCOME_NONE) &&
              detail::same(OutcomeCode::Ok, VANTELO_OUTCOME_OK) &&
              detail::same(OutcomeCode::Accepted, VANTELO_OUTCOME_ACCEPTED) &&
              detail::same(OutcomeCode::Refused, VANTELO_OUTCOME_REFUSED) &&
              detail::same(OutcomeCode::Stopped, VANTELO_OUTCOME_STOPPED) &&
              detail::same(OutcomeCode::NoAnswer, VANTELO_OUTCOME_NO_ANSWER) &&
              detail::same(OutcomeCode::NotDelivered, VANTELO_OUTCOME_NOT_DELIVERED) &&
              detail::same(OutcomeCode::BadAnswer, VANTELO_OUTCOME_BAD_ANSWER) &&
              detail::same(OutcomeCode::OtherTill, VANTELO_OUTCOME_OTHER_TILL) &&
              detail::same(OutcomeCode::LineLost, VANTELO_OUTCOME_LINE_LOST) &&
              detail::same(OutcomeCode::NotConnected, VANTELO_OUTCOME_NOT_CONNECTED) &&
              detail::same(OutcomeCode::BadTill, VANTELO_OUTCOME_BAD_TILL) &&
              detail::same(OutcomeCode::BadAmount, VANTELO_OUTCOME_BAD_AMOUNT) &&
              detail::same(OutcomeCode::BadCardType, VANTELO_OUTCOME_BAD_CARD_TYPE) &&
              detail::same(OutcomeCode::Busy, VANTELO_OUTCOME_BUSY) &&
              detail::same(OutcomeCode::BadPort, VANTELO_OUTCOME_BAD_PORT) &&
              detail::same(OutcomeCode::BadSpeed, VANTELO_OUTCOME_BAD_SPEED) &&
              detail::same(OutcomeCode::BadDataBits, VANTELO_OUTCOME_BAD_DATA_BITS) &&
              detail::same(OutcomeCode::BadParity, VANTELO_OUTCOME_BAD_PARITY) &&
              detail::same(OutcomeCode::BadStopBits, VANTELO_OUTCOME_BAD_STOP_BITS) &&
              detail::same(OutcomeCode::NoDevice, VANTELO_OUTCOME_NO_DEVICE) &&
              detail::same(OutcomeCode::DeviceBusy, VANTELO_OUTCOME_DEVICE_BUSY) &&
              detail::same(OutcomeCode::PermissionDenied, VANTELO_OUTCOME_PERMISSION_DENIED) &&
              detail::same(OutcomeCode::NotSerial, VANTELO_OUTCOME_NOT_SERIAL) &&
              detail::same(OutcomeCode::OpenFailed, VANTELO_OUTCOME_OPEN_FAILED) &&
              detail::same(OutcomeCode::InternalError, VANTELO_OUTCOME_INTERNAL_ERROR) &&
              detail::same(OutcomeCode::AcceptedOtherAmount, VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT) &&
              detail::same(OutcomeCode::HeldBack, VANTELO_OUTCOME_HELD_BACK));

} // namespace vantelo
