#include "tables.h"

#include "card_names.h"

#include <vantelo.h>

#include <array>

namespace concert {

namespace {

template <size_t N> int32_t lookup(const std::array<int32_t, N> &table, int index) {
    if (index >= 0 && static_cast<size_t>(index) < N)
        return table[static_cast<size_t>(index)];
    return table.back();
}

} // namespace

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
    return (index >= parityEven && index <= paritySpace) ? index + 1 : parityEven + 1;
}

int32_t stopBitsCodeForIndex(int index) {
    return (index >= stopBitsOne && index <= stopBitsTwo) ? index + 1 : stopBitsOne + 1;
}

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
    const auto name = cardTypeNameUtf8(cardType);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString transactionPrefix(int32_t kind) {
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

} // namespace concert
