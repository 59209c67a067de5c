#pragma once
// The texts that tell the operator what the terminal answered beyond a
// request's own result: a late answer (one that came after its request had
// ended), and an acceptance for another amount or currency than the request's.

#include "numbers.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace concert {

// The fields of a terminal's answer, as the library hands them out.
struct TerminalAnswer {
    int32_t tillNumber = 0;
    char status = 0; // '0': accepted
    int32_t amountCents = 0;
    QString currency; // three digits; "978" is the euro
    char cardType = 0;
};

inline const QString euroCurrency = QStringLiteral("978");

// An amount in cents: "#,##0.00 €" in euros; in another currency the number
// "#,##0.00" and the currency's code, said as not being euros.
QString answerAmountText(int32_t amountCents, const QString &currency, const Separators &s);

// The box for a late answer: accepted or not, the amount, the card type's
// name, the till and the local date and time it came. `beforeRequest`: shown
// in place of sending a request; an accepted answer then also says that the
// earlier payment went through and that the new request was not sent.
QString lateAnswerText(const TerminalAnswer &answer, const QDateTime &receivedAt,
                       bool beforeRequest, const Separators &s);

// The warning after an acceptance for another amount or currency: the amount
// the terminal accepted (`answer`; std::nullopt when the library gave none)
// and the amount asked.
QString otherAmountText(const std::optional<TerminalAnswer> &answer, double askedAmount,
                        const Separators &s);

} // namespace concert
