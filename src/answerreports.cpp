/*
 * Builds the French texts that tell the operator what the terminal answered. answerAmountText
 * turns a cent amount into either a euro amount or a grouped number with its currency code, and
 * both lateAnswerText and otherAmountText build on it. lateAnswerText joins its lines with CRLF,
 * names the request kind through toTheRequest and, for an accepted answer shown before a new
 * request, says what the earlier request did through earlierRequestDone. otherAmountText compares
 * the accepted amount with the asked one to say which of the two differs.
 */
#include "answerreports.h"

#include "tables.h"

namespace concert {

namespace {

// Divides in double, so 1250 cents gives 12.5, which the formatters then show with two decimals.
double euros(int32_t amountCents) {
    return static_cast<double>(amountCents) / 100.0;
}

} // namespace

QString answerAmountText(int32_t amountCents, const QString &currency, const Separators &s) {
    // Only the exact code "978" counts as euros; every other code, an empty one included, takes
    // the second form.
    if (currency == euroCurrency)
        return formatEuros(euros(amountCents), s);
    // An empty currency is shown as "?" so the sentence never ends on a blank code.
    const QString code = currency.isEmpty() ? QStringLiteral("?") : currency;
    return formatGrouped2(euros(amountCents), s) +
           QStringLiteral(u" dans la devise de code %1 (et non en euros)").arg(code);
}

namespace {

// "au crédit" in "Réponse tardive du terminal au crédit"; empty when unknown.
QString toTheRequest(int32_t requestKind) {
    // Kinds outside 1-5, including 0 for unknown, give an empty string, so the title is then just
    // "Réponse tardive du terminal".
    switch (requestKind) {
    case 1:
        return QStringLiteral(u" au débit");
    case 2:
        return QStringLiteral(u" au crédit");
    case 3:
        return QStringLiteral(u" à l'annulation");
    case 4:
        return QStringLiteral(u" au duplicata");
    case 5:
        return QStringLiteral(u" au chèque");
    default:
        return {};
    }
}

// What an accepted earlier request did, said as done.
QString earlierRequestDone(int32_t requestKind) {
    // Debit (1) and cheque (5) both take the payment sentence; unknown kinds fall back to a
    // generic transaction.
    switch (requestKind) {
    case 1:
    case 5:
        return QStringLiteral(u"Le paiement précédent a donc bien été effectué.");
    case 2:
        return QStringLiteral(u"Le remboursement précédent a donc bien été effectué.");
    case 3:
        return QStringLiteral(u"L'annulation précédente a donc bien été effectuée.");
    case 4:
        return QStringLiteral(u"Le duplicata précédent a donc bien été imprimé.");
    default:
        return QStringLiteral(u"La transaction précédente a donc bien été effectuée.");
    }
}

} // namespace

QString lineLostAdvice() {
    return QStringLiteral(u"Le terminal a peut-être effectué la transaction : regardez son "
                          u"ticket avant de la demander de nouveau.");
}

QString lateAnswerText(const TerminalAnswer &answer, const QDateTime &receivedAt,
                       int32_t requestKind, bool beforeRequest, const Separators &s) {
    // Only status '0' counts as acceptance; any other character is reported as not accepted.
    const bool accepted = answer.status == '0';
    QString text = QStringLiteral(u"Réponse tardive du terminal") + toTheRequest(requestKind) +
                   (accepted ? QStringLiteral(u" : transaction acceptée.")
                             : QStringLiteral(u" : transaction non acceptée."));
    text += QStringLiteral(u"\r\n\r\nMontant : ") +
            answerAmountText(answer.amountCents, answer.currency, s);
    text += QStringLiteral(u"\r\nType de carte : ") + cardTypeName(answer.cardType);
    text += QStringLiteral(u"\r\nCaisse : ") + QString::number(answer.tillNumber);
    // The date and time are taken from receivedAt as given, day/month/year and 24-hour clock.
    text += QStringLiteral(u"\r\nReçue le %1 à %2")
                .arg(receivedAt.toString(QStringLiteral("dd/MM/yyyy")),
                     receivedAt.toString(QStringLiteral("HH:mm:ss")));
    // The earlier request's outcome and the unsent new request are added only for an accepted
    // answer shown in place of sending; otherwise the text ends with the receipt time.
    if (accepted && beforeRequest)
        text += QStringLiteral(u"\r\n\r\n") + earlierRequestDone(requestKind) +
                QStringLiteral(u" La nouvelle demande n'a pas été envoyée : appuyez de "
                               u"nouveau sur le bouton pour l'envoyer.");
    return text;
}

QString otherAmountText(const std::optional<TerminalAnswer> &answer, double askedAmount,
                        const Separators &s) {
    const QString asked = formatEuros(askedAmount, s);
    QString what;
    QString accepted;
    // With no answer, the accepted amount is "inconnu" and the wording covers both amount and
    // currency.
    if (!answer) {
        what = QStringLiteral(u"pour un autre montant ou dans une autre devise que ceux demandés");
        accepted = QStringLiteral(u"inconnu");
    } else {
        accepted = answerAmountText(answer->amountCents, answer->currency, s);
        const bool otherCurrency = answer->currency != euroCurrency;
        // Compares the two-decimal texts rather than the doubles, so 1250 cents against an asked
        // 12.5 count as the same number.
        const bool otherNumber =
            formatGrouped2(euros(answer->amountCents), s) != formatGrouped2(askedAmount, s);
        // Only when both the currency and the number differ is the combined wording used; a
        // differing currency alone names the euro, and every other case takes the amount wording.
        if (otherCurrency && otherNumber)
            what = QStringLiteral(u"pour un autre montant et dans une autre devise que ceux "
                                  u"demandés");
        else if (otherCurrency)
            what = QStringLiteral(u"dans une autre devise que l'euro");
        else
            what = QStringLiteral(u"pour un autre montant que celui demandé");
    }
    return QStringLiteral(u"Le terminal a accepté la transaction %1.\r\n\r\n"
                          u"Montant accepté : %2\r\nMontant demandé : %3\r\n\r\n"
                          u"Vérifiez le ticket du terminal.")
        .arg(what, accepted, asked);
}

} // namespace concert
