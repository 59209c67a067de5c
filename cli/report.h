// concert's output: one line per request, for people or as one JSON object.
#pragma once

#include "arguments.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace concert_cli {

struct RequestReport {
    Request request;
    std::int32_t result = 0;  // the library's number (TestNoDll's for test)
    std::int32_t outcome = 0; // a VANTELO_OUTCOME_* code
    std::string outcomeText;  // the library's text for it
    char cardType = 0;        // the card type the terminal used, when accepted
    double seconds = 0;
};

// The stable spelling of an outcome code ("accepted", "no-answer", ...);
// "unknown" for a code outside the list.
std::string_view outcomeName(std::int32_t outcome);

bool accepted(const RequestReport &report);

// "accepted: Modeus, 12.50 EUR, till 3, 0.31 s", "refused: <why>, result 7, 12.50 EUR, till 3, 2.01
// s".
std::string humanLine(const RequestReport &report);
// {"request":"debit","till":3,"amount_cents":1250,...}
std::string jsonLine(const RequestReport &report);

// The JSON line for a line that cannot be opened: {"request":"open",...}.
std::string openFailureJsonLine(const std::string &device, std::int32_t result,
                                std::int32_t outcome, const std::string &text);

// 1250 -> "12.50".
std::string euros(long long cents);

} // namespace concert_cli
