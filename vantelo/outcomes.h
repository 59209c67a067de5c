// The closed list of outcomes: each code with its stable name (for scripts)
// and its English text (for people). Every other spelling of the list (the
// public header's values, OutcomeCode, concert's names, the tool's French
// texts) is checked against this table at compile time.
#pragma once

#include "results.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace vantelo {

struct OutcomeInfo {
    OutcomeCode code;
    std::string_view name; // stable: "accepted", "no-answer", ...
    std::string_view text; // the base text; a call's text may add its detail
};

inline constexpr std::array<OutcomeInfo, 28> kOutcomes{{
    {OutcomeCode::None, "none", "no call yet"},
    {OutcomeCode::Ok, "ok", "done"},
    {OutcomeCode::Accepted, "accepted", "accepted"},
    {OutcomeCode::Refused, "refused", "refused by the terminal"},
    {OutcomeCode::Stopped, "stopped", "stopped by the operator"},
    {OutcomeCode::NoAnswer, "no-answer", "no answer from the terminal"},
    {OutcomeCode::NotDelivered, "not-delivered", "the terminal did not take the request"},
    {OutcomeCode::BadAnswer, "bad-answer", "bad answer"},
    {OutcomeCode::OtherTill, "other-till", "answer for another till"},
    {OutcomeCode::LineLost, "line-lost", "line lost"},
    {OutcomeCode::NotConnected, "not-connected", "link not open"},
    {OutcomeCode::BadTill, "bad-till", "till number outside 1 to 99"},
    {OutcomeCode::BadAmount, "bad-amount", "amount refused"},
    {OutcomeCode::BadCardType, "bad-card-type", "card type unknown"},
    {OutcomeCode::Busy, "busy", "another request is running"},
    {OutcomeCode::BadPort, "bad-port", "port outside 1 to 99"},
    {OutcomeCode::BadSpeed, "bad-speed", "speed not one of the fifteen speeds"},
    {OutcomeCode::BadDataBits, "bad-data-bits", "data bits outside 5 to 8"},
    {OutcomeCode::BadParity, "bad-parity", "parity code not one of 1 to 5"},
    {OutcomeCode::BadStopBits, "bad-stop-bits", "stop bits not possible"},
    {OutcomeCode::NoDevice, "no-device", "no such device"},
    {OutcomeCode::DeviceBusy, "device-busy", "in use by another program"},
    {OutcomeCode::PermissionDenied, "permission-denied", "permission denied"},
    {OutcomeCode::NotSerial, "not-serial", "not a serial device"},
    {OutcomeCode::OpenFailed, "open-failed", "cannot be opened"},
    {OutcomeCode::InternalError, "internal-error", "internal error of the library"},
    {OutcomeCode::AcceptedOtherAmount, "accepted-other-amount",
     "accepted for another amount or currency"},
    {OutcomeCode::HeldBack, "held-back", "not sent: the terminal accepted an earlier request late"},
}};

namespace detail {
constexpr bool outcomesInCodeOrder() {
    for (std::size_t i = 0; i < kOutcomes.size(); ++i)
        if (static_cast<std::size_t>(kOutcomes[i].code) != i)
            return false;
    return true;
}
} // namespace detail
static_assert(detail::outcomesInCodeOrder(), "kOutcomes is indexed by the outcome code");
static_assert(kOutcomes.size() == VANTELO_OUTCOME_HELD_BACK + 1,
              "every VANTELO_OUTCOME_* has a row, and the last one is the highest code");

// The row of a code; nullptr for a number outside the list.
constexpr const OutcomeInfo *outcomeInfo(int code) {
    if (code < 0 || static_cast<std::size_t>(code) >= kOutcomes.size())
        return nullptr;
    return &kOutcomes[static_cast<std::size_t>(code)];
}

} // namespace vantelo
