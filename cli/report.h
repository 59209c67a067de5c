// concert's output: one line per request, for people or as one JSON object,
// the late answers the library kept, and the run's exit status.
#pragma once

#include "arguments.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace concert_cli {

// The exit statuses besides a request's result (2 to 7).
inline constexpr int kExitOk = 0;
inline constexpr int kExitLine = 1;             // the line cannot be opened, or test is not 16
inline constexpr int kExitMoneyNotAsked = 8;    // a late acceptance, or another amount
inline constexpr int kExitAcceptedUnwanted = 9; // accepted though a failure was expected
inline constexpr int kExitUsage = 64;
inline constexpr int kExitOutput = 74; // standard output or the --junit file cannot be written

// A terminal's answer frame, as GetLastAnswer and TakeLateAnswer give it.
struct Answer {
    std::int32_t till = 0;
    char status = 0; // '0' accepted
    std::int32_t amountCents = 0;
    std::string currency; // three digits, "978" the euro
    char cardType = 0;
};

struct RequestReport {
    Request request;
    std::int32_t result = 0;      // the library's number (TestNoDll's for test)
    std::int32_t outcome = 0;     // a VANTELO_OUTCOME_* code
    std::string outcomeText;      // the library's text for it
    char cardType = 0;            // the card type the terminal used, when accepted
    std::optional<Answer> answer; // the answer frame read, if any
    double seconds = 0;
};

struct LateAnswer {
    std::int64_t receivedAtMs = 0; // since 1970-01-01 UTC
    Answer answer;
};

// The stable spelling of an outcome code ("accepted", "no-answer", ...);
// "unknown" for a code outside the list.
std::string_view outcomeName(std::int32_t outcome);

// The library's result 1 (16 for test): the terminal did the transaction.
bool accepted(const RequestReport &report);
// The request ended as its expectation says (accepted when it says nothing).
bool met(const RequestReport &report);
// The terminal moved money the run did not ask for: an acceptance for
// another amount that the request did not expect.
bool movedOtherMoney(const RequestReport &report);
// A late acceptance, unless it answers a request that expected it late.
bool movedOtherMoney(const LateAnswer &late, const Request *answers);

// "accepted: Modeus, 12.50 EUR, till 3, 0.31 s", "refused: <why>, result 7,
// 12.50 EUR, till 3, 2.01 s, expected"; an unmet one ends "not expected
// (expected refused)".
std::string humanLine(const RequestReport &report);
// {"request":"debit","till":3,"amount_cents":1250,...,"met":true,...}
std::string jsonLine(const RequestReport &report);
// "late answer: accepted, 12.50 EUR, card Modeus (M), till 1, at 2026-12-17T06:41:20.123Z"
std::string lateAnswerHumanLine(const LateAnswer &late);
// {"event":"late-answer","received_at":"2026-...Z","till":1,"status":"0",...},
// with "answers":"line 1" (or "argument 2") naming the request it answers
// when it is known.
std::string lateAnswerJsonLine(const LateAnswer &late, const Request *answers = nullptr);
// "line 3" of a batch file, "argument 2" of the command line.
std::string requestPlace(const Request &request);

// The JSON line for a line that cannot be opened: {"request":"open",...}.
std::string openFailureJsonLine(const std::string &device, std::int32_t result,
                                std::int32_t outcome, const std::string &text,
                                bool deviceFirst = false);

// 1250 -> "12.50".
std::string euros(long long cents);
// "12.50 EUR", or "12.50 in currency 840" for another one.
std::string money(long long cents, std::string_view currency);
// The names a request expects, "refused or no-answer".
std::string expectedNames(const Request &request);
// "2026-12-17T06:41:20.123Z".
std::string utcTime(std::int64_t msSinceEpoch);

// The exit status of a run, from what happened in it, by precedence: an output
// error (74), then money moved that was not asked for (8), then the first
// request that missed its expectation (its result 2 to 7, 9 when accepted, 1
// for a test), then a run stopped before its end (7).
class RunStatus {
public:
    void request(const RequestReport &report);
    void lateAnswer(const LateAnswer &late, const Request *answers);
    void lineNotOpened() { note(kExitLine); }
    void stoppedEarly() { stoppedEarly_ = true; }
    void outputFailed() { outputFailed_ = true; }
    // A request missed its expectation, or money moved that was not asked for.
    bool failed() const { return first_ != kExitOk || otherMoney_; }
    int code() const;

private:
    void note(int status) {
        if (first_ == kExitOk)
            first_ = status;
    }
    int first_ = kExitOk;
    bool otherMoney_ = false;
    bool stoppedEarly_ = false;
    bool outputFailed_ = false;
};

// Writes a line to a descriptor whole or not at all, as far as the file
// allows: when a regular file takes only a piece (a full disk, a file-size
// limit), the piece is cut off again. Whole; else errno is set and it is
// Nothing, Cut (a piece written and cut off), or Piece (a pipe or terminal, or
// a file another writer appended to meanwhile: the piece stays).
enum class LineWritten { Whole, Nothing, Cut, Piece };
LineWritten writeLine(int fd, std::string_view line);

} // namespace concert_cli
