/*
 * Turns each request's report and each late answer into one human line or one JSON object, judges
 * whether the terminal did what the request expected, and folds those verdicts into the run's exit
 * status. met, accepted and movedOtherMoney are the shared tests: humanLine and jsonLine print
 * their results and RunStatus turns the same results into codes. Money is formatted from whole
 * cents, and times from milliseconds in UTC. writeLine writes one line to a descriptor and, after
 * a partial write, tries to cut the partial piece off a regular file again.
 */
#include "report.h"

#include "card_names.h"
#include "json_line.h"
#include "vantelo.h"

#include "outcomes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

namespace concert_cli {

namespace {

// The names come from the library's one table of outcomes, which is indexed
// by the code; concert's output spells every outcome as the header does.
static_assert(vantelo::kOutcomes[VANTELO_OUTCOME_ACCEPTED].name == "accepted" &&
              vantelo::kOutcomes[VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT].name ==
                  "accepted-other-amount" &&
              vantelo::kOutcomes[VANTELO_OUTCOME_HELD_BACK].name == "held-back" &&
              vantelo::kOutcomes.size() == VANTELO_OUTCOME_HELD_BACK + 1);

// format must take exactly one double; the 32-byte buffer bounds the text, so snprintf truncates
// anything longer.
std::string fixed(double value, const char *format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Two decimals and a unit, e.g. 1.234 becomes "1.23 s".
std::string seconds(double value) {
    return fixed(value, "%.2f") + " s";
}

std::string cardName(char cardType) {
    return std::string(concert::cardTypeNameUtf8(cardType));
}

// A one-character string through concert_json::quote, so the character is escaped like every other
// JSON string here.
std::string character(char c) {
    return concert_json::quote(std::string_view(&c, 1));
}

} // namespace

// Codes without a row in the library's table print as "unknown" instead of failing.
std::string_view outcomeName(std::int32_t outcome) {
    const auto *row = vantelo::outcomeInfo(outcome);
    return row ? row->name : std::string_view("unknown");
}

// A Test request counts as accepted only when the result is 16; every other kind counts as
// accepted only when the result is VANTELO_TR_ACCEPTED.
bool accepted(const RequestReport &report) {
    if (report.request.kind == RequestKind::Test)
        return report.result == 16;
    return report.result == VANTELO_TR_ACCEPTED;
}

// An empty expected list means plain accepted is wanted. Otherwise any listed outcome meets the
// request, e.g. a list of held-back and accepted is met by either of them.
bool met(const RequestReport &report) {
    if (report.request.kind == RequestKind::Test)
        return report.result == 16;
    if (report.request.expected.empty())
        return report.outcome == VANTELO_OUTCOME_ACCEPTED;
    for (const auto code : report.request.expected)
        if (code == report.outcome)
            return true;
    return false;
}

// True when the terminal accepted a different amount and the request did not list that outcome.
// Example: expected empty and outcome accepted-other-amount gives true, and RunStatus::code then
// returns kExitMoneyNotAsked.
bool movedOtherMoney(const RequestReport &report) {
    if (report.request.kind == RequestKind::Test ||
        report.outcome != VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT)
        return false;
    const auto &expected = report.request.expected;
    return std::find(expected.begin(), expected.end(), VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT) ==
           expected.end();
}

// A late answer with status '0' moved money, unless the request it answers says a late answer was
// expected; a null answers pointer never expects one.
bool movedOtherMoney(const LateAnswer &late, const Request *answers) {
    return late.answer.status == '0' && !(answers && answers->expectLate);
}

// A request without a file came from the arguments, so its place is "argument N", otherwise "line
// N".
std::string requestPlace(const Request &request) {
    return (request.file.empty() ? "argument " : "line ") + std::to_string(request.line);
}

// The sign is printed on its own so division and remainder work on a non-negative magnitude: -1205
// gives "-12.05" and 5 gives "0.05".
std::string euros(long long cents) {
    char text[32];
    const char *sign = cents < 0 ? "-" : "";
    const long long magnitude = cents < 0 ? -cents : cents;
    std::snprintf(text, sizeof text, "%s%lld.%02lld", sign, magnitude / 100, magnitude % 100);
    return text;
}

// Only "978" is named EUR. Any other code is quoted and stripped of its quote marks, so escapes
// stay in the text, e.g. "abc" gives "12.05 in currency abc".
std::string money(long long cents, std::string_view currency) {
    if (currency == "978")
        return euros(cents) + " EUR";
    std::string text = euros(cents) + " in currency ";
    // The three digits as the terminal sent them, shown safely.
    const auto quoted = concert_json::quote(currency);
    text += quoted.substr(1, quoted.size() - 2);
    return text;
}

std::string expectedNames(const Request &request) {
    if (request.kind == RequestKind::Test)
        return "16";
    if (request.expected.empty())
        return "accepted";
    std::string names;
    for (std::size_t i = 0; i < request.expected.size(); ++i) {
        if (i > 0)
            names += " or ";
        names += outcomeName(request.expected[i]);
    }
    return names;
}

// Negative times round down to the whole second, so ms always ends in 0..999: 1500 gives second 1
// and 500 ms, and -1 gives second -1 and 999 ms. A failing gmtime_r gives "unknown time".
std::string utcTime(std::int64_t msSinceEpoch) {
    const auto secondsSinceEpoch = static_cast<std::time_t>(
        msSinceEpoch >= 0 ? msSinceEpoch / 1000 : (msSinceEpoch - 999) / 1000);
    const auto ms =
        static_cast<int>(msSinceEpoch - static_cast<std::int64_t>(secondsSinceEpoch) * 1000);
    std::tm parts{};
    if (!gmtime_r(&secondsSinceEpoch, &parts))
        return "unknown time";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

std::string humanLine(const RequestReport &report) {
    const auto &request = report.request;
    // Built once and put at the end of every line, so a Test line and a payment line both state
    // whether the request was met.
    const std::string verdict =
        met(report) ? ", as expected" : ", not as expected: expected " + expectedNames(request);
    if (request.kind == RequestKind::Test) {
        return "test: the library answers " + std::to_string(report.result) +
               (report.result == 16 ? "" : " (16 expected)") + ", " + seconds(report.seconds) +
               verdict;
    }
    std::string line(outcomeName(report.outcome));
    line += ": ";
    // An accepted payment shows the card's name; anything else shows the outcome's text on one
    // line, together with the library's result.
    if (accepted(report)) {
        line += cardName(report.cardType);
    } else {
        line += concert_json::oneLine(report.outcomeText);
        line += ", result " + std::to_string(report.result);
    }
    line += ", ";
    // Debit is the default kind, so only the other kinds print their name before the amount.
    if (request.kind != RequestKind::Debit) {
        line += requestName(request.kind);
        line += ' ';
    }
    line += euros(request.amountCents) + " EUR";
    // The amount the terminal actually accepted is shown only when it moved money the request did
    // not ask for and an answer is present.
    if (movedOtherMoney(report) && report.answer)
        line +=
            ", the terminal accepted " + money(report.answer->amountCents, report.answer->currency);
    line += ", till " + std::to_string(request.till) + ", " + seconds(report.seconds) + verdict;
    return line;
}

std::string jsonLine(const RequestReport &report) {
    const auto &request = report.request;
    std::string line = "{\"request\":" + concert_json::quote(requestName(request.kind));
    // A Test request has no till, amount or card, so those keys are left out; a Cheque request has
    // no card key.
    if (request.kind != RequestKind::Test) {
        line += ",\"till\":" + std::to_string(request.till);
        line += ",\"amount_cents\":" + std::to_string(request.amountCents);
        if (request.kind != RequestKind::Cheque)
            line += ",\"card\":" + character(request.card);
    }
    line += ",\"result\":" + std::to_string(report.result);
    // For Test the outcome is "ok" or "internal-error", judged only by accepted; other kinds use
    // the outcome table's name.
    line += ",\"outcome\":" +
            concert_json::quote(request.kind == RequestKind::Test
                                    ? std::string_view(accepted(report) ? "ok" : "internal-error")
                                    : outcomeName(report.outcome));
    if (request.kind != RequestKind::Test && accepted(report)) {
        line += ",\"card_type\":" + character(report.cardType);
        line += ",\"card_name\":" + concert_json::quote(cardName(report.cardType));
    }
    if (request.kind != RequestKind::Test && report.answer) {
        line += ",\"answer_amount_cents\":" + std::to_string(report.answer->amountCents);
        line += ",\"answer_currency\":" + concert_json::quote(report.answer->currency);
    }
    if (request.kind != RequestKind::Test && !report.outcomeText.empty())
        line += ",\"text\":" + concert_json::quote(report.outcomeText);
    // The expect list always lists at least one name: an empty expected list is written as
    // ["accepted"], which matches what met checks.
    if (request.kind != RequestKind::Test) {
        line += ",\"expect\":[";
        if (request.expected.empty()) {
            line += "\"accepted\"";
        } else {
            // Appended piece by piece: GCC 12 warns wrongly on "," + string.
            for (std::size_t i = 0; i < request.expected.size(); ++i) {
                if (i)
                    line += ',';
                line += concert_json::quote(outcomeName(request.expected[i]));
            }
        }
        line += ']';
    }
    line += std::string(",\"met\":") + (met(report) ? "true" : "false");
    line += ",\"seconds\":" + fixed(report.seconds, "%.3f") + "}";
    return line;
}

std::string lateAnswerHumanLine(const LateAnswer &late) {
    const auto &answer = late.answer;
    std::string line = "late answer: ";
    if (answer.status == '0')
        line += "accepted, " + money(answer.amountCents, answer.currency) + ", card " +
                cardName(answer.cardType);
    else
        line += "not accepted (status " + character(answer.status) + "), " +
                money(answer.amountCents, answer.currency);
    line += ", till " + std::to_string(answer.till) + ", received " + utcTime(late.receivedAtMs);
    return line;
}

// answers is the request this late answer belongs to, or null; the "answers" key is written only
// when it is given.
std::string lateAnswerJsonLine(const LateAnswer &late, const Request *answers) {
    const auto &answer = late.answer;
    std::string line = "{\"event\":\"late-answer\"";
    line += ",\"received_at\":" + concert_json::quote(utcTime(late.receivedAtMs));
    line += ",\"received_at_ms\":" + std::to_string(late.receivedAtMs);
    line += ",\"till\":" + std::to_string(answer.till);
    line += ",\"status\":" + character(answer.status);
    line += std::string(",\"accepted\":") + (answer.status == '0' ? "true" : "false");
    line += ",\"amount_cents\":" + std::to_string(answer.amountCents);
    line += ",\"currency\":" + concert_json::quote(answer.currency);
    line += ",\"card_type\":" + character(answer.cardType);
    line += ",\"card_name\":" + concert_json::quote(cardName(answer.cardType));
    if (answers)
        line += ",\"answers\":" + concert_json::quote(requestPlace(*answers));
    line += "}";
    return line;
}

// deviceFirst changes only the order of the device and request keys; the values are the same
// either way.
std::string openFailureJsonLine(const std::string &device, std::int32_t result,
                                std::int32_t outcome, const std::string &text,
                                bool deviceFirst) {
    const auto named = "\"device\":" + concert_json::quote(device);
    return "{" + (deviceFirst ? named + ",\"request\":\"open\"" : "\"request\":\"open\"," + named) +
           ",\"result\":" + std::to_string(result) +
           ",\"outcome\":" + concert_json::quote(outcomeName(outcome)) +
           ",\"text\":" + concert_json::quote(text) + "}";
}

// Money moved without being asked is remembered even when the request is met. An unmet Test
// request notes kExitLine, an accepted but unwanted outcome notes kExitAcceptedUnwanted, and any
// other failure notes the library's result itself.
void RunStatus::request(const RequestReport &report) {
    if (movedOtherMoney(report))
        otherMoney_ = true;
    if (met(report))
        return;
    if (report.request.kind == RequestKind::Test)
        note(kExitLine);
    else if (accepted(report))
        note(kExitAcceptedUnwanted);
    else
        note(report.result);
}

void RunStatus::lateAnswer(const LateAnswer &late, const Request *answers) {
    if (movedOtherMoney(late, answers))
        otherMoney_ = true;
}

// Priority from highest to lowest: failed output, money not asked for, a noted failure, an early
// stop, then success.
int RunStatus::code() const {
    if (outputFailed_)
        return kExitOutput;
    if (otherMoney_)
        return kExitMoneyNotAsked;
    if (first_ != kExitOk)
        return first_;
    if (stoppedEarly_)
        return VANTELO_TR_NOT_COMPLETED;
    return kExitOk;
}

// Retries on EINTR and treats a write of zero bytes as EIO. The result tells the caller whether
// the file holds the whole line, nothing of it, a piece that was cut off again (Cut) or a piece
// that is still there (Piece); errno always ends as the write's error.
LineWritten writeLine(int fd, std::string_view line) {
    std::size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        const auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n == 0 ? EIO : errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == line.size())
        return LineWritten::Whole;
    if (done > 0) {
        // The offset is at the piece's end: cut it off, unless another writer
        // appended after it meanwhile.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat st {};
        // The cut happens only on a regular file whose size still ends at our offset. Example: 40
        // of 100 bytes were written, then the write failed; with the size equal to the offset, the
        // file is truncated to the offset minus 40 and the offset moves back there.
        if (end < static_cast<off_t>(done) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != end || ::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
            // lseek and fstat may have changed errno, so the write's own error is put back before
            // returning.
            errno = error;
            return LineWritten::Piece;
        }
        ::lseek(fd, end - static_cast<off_t>(done), SEEK_SET);
        errno = error;
        return LineWritten::Cut;
    }
    errno = error;
    return LineWritten::Nothing;
}

} // namespace concert_cli
