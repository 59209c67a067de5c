/*
 * Maps the tool's list indexes to the terminal library's arguments and turns the library's result
 * numbers and outcome codes into French text. Index lookups fall back to a default entry instead
 * of failing. The French outcome and device-server tables run parallel to the library's own
 * tables, and their order is checked at compile time. outcomeReasonInFrench builds the operator's
 * multi-line reason from these pieces, passing the system message through remoteWordsInFrench.
 */
#include "tables.h"

#include "card_names.h"
#include "serial_port.h"

#include <outcomes.h>
#include <remote_reasons.h>
#include <vantelo.h>

#include <array>
#include <string_view>

namespace concert {

namespace {

// Returns the entry at index, or the table's last entry for a negative or too-large index. In
// dataBitsList, -1 (no selection) and 7 both give 8.
template <size_t N> int32_t lookup(const std::array<int32_t, N> &table, int index) {
    if (index >= 0 && static_cast<size_t>(index) < N)
        return table[static_cast<size_t>(index)];
    return table.back();
}

} // namespace

// The port lists offer exactly the library's speeds, in its order.
constexpr bool speedsAreTheLibrarys() {
    // Sizes are compared first so the loop cannot read past the library's array. Being constexpr,
    // the whole check runs at compile time through the static_assert below.
    if (speedList.size() != vantelo::kSpeeds.size())
        return false;
    for (size_t i = 0; i < speedList.size(); ++i)
        if (speedList[i] != vantelo::kSpeeds[i])
            return false;
    return true;
}
static_assert(speedsAreTheLibrarys(), "the speed list is the library's");

int32_t speedForIndex(int index) {
    // No selection and out-of-range indices open the link at 9600, not at the last speed.
    if (index < 0 || static_cast<size_t>(index) >= speedList.size())
        return 9600;
    return speedList[static_cast<size_t>(index)];
}

int32_t dataBitsForIndex(int index) {
    return lookup(dataBitsList, index);
}

int32_t parityCodeForIndex(int index) {
    // Parity indexes 0..4 become library codes 1..5; for example, parityNone (2) gives 3. Both -1
    // and 5 give 1, the even-parity code.
    return (index >= parityEven && index <= paritySpace) ? index + 1 : parityEven + 1;
}

int32_t stopBitsCodeForIndex(int index) {
    // Follows the parity mapping: stopBitsTwo (2) gives 3, and anything outside 0..2 gives 1.
    return (index >= stopBitsOne && index <= stopBitsTwo) ? index + 1 : stopBitsOne + 1;
}

// Only VANTELO_INIT_OK gives an empty message. An unlisted value keeps its number in the text; for
// example, 42 gives "Erreur inconnu ! (42)".
QString initResultMessage(int32_t initResult) {
    switch (initResult) {
    case VANTELO_INIT_OK:
        return {};
    case VANTELO_INIT_BAD_PORT:
        return QStringLiteral(u"Erreur de N° de port Com");
    case VANTELO_INIT_BAD_SPEED:
        return QStringLiteral(u"Erreur de vitesse du Port Com");
    case VANTELO_INIT_BAD_DATA_BITS:
        return QStringLiteral(u"Erreur du bit de données du port Com");
    case VANTELO_INIT_BAD_PARITY:
        return QStringLiteral(u"Erreur de la parité du port Com");
    case VANTELO_INIT_BAD_STOP_BITS:
        return QStringLiteral(u"Erreur du bit d'arrêt du port Com");
    case VANTELO_INIT_OPEN_FAILED:
        return QStringLiteral(u"Erreur ouverture du port Com");
    default:
        return QStringLiteral(u"Erreur inconnu ! (") + QString::number(initResult) + u')';
    }
}

// isError decides between an error box and an information box, and only acceptance is not an
// error. An unlisted result gives std::nullopt, so ShowTransactionResult reports the raw number.
std::optional<ResultReport> transactionResultReport(int32_t result) {
    switch (result) {
    case VANTELO_TR_ACCEPTED:
        return ResultReport{false, QStringLiteral(u"Transaction acceptée.")};
    case VANTELO_TR_NOT_CONNECTED:
        return ResultReport{true, QStringLiteral(u"Port COM con connecté !")};
    case VANTELO_TR_BAD_TILL:
        return ResultReport{true, QStringLiteral(u"N° Caisse invalide !")};
    case VANTELO_TR_BAD_AMOUNT:
        return ResultReport{true, QStringLiteral(u"Montant invalide !")};
    case VANTELO_TR_BAD_TYPE:
        return ResultReport{true, QStringLiteral(u"Type transaction inconnu !")};
    case VANTELO_TR_REQUEST_FAILED:
        return ResultReport{true, QStringLiteral(u"Requête transaction échouée !")};
    case VANTELO_TR_NOT_COMPLETED:
        return ResultReport{true, QStringLiteral(u"Transaction non aboutie !")};
    default:
        return std::nullopt;
    }
}

QString cardTypeName(char cardType) {
    // The UTF-8 name is decoded using its size, so it does not need a terminating zero.
    const auto name = cardTypeNameUtf8(cardType);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString transactionPrefix(int32_t kind) {
    // Kinds 2..5 each have their own prefix; 1 and every other value give the debit prefix.
    switch (kind) {
    case 2:
        return QStringLiteral(u"Crédit :  ");
    case 3:
        return QStringLiteral(u"Annulation :  ");
    case 4:
        return QStringLiteral(u"Duplicata :  ");
    case 5:
        return QStringLiteral(u"Chèque :  ");
    default:
        return QStringLiteral(u"Débit :  ");
    }
}

namespace {

using vantelo::OutcomeCode;

// frenchOutcomesInCodeOrder compares each row's code with the library's table, while lookups use
// the row's position.
struct FrenchOutcome {
    OutcomeCode code;
    std::u16string_view text;
};

// One French sentence for each outcome of the library's table, in its order.
constexpr std::array<FrenchOutcome, vantelo::kOutcomes.size()> kFrenchOutcomes{{
    {OutcomeCode::None, u"Aucun appel à la bibliothèque pour l'instant."},
    {OutcomeCode::Ok, u"Opération effectuée."},
    {OutcomeCode::Accepted, u"Transaction acceptée par le terminal."},
    {OutcomeCode::Refused, u"Transaction refusée par le terminal."},
    {OutcomeCode::Stopped, u"Demande arrêtée par l'opérateur."},
    {OutcomeCode::NoAnswer, u"Pas de réponse du terminal dans le délai imparti."},
    {OutcomeCode::NotDelivered, u"Le terminal n'a pas pris en compte la demande."},
    {OutcomeCode::BadAnswer, u"Réponse du terminal incorrecte."},
    {OutcomeCode::OtherTill, u"Réponse du terminal pour une autre caisse."},
    {OutcomeCode::LineLost, u"Liaison avec le terminal perdue."},
    {OutcomeCode::NotConnected, u"Liaison avec le terminal non ouverte."},
    {OutcomeCode::BadTill, u"Le numéro de caisse doit être compris entre 1 et 99."},
    {OutcomeCode::BadAmount, u"Montant refusé."},
    {OutcomeCode::BadCardType, u"Type de carte inconnu."},
    {OutcomeCode::Busy, u"Une autre demande est en cours."},
    {OutcomeCode::BadPort, u"Le numéro de port doit être compris entre 1 et 99."},
    {OutcomeCode::BadSpeed, u"Vitesse non prise en charge."},
    {OutcomeCode::BadDataBits, u"Le nombre de bits de données doit être compris entre 5 et 8."},
    {OutcomeCode::BadParity, u"Le code de parité doit être compris entre 1 et 5."},
    {OutcomeCode::BadStopBits,
     u"Nombre de bits d'arrêt impossible avec ce nombre de bits de données."},
    {OutcomeCode::NoDevice, u"Périphérique introuvable."},
    {OutcomeCode::DeviceBusy, u"Périphérique utilisé par un autre programme."},
    {OutcomeCode::PermissionDenied,
     u"Accès au périphérique refusé : ajoutez votre compte au groupe dialout (sudo adduser "
     u"$USER dialout), puis rouvrez votre session."},
    {OutcomeCode::NotSerial, u"Ce périphérique n'est pas un port série."},
    {OutcomeCode::OpenFailed, u"Ouverture du périphérique impossible."},
    {OutcomeCode::InternalError, u"Erreur interne de la bibliothèque."},
    {OutcomeCode::AcceptedOtherAmount,
     u"Transaction acceptée pour un autre montant ou dans une autre devise."},
    {OutcomeCode::HeldBack,
     u"Demande non envoyée : le terminal a accepté tardivement une transaction précédente."},
}};

// Stops the build when a row's code differs from the library's row at the same position, or when a
// text is empty. A row left out at the end is value-initialised with an empty text, so this check
// rejects it too.
constexpr bool frenchOutcomesInCodeOrder() {
    for (std::size_t i = 0; i < kFrenchOutcomes.size(); ++i)
        if (kFrenchOutcomes[i].code != vantelo::kOutcomes[i].code ||
            kFrenchOutcomes[i].text.empty())
            return false;
    return true;
}
static_assert(frenchOutcomesInCodeOrder(),
              "one French text for each outcome, in the order of the library's table");

// The view's explicit length is used because a u16string_view need not end in a zero.
QString toQString(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

using vantelo::RemoteReason;

struct FrenchRemoteReason {
    RemoteReason reason;
    std::u16string_view text;
};

// The French words for each reason of a device server's failure, in the
// order of the library's table; what follows the words (the host, the
// address, the server's own words) is kept as the library gives it.
constexpr std::array<FrenchRemoteReason, vantelo::kRemoteReasons.size()> kFrenchRemoteReasons{{
    {RemoteReason::NameNotFound, u"nom d'hôte introuvable"},
    {RemoteReason::NameServerSilent, u"pas de réponse du serveur de noms en 3 s"},
    {RemoteReason::Refused, u"connexion refusée"},
    {RemoteReason::NoConnection, u"pas de connexion en 3 s"},
    {RemoteReason::Unreachable, u"adresse injoignable"},
    {RemoteReason::Closed, u"le serveur a fermé la connexion"},
    {RemoteReason::NoReply, u"pas de réponse du serveur en 3 s"},
    {RemoteReason::NoPortControl, u"le serveur n'offre pas le contrôle de port RFC 2217"},
    {RemoteReason::NotAgreed, u"le serveur n'a pas accepté le réglage"},
    {RemoteReason::ProtocolFault, u"le serveur a enfreint le protocole Telnet"},
    {RemoteReason::NoByteBack, u"aucun octet en retour du terminal"},
    {RemoteReason::StoppedConnecting, u"connexion arrêtée"},
    {RemoteReason::UnknownOption, u"option inconnue"},
}};

// Applies the same compile-time check as for outcomes: the reasons must match position by
// position, and no text may be empty.
constexpr bool frenchRemoteReasonsInOrder() {
    for (std::size_t i = 0; i < kFrenchRemoteReasons.size(); ++i)
        if (kFrenchRemoteReasons[i].reason != vantelo::kRemoteReasons[i].reason ||
            kFrenchRemoteReasons[i].text.empty())
            return false;
    return true;
}
static_assert(frenchRemoteReasonsInOrder(),
              "one French text for each device server reason, in the order of the library's table");

// A device server's reason in French: the library's leading words replaced.
QString remoteWordsInFrench(const QString &words) {
    // Tries the library's English leading phrases in table order and rewrites the first one that
    // starts words. The French text at the same position replaces it, which depends on the order
    // checked above.
    for (std::size_t i = 0; i < vantelo::kRemoteReasons.size(); ++i) {
        const auto english = vantelo::kRemoteReasons[i].text;
        const QString lead =
            QString::fromUtf8(english.data(), static_cast<qsizetype>(english.size()));
        if (!words.startsWith(lead))
            continue;
        // Whatever follows the phrase is kept. For example, if rest is ": h" it becomes " : h",
        // and the words after it stay as they are.
        QString rest = words.mid(lead.size());
        if (rest.startsWith(QStringLiteral(": ")))
            rest.replace(0, 1, QStringLiteral(" :")); // French puts a space before the colon
        const QString waiting = QString::fromUtf8(vantelo::kWhileWaitingForPortControl.data(),
            static_cast<qsizetype>(vantelo::kWhileWaitingForPortControl.size()));
        // Only the end of rest is checked for the library's waiting phrase, which is then replaced
        // by its French wording.
        if (rest.endsWith(waiting))
            rest = rest.chopped(waiting.size()) +
                   QStringLiteral(u" en attendant le contrôle de port RFC 2217");
        return toQString(kFrenchRemoteReasons[i].text) + rest;
    }
    // Words that start with no known phrase are returned exactly as the library gave them.
    return words;
}

} // namespace

std::optional<QString> outcomeTextInFrench(int32_t outcome) {
    // outcomeInfo decides whether the code is valid; an accepted code is then used directly as the
    // position in kFrenchOutcomes.
    if (!vantelo::outcomeInfo(outcome))
        return std::nullopt;
    return toQString(kFrenchOutcomes[static_cast<std::size_t>(outcome)].text);
}

QString outcomeReasonInFrench(int32_t outcome, const QString &libraryText,
                              const OutcomeParts &parts) {
    const std::optional<QString> french = outcomeTextInFrench(outcome);
    if (!french) {
        // An unknown code keeps its number and, when there is one, the library's own text. For
        // example, code 99 with text "x" gives "Raison inconnue (code 99) : x".
        QString unknown = QStringLiteral(u"Raison inconnue (code %1)").arg(outcome);
        if (!libraryText.isEmpty())
            unknown += QStringLiteral(" : ") + libraryText;
        return unknown;
    }
    QString reason = *french;
    // Each extra part goes on its own CRLF-separated line in a fixed order: cause, device, system
    // message. An empty part, or a cause of VANTELO_OUTCOME_NONE, adds nothing.
    if (parts.cause != VANTELO_OUTCOME_NONE) {
        const std::optional<QString> cause = outcomeTextInFrench(parts.cause);
        // A cause missing from the table is shown by its number, for example "raison inconnue
        // (code 99).".
        reason += QStringLiteral(u"\r\nLe périphérique n'est pas revenu : ") +
                  (cause ? *cause : QStringLiteral(u"raison inconnue (code %1).").arg(parts.cause));
    }
    if (!parts.device.isEmpty())
        reason += QStringLiteral(u"\r\nPériphérique : ") + parts.device;
    if (!parts.systemMessage.isEmpty())
        reason +=
            QStringLiteral(u"\r\nMessage du système : ") + remoteWordsInFrench(parts.systemMessage);
    return reason;
}

} // namespace concert
