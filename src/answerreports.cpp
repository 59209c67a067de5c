#include "answerreports.h"

#include "tables.h"

namespace concert {

namespace {

double euros(int32_t amountCents) {
    return static_cast<double>(amountCents) / 100.0;
}

} // namespace

QString answerAmountText(int32_t amountCents, const QString &currency, const Separators &s) {
    if (currency == euroCurrency)
        return formatEuros(euros(amountCents), s);
    const QString code = currency.isEmpty() ? QStringLiteral("?") : currency;
    return formatGrouped2(euros(amountCents), s) +
           QStringLiteral(u" dans la devise de code %1 (et non en euros)").arg(code);
}

QString lateAnswerText(const TerminalAnswer &answer, const QDateTime &receivedAt,
                       bool beforeRequest, const Separators &s) {
    const bool accepted = answer.status == '0';
    QString text = accepted
                       ? QStringLiteral(u"Réponse tardive du terminal : transaction acceptée.")
                       : QStringLiteral(u"Réponse tardive du terminal : transaction non acceptée.");
    text += QStringLiteral(u"\r\n\r\nMontant : ") +
            answerAmountText(answer.amountCents, answer.currency, s);
    text += QStringLiteral(u"\r\nType de carte : ") + cardTypeName(answer.cardType);
    text += QStringLiteral(u"\r\nCaisse : ") + QString::number(answer.tillNumber);
    text += QStringLiteral(u"\r\nReçue le %1 à %2")
                .arg(receivedAt.toString(QStringLiteral("dd/MM/yyyy")),
                     receivedAt.toString(QStringLiteral("HH:mm:ss")));
    if (accepted && beforeRequest)
        text += QStringLiteral(u"\r\n\r\nLe paiement précédent a donc bien été effectué. La "
                               u"nouvelle demande n'a pas été envoyée : appuyez de nouveau "
                               u"sur le bouton pour l'envoyer.");
    return text;
}

QString otherAmountText(const std::optional<TerminalAnswer> &answer, double askedAmount,
                        const Separators &s) {
    const QString asked = formatEuros(askedAmount, s);
    QString what;
    QString accepted;
    if (!answer) {
        what = QStringLiteral(u"pour un autre montant ou dans une autre devise que ceux demandés");
        accepted = QStringLiteral(u"inconnu");
    } else {
        accepted = answerAmountText(answer->amountCents, answer->currency, s);
        const bool otherCurrency = answer->currency != euroCurrency;
        const bool otherNumber =
            formatGrouped2(euros(answer->amountCents), s) != formatGrouped2(askedAmount, s);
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
