#include "report.h"

#include "card_names.h"
#include "json_line.h"
#include "vantelo.h"

#include <array>
#include <cstdio>

namespace concert_cli {

namespace {

// Indexed by the VANTELO_OUTCOME_* code: the spellings of the library's header.
constexpr std::array<std::string_view, 26> kOutcomeNames{"none",
                                                         "ok",
                                                         "accepted",
                                                         "refused",
                                                         "stopped",
                                                         "no-answer",
                                                         "not-delivered",
                                                         "bad-answer",
                                                         "other-till",
                                                         "line-lost",
                                                         "not-connected",
                                                         "bad-till",
                                                         "bad-amount",
                                                         "bad-card-type",
                                                         "busy",
                                                         "bad-port",
                                                         "bad-speed",
                                                         "bad-data-bits",
                                                         "bad-parity",
                                                         "bad-stop-bits",
                                                         "no-device",
                                                         "device-busy",
                                                         "permission-denied",
                                                         "not-serial",
                                                         "open-failed",
                                                         "internal-error"};
static_assert(VANTELO_OUTCOME_ACCEPTED == 2 && VANTELO_OUTCOME_NO_ANSWER == 5 &&
              VANTELO_OUTCOME_BUSY == 14 && VANTELO_OUTCOME_NO_DEVICE == 20 &&
              VANTELO_OUTCOME_INTERNAL_ERROR == kOutcomeNames.size() - 1);

std::string fixed(double value, const char *format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

std::string_view outcomeName(std::int32_t outcome) {
    if (outcome < 0 || static_cast<std::size_t>(outcome) >= kOutcomeNames.size())
        return "unknown";
    return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

bool accepted(const RequestReport &report) {
    if (report.request.kind == RequestKind::Test)
        return report.result == 16;
    return report.result == VANTELO_TR_ACCEPTED;
}

std::string euros(long long cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", cents / 100, cents % 100);
    return text;
}

std::string humanLine(const RequestReport &report) {
    const auto &request = report.request;
    const auto seconds = fixed(report.seconds, "%.2f") + " s";
    if (request.kind == RequestKind::Test) {
        return "test: the library answers " + std::to_string(report.result) +
               (report.result == 16 ? "" : " (16 expected)") + ", " + seconds;
    }
    std::string line(outcomeName(report.outcome));
    line += ": ";
    if (accepted(report)) {
        line += concert::cardTypeNameUtf8(report.cardType);
    } else {
        line += report.outcomeText;
        line += ", result " + std::to_string(report.result);
    }
    line += ", ";
    if (request.kind != RequestKind::Debit) {
        line += requestName(request.kind);
        line += ' ';
    }
    line +=
        euros(request.amountCents) + " EUR, till " + std::to_string(request.till) + ", " + seconds;
    return line;
}

std::string jsonLine(const RequestReport &report) {
    const auto &request = report.request;
    std::string line = "{\"request\":" + concert_json::quote(requestName(request.kind));
    if (request.kind != RequestKind::Test) {
        line += ",\"till\":" + std::to_string(request.till);
        line += ",\"amount_cents\":" + std::to_string(request.amountCents);
        if (request.kind != RequestKind::Cheque)
            line += ",\"card\":" + concert_json::quote(std::string_view(&request.card, 1));
    }
    line += ",\"result\":" + std::to_string(report.result);
    line += ",\"outcome\":" +
            concert_json::quote(request.kind == RequestKind::Test
                                    ? std::string_view(accepted(report) ? "ok" : "internal-error")
                                    : outcomeName(report.outcome));
    if (request.kind != RequestKind::Test && accepted(report)) {
        line += ",\"card_type\":" + concert_json::quote(std::string_view(&report.cardType, 1));
        line += ",\"card_name\":" + concert_json::quote(concert::cardTypeNameUtf8(report.cardType));
    }
    if (request.kind != RequestKind::Test && !report.outcomeText.empty())
        line += ",\"text\":" + concert_json::quote(report.outcomeText);
    line += ",\"seconds\":" + fixed(report.seconds, "%.3f") + "}";
    return line;
}

std::string openFailureJsonLine(const std::string &device, std::int32_t result,
                                std::int32_t outcome, const std::string &text) {
    return "{\"request\":\"open\",\"device\":" + concert_json::quote(device) +
           ",\"result\":" + std::to_string(result) +
           ",\"outcome\":" + concert_json::quote(outcomeName(outcome)) +
           ",\"text\":" + concert_json::quote(text) + "}";
}

} // namespace concert_cli
