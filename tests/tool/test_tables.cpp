#include "portsettings.h"
#include "tables.h"

#include <gtest/gtest.h>

#include <climits>

using namespace concert;

namespace {

TEST(ListTables, EveryIndexAndTheFallbacks) {
    const int32_t speeds[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                              19200, 38400, 56000, 57600, 115200, 128000, 256000};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(speedForIndex(i), speeds[i]) << i;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(dataBitsForIndex(i), 5 + i) << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(parityCodeForIndex(i), i + 1) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stopBitsCodeForIndex(i), i + 1) << i;

    // No selection (-1) and any index without a row give the table's last row.
    for (int index : {-1, -2, INT_MIN, INT_MAX}) {
        EXPECT_EQ(speedForIndex(index), 9600) << index;
        EXPECT_EQ(dataBitsForIndex(index), 8) << index;
        EXPECT_EQ(parityCodeForIndex(index), 1) << index;
        EXPECT_EQ(stopBitsCodeForIndex(index), 1) << index;
    }
    EXPECT_EQ(speedForIndex(15), 9600);
    EXPECT_EQ(dataBitsForIndex(4), 8);
    EXPECT_EQ(parityCodeForIndex(5), 1);
    EXPECT_EQ(stopBitsCodeForIndex(3), 1);
}

TEST(InitResultMessages, FixedTextsAndUnknownValues) {
    EXPECT_TRUE(initResultMessage(1).isEmpty());
    const std::pair<int32_t, const char16_t *> cases[] = {
        {2, u"Erreur de N° de port Com"},
        {3, u"Erreur de vitesse du Port Com"},
        {4, u"Erreur du bit de données du port Com"},
        {5, u"Erreur de la parité du port Com"},
        {6, u"Erreur du bit d'arrêt du port Com"},
        {7, u"Erreur ouverture du port Com"},
        {0, u"Erreur inconnu ! (0)"},
        {-1, u"Erreur inconnu ! (-1)"},
        {8, u"Erreur inconnu ! (8)"},
        {INT32_MIN, u"Erreur inconnu ! (-2147483648)"},
    };
    for (const auto &[result, text] : cases)
        EXPECT_EQ(initResultMessage(result), QString::fromUtf16(text)) << result;
    // Windows-1252 text: the degree sign is one character, U+00B0.
    EXPECT_EQ(initResultMessage(2).at(11), QChar(0xB0));
}

TEST(TransactionResults, BoxKindAndText) {
    const std::tuple<int32_t, bool, const char16_t *> cases[] = {
        {1, false, u"Transaction acceptée."},     {2, true, u"Port COM con connecté !"},
        {3, true, u"N° Caisse invalide !"},       {4, true, u"Montant invalide !"},
        {5, true, u"Type transaction inconnu !"}, {6, true, u"Requête transaction échouée !"},
        {7, true, u"Transaction non aboutie !"},
    };
    for (const auto &[result, isError, text] : cases) {
        const auto report = transactionResultReport(result);
        ASSERT_TRUE(report.has_value()) << result;
        EXPECT_EQ(report->isError, isError) << result;
        EXPECT_EQ(report->text, QString::fromUtf16(text)) << result;
    }
    for (int32_t result : {0, -1, 8, INT32_MAX, INT32_MIN})
        EXPECT_FALSE(transactionResultReport(result).has_value()) << result;
}

TEST(CardTypeNames, ExactMatchOtherwiseAutre) {
    const std::pair<char, const char16_t *> names[] = {
        {'0', u"Indifférent"},
        {'1', u"Bancaire"},
        {'2', u"American Express"},
        {'3', u"Aurore (Cetelem)"},
        {'4', u"Cetelem"},
        {'5', u"Cofinoga"},
        {'6', u"Diner's Club"},
        {'7', u"Pass"},
        {'8', u"Franfinance"},
        {'9', u"J.C.B."},
        {'A', u"Accord"},
        {'C', u"Chèque"},
        {'F', u"Finaref"},
        {'M', u"Modeus"},
        {'O', u"Monéo"},
        {'P', u"Carte Pinault Printemps Redoute"},
        {'X', u"Mondex"},
    };
    for (const auto &[type, name] : names)
        EXPECT_EQ(cardTypeName(type), QString::fromUtf16(name)) << type;
    for (char type : {'a', 'c', 'B', '?', ' ', '\0', 'o', 'x', static_cast<char>(0xE9)})
        EXPECT_EQ(cardTypeName(type), QStringLiteral("Autre")) << int(type);
}

TEST(TransactionPrefixes, KindsAndFallback) {
    EXPECT_EQ(transactionPrefix(1), QString::fromUtf16(u"Débit :  "));
    EXPECT_EQ(transactionPrefix(2), QString::fromUtf16(u"Crédit :  "));
    EXPECT_EQ(transactionPrefix(3), QString::fromUtf16(u"Annulation :  "));
    EXPECT_EQ(transactionPrefix(4), QString::fromUtf16(u"Duplicata :  "));
    EXPECT_EQ(transactionPrefix(5), QString::fromUtf16(u"Chèque :  "));
    for (int32_t kind : {0, 6, -1, INT32_MAX})
        EXPECT_EQ(transactionPrefix(kind), QString::fromUtf16(u"Débit :  ")) << kind;
}

} // namespace

TEST(LinkArguments, DefaultsAndSettingsGiveTheLibrarysCodes) {
    const LinkArguments defaults = linkArgumentsFor(PortSettings{});
    EXPECT_EQ(defaults.portNumber, 1);
    EXPECT_EQ(defaults.speed, 9600);
    EXPECT_EQ(defaults.dataBits, 8);
    EXPECT_EQ(defaults.parity, 1);
    EXPECT_EQ(defaults.stopBits, 1);
    const LinkArguments chosen = linkArgumentsFor({12, indexIn(speedList, 115200),
                                                   indexIn(dataBitsList, 7), parityNone,
                                                   stopBitsTwo});
    EXPECT_EQ(chosen.portNumber, 12);
    EXPECT_EQ(chosen.speed, 115200);
    EXPECT_EQ(chosen.dataBits, 7);
    EXPECT_EQ(chosen.parity, 3);
    EXPECT_EQ(chosen.stopBits, 3);
}
