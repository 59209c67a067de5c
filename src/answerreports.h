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
// name, the till and the local date and time it came. `requestKind`: the
// kind of the request it answers (1 debit, 2 credit, 3 cancellation, 4
// duplicate, 5 cheque, as the transaction window counts them), 0 when not
// known. `beforeRequest`: shown in place of sending a request; an accepted
// answer then also says what the earlier request did and that the new
// request was not sent.
QString lateAnswerText(const TerminalAnswer &answer, const QDateTime &receivedAt,
                       int32_t requestKind, bool beforeRequest, const Separators &s);

// What the operator is told to do when the line was lost while the answer
// was awaited: the terminal may have done the transaction.
QString lineLostAdvice();

// The warning after an acceptance for another amount or currency: the amount
// the terminal accepted (`answer`; std::nullopt when the library gave none)
// and the amount asked.
QString otherAmountText(const std::optional<TerminalAnswer> &answer, double askedAmount,
                        const Separators &s);

} // namespace concert
