#include "tables.h"

#include "card_names.h"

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
    static constexpr std::array<int32_t, 15> speeds{110,   300,   600,    1200,   2400,
                                                    4800,  9600,  14400,  19200,  38400,
                                                    56000, 57600, 115200, 128000, 256000};
    // No selection and out-of-range indices open the link at 9600, not at the last speed.
    if (index < 0 || static_cast<size_t>(index) >= speeds.size())
        return 9600;
    return speeds[static_cast<size_t>(index)];
}

int32_t dataBitsForIndex(int index) {
    return lookup(std::array<int32_t, 4>{5, 6, 7, 8}, index);
}

int32_t parityCodeForIndex(int index) {
    return (index >= 0 && index <= 4) ? index + 1 : 1;
}

int32_t stopBitsCodeForIndex(int index) {
    return (index >= 0 && index <= 2) ? index + 1 : 1;
}

QString initResultMessage(int32_t initResult) {
    switch (initResult) {
    case 1:
        return {};
    case 2:
        return QStringLiteral(u"Erreur de N° de port Com");
    case 3:
        return QStringLiteral(u"Erreur de vitesse du Port Com");
    case 4:
        return QStringLiteral(u"Erreur du bit de données du port Com");
    case 5:
        return QStringLiteral(u"Erreur de la parité du port Com");
    case 6:
        return QStringLiteral(u"Erreur du bit d'arrêt du port Com");
    case 7:
        return QStringLiteral(u"Erreur ouverture du port Com");
    default:
        return QStringLiteral(u"Erreur inconnu ! (") + QString::number(initResult) + u')';
    }
}

std::optional<ResultReport> transactionResultReport(int32_t result) {
    switch (result) {
    case 1:
        return ResultReport{false, QStringLiteral(u"Transaction acceptée.")};
    case 2:
        return ResultReport{true, QStringLiteral(u"Port COM con connecté !")};
    case 3:
        return ResultReport{true, QStringLiteral(u"N° Caisse invalide !")};
    case 4:
        return ResultReport{true, QStringLiteral(u"Montant invalide !")};
    case 5:
        return ResultReport{true, QStringLiteral(u"Type transaction inconnu !")};
    case 6:
        return ResultReport{true, QStringLiteral(u"Requête transaction échouée !")};
    case 7:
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
