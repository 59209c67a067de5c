/*
 * Checks the tool's tables and French texts against literal expected values: list indexes turned
 * into line codes with their fallbacks, the messages for init and transaction results, card type
 * letters and transaction kinds, and the reasons built from the library's outcome codes. Each test
 * runs every listed input plus out-of-range ones through one function and compares exactly, so
 * changing a table row or a single character of wording means changing the expected value here
 * too. The last test ties the tool's default PortSettings to the library's own LineSettings
 * defaults, so the two cannot drift apart.
 */
#include "portsettings.h"
#include "tables.h"

#include <gtest/gtest.h>

#include <line_framing.h>
#include <outcomes.h>

#include <climits>
#include <set>

using namespace concert;

namespace {

// Each valid index must give its row. Any index without a row gives one fixed fallback per table:
// 9600, 8 data bits, parity code 1 and stop code 1.
TEST(ListTables, EveryIndexAndTheFallbacks) {
    // The fifteen speeds in index order. Index 6 is 9600, the same value any index without a row
    // falls back to.
    const int32_t speeds[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                              19200, 38400, 56000, 57600, 115200, 128000, 256000};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(speedForIndex(i), speeds[i]) << i;
    // Index 0 to 3 gives 5 to 8 data bits, so index 3 and the fallback both give 8.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(dataBitsForIndex(i), 5 + i) << i;
    // Parity and stop-bit codes are the index plus one, so index 0 and the fallback share code 1.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(parityCodeForIndex(i), i + 1) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stopBitsCodeForIndex(i), i + 1) << i;

    // No selection (-1) and any index without a row give the table's last row.
    for (int index : {-1, -2, INT_MIN, INT_MAX}) {
        // -1 stands for no selection. INT_MIN and INT_MAX check both ends of the int range.
        EXPECT_EQ(speedForIndex(index), 9600) << index;
        EXPECT_EQ(dataBitsForIndex(index), 8) << index;
        EXPECT_EQ(parityCodeForIndex(index), 1) << index;
        EXPECT_EQ(stopBitsCodeForIndex(index), 1) << index;
    }
    // The first index past each table's end: 15, 4, 5 and 3, matching the row counts looped over
    // above.
    EXPECT_EQ(speedForIndex(15), 9600);
    EXPECT_EQ(dataBitsForIndex(4), 8);
    EXPECT_EQ(parityCodeForIndex(5), 1);
    EXPECT_EQ(stopBitsCodeForIndex(3), 1);
}

// Result 1 gives an empty message, and 2 to 7 each give a fixed text. Any other value gives the
// unknown text with the number in decimal, so 8 gives "(8)". INT32_MIN must print as -2147483648
// in full.
TEST(InitResultMessages, FixedTextsAndUnknownValues) {
    EXPECT_TRUE(initResultMessage(1).isEmpty());
    // The texts are UTF-16 literals so that accented letters and the degree sign compare as single
    // characters.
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

// Results 1 to 7 each give a report, and only 1 is not an error. Unlike initResultMessage, a value
// outside 1 to 7 gives nullopt instead of a fallback text.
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
    // 0, 8 and both int32 extremes fall outside the seven results.
    for (int32_t result : {0, -1, 8, INT32_MAX, INT32_MIN})
        EXPECT_FALSE(transactionResultReport(result).has_value()) << result;
}

// Each listed character maps to exactly one name, and the letters are not consecutive: 'A', 'C',
// 'F', 'M', 'O', 'P' and 'X'.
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
    // The match is exact and case-sensitive: lowercase 'a', 'c', 'o' and 'x' fall to "Autre" even
    // though their capitals have names. 'B' lies between two mapped letters, and 0xE9 is negative
    // where char is signed.
    for (char type : {'a', 'c', 'B', '?', ' ', '\0', 'o', 'x', static_cast<char>(0xE9)})
        EXPECT_EQ(cardTypeName(type), QStringLiteral("Autre")) << int(type);
}

// Kinds 1 to 5 give their own prefix, each with two spaces after the colon.
TEST(TransactionPrefixes, KindsAndFallback) {
    EXPECT_EQ(transactionPrefix(1), QString::fromUtf16(u"Débit :  "));
    EXPECT_EQ(transactionPrefix(2), QString::fromUtf16(u"Crédit :  "));
    EXPECT_EQ(transactionPrefix(3), QString::fromUtf16(u"Annulation :  "));
    EXPECT_EQ(transactionPrefix(4), QString::fromUtf16(u"Duplicata :  "));
    EXPECT_EQ(transactionPrefix(5), QString::fromUtf16(u"Chèque :  "));
    // Any other kind, zero and negative included, gets the kind 1 prefix.
    for (int32_t kind : {0, 6, -1, INT32_MAX})
        EXPECT_EQ(transactionPrefix(kind), QString::fromUtf16(u"Débit :  ")) << kind;
}

// Walks every row of the library's outcome table. Each code needs a French text that ends with a
// period, is not the library's own text copied unchanged, and is used by no other code.
TEST(OutcomeReasons, EveryCodeHasItsOwnFrenchText) {
    std::set<QString> seen;
    for (const auto &row : vantelo::kOutcomes) {
        const auto code = static_cast<int32_t>(row.code);
        const std::optional<QString> french = outcomeTextInFrench(code);
        ASSERT_TRUE(french.has_value()) << code;
        EXPECT_TRUE(french->endsWith(u'.')) << code;
        EXPECT_NE(*french, QString::fromUtf8(row.text.data(), qsizetype(row.text.size())));
        // The insert returns false in second when the text is already in the set.
        EXPECT_TRUE(seen.insert(*french).second) << "the same text twice: " << code;
        // Without a device or system words in the library's text, the reason
        // is the French sentence alone.
        EXPECT_EQ(outcomeReasonInFrench(code, QString::fromUtf8(row.text.data())), *french);
    }
    // -1, the first value past the table's size and INT32_MIN have no French text.
    for (int32_t code : {-1, int32_t(vantelo::kOutcomes.size()), INT32_MIN})
        EXPECT_FALSE(outcomeTextInFrench(code).has_value()) << code;
}

// The reason is the code's French sentence, then the device label and device when a device is
// given, then the system label and message when one is given. A nonzero cause inserts the notBack
// label and the cause's own sentence before the device part. The server phrases listed below come
// out in French with their hosts and addresses kept, while other system text passes through
// unchanged.
TEST(OutcomeReasons, DeviceAndSystemWordsAreKept) {
    const QString device = QStringLiteral(u"\r\nPériphérique : ");
    const QString system = QStringLiteral(u"\r\nMessage du système : ");
    const QString notBack = QStringLiteral(u"\r\nLe périphérique n'est pas revenu : ");
    const struct {
        int32_t code;
        const char *libraryText;
        const char *device;        // what the library gives beside its text
        const char *systemMessage; // idem
        // Zero means no cause. Otherwise it is the outcome code whose sentence follows notBack; 99
        // has none, so a lowercase unknown-reason sentence with the code stands in its place.
        int32_t cause;
        QString reason;
    } cases[] = {
        {VANTELO_OUTCOME_NO_DEVICE, "/dev/ttyUSB0: no such device", "/dev/ttyUSB0", "", 0,
         QStringLiteral(u"Périphérique introuvable.") + device + "/dev/ttyUSB0"},
        {VANTELO_OUTCOME_NO_DEVICE, R"(\\.\COM3: no such device)", R"(\\.\COM3)", "", 0,
         QStringLiteral(u"Périphérique introuvable.") + device + R"(\\.\COM3)"},
        // A path and system words with the text's own separators in them are
        // kept whole: nothing is taken from the text.
        {VANTELO_OUTCOME_OPEN_FAILED, "/tmp/a: b (c): cannot be opened (Too many: open (files))",
         "/tmp/a: b (c)", "Too many: open (files)", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device + "/tmp/a: b (c)" +
             system + "Too many: open (files)"},
        {VANTELO_OUTCOME_NOT_SERIAL, "/dev/null: not a serial device (Inappropriate ioctl)",
         "/dev/null", "Inappropriate ioctl", 0,
         QStringLiteral(u"Ce périphérique n'est pas un port série.") + device + "/dev/null" +
             system + "Inappropriate ioctl"},
        {VANTELO_OUTCOME_LINE_LOST, "line lost: /tmp/ma ligne: 1: Input/output error",
         "/tmp/ma ligne: 1", "Input/output error", 0,
         QStringLiteral(u"Liaison avec le terminal perdue.") + device + "/tmp/ma ligne: 1" +
             system + "Input/output error"},
        // A device server's reason: its own words in French, the host, the
        // addresses and the system's or the server's words kept.
        {VANTELO_OUTCOME_OPEN_FAILED,
         "socket://127.0.0.1:4000: cannot be opened (connection refused: 127.0.0.1:4000)",
         "socket://127.0.0.1:4000", "connection refused: 127.0.0.1:4000", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device +
             "socket://127.0.0.1:4000" + system +
             QStringLiteral(u"connexion refusée : 127.0.0.1:4000")},
        {VANTELO_OUTCOME_NO_DEVICE, "", "rfc2217://nohost:2001",
         "name not found: nohost (Nom ou service inconnu)", 0,
         QStringLiteral(u"Périphérique introuvable.") + device + "rfc2217://nohost:2001" + system +
             QStringLiteral(u"nom d'hôte introuvable : nohost (Nom ou service inconnu)")},
        {VANTELO_OUTCOME_OPEN_FAILED, "", "rfc2217://t:2000",
         "no reply from the server within 3 s while waiting for RFC 2217 port control", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device + "rfc2217://t:2000" +
             system +
             QStringLiteral(
                 u"pas de réponse du serveur en 3 s en attendant le contrôle de port RFC 2217")},
        {VANTELO_OUTCOME_OPEN_FAILED, "", "socket://t:2000?foo=1",
         "unknown option 'foo' (logging, timeout, poll_modem, ign_set_control)", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device +
             "socket://t:2000?foo=1" + system +
             QStringLiteral(u"option inconnue 'foo' (logging, timeout, poll_modem, ign_set_control)")},
        {VANTELO_OUTCOME_OPEN_FAILED, "", "socket://t:2000",
         "no answer from the name server within 3 s: t", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device + "socket://t:2000" +
             system + QStringLiteral(u"pas de réponse du serveur de noms en 3 s : t")},
        {VANTELO_OUTCOME_OPEN_FAILED, "", "socket://t:2000",
         "no connection within 3 s: [::1]:2000, 127.0.0.9:2000", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device + "socket://t:2000" +
             system + QStringLiteral(u"pas de connexion en 3 s : [::1]:2000, 127.0.0.9:2000")},
        {VANTELO_OUTCOME_OPEN_FAILED, "", "rfc2217://t:2000",
         "the server closed the connection: \"Port already in use\"", 0,
         QStringLiteral(u"Ouverture du périphérique impossible.") + device + "rfc2217://t:2000" +
             system + QStringLiteral(u"le serveur a fermé la connexion : \"Port already in use\"")},
        {VANTELO_OUTCOME_LINE_LOST, "", "rfc2217://t:2000",
         "the server closed the connection (Connexion ré-initialisée par le correspondant)", 0,
         QStringLiteral(u"Liaison avec le terminal perdue.") + device + "rfc2217://t:2000" +
             system +
             QStringLiteral(u"le serveur a fermé la connexion (Connexion ré-initialisée par le "
                            u"correspondant)")},
        // The line lost, and its device not back before the next request:
        // why, then the device and the words of the failed open.
        {VANTELO_OUTCOME_LINE_LOST,
         "line lost, not back: socket://[::1]:4000: cannot be opened (connection refused: "
         "[::1]:4000)",
         "socket://[::1]:4000", "connection refused: [::1]:4000", VANTELO_OUTCOME_OPEN_FAILED,
         QStringLiteral(u"Liaison avec le terminal perdue.") + notBack +
             QStringLiteral(u"Ouverture du périphérique impossible.") + device +
             "socket://[::1]:4000" + system + QStringLiteral(u"connexion refusée : [::1]:4000")},
        {VANTELO_OUTCOME_LINE_LOST, "line lost, not back: /dev/ttyUSB0: no such device",
         "/dev/ttyUSB0", "", VANTELO_OUTCOME_NO_DEVICE,
         QStringLiteral(u"Liaison avec le terminal perdue.") + notBack +
             QStringLiteral(u"Périphérique introuvable.") + device + "/dev/ttyUSB0"},
        {VANTELO_OUTCOME_LINE_LOST, "", "/dev/ttyUSB0", "", 99,
         QStringLiteral(u"Liaison avec le terminal perdue.") + notBack +
             QStringLiteral(u"raison inconnue (code 99).") + device + "/dev/ttyUSB0"},
        // Words that are the library's own, not the system's, give way to the
        // French sentence: the text alone names no device.
        {VANTELO_OUTCOME_REFUSED, "refused by the terminal (status '7')", "", "", 0,
         QStringLiteral(u"Transaction refusée par le terminal.")},
        {VANTELO_OUTCOME_BAD_SPEED, "speed 9601 is not one of the fifteen speeds", "", "", 0,
         QStringLiteral(u"Vitesse non prise en charge.")},
        {VANTELO_OUTCOME_NO_DEVICE, "/dev/ttyUSB0: no such device", "", "", 0,
         QStringLiteral(u"Périphérique introuvable.")},
        {42, "a newer reason", "/dev/x", "y", 0,
         QStringLiteral(u"Raison inconnue (code 42) : a newer reason")},
        {-3, "", "", "", 0, QStringLiteral(u"Raison inconnue (code -3)")},
    };
    // Each case passes the code, the library text and the details as {device, systemMessage,
    // cause}. For LINE_LOST with cause OPEN_FAILED, this builds the lost-link sentence + notBack +
    // the open-failure sentence + device + path + system + the translated refusal. With an empty
    // device, the library text is never mined for one. An unknown code such as 42 gives "Raison
    // inconnue (code 42) : " followed by the library text, ignoring the details, and -3 with an
    // empty text gets no colon.
    for (const auto &c : cases)
        EXPECT_EQ(outcomeReasonInFrench(c.code, QString::fromUtf8(c.libraryText),
                                        {QString::fromUtf8(c.device),
                                         QString::fromUtf8(c.systemMessage), c.cause}),
                  c.reason)
            << c.device << " " << c.systemMessage;
}

} // namespace

// Default PortSettings must give port 1, 9600, 8 data bits and codes 1 and 1. These are the same
// numbers the library's LineSettings holds by default, once its parity and stop-bit enums are cast
// to int.
TEST(LinkArguments, DefaultsAndSettingsGiveTheLibrarysCodes) {
    const LinkArguments defaults = linkArgumentsFor(PortSettings{});
    EXPECT_EQ(defaults.portNumber, 1);
    EXPECT_EQ(defaults.speed, 9600);
    EXPECT_EQ(defaults.dataBits, 8);
    EXPECT_EQ(defaults.parity, 1);
    EXPECT_EQ(defaults.stopBits, 1);
    // The library's line settings and every command-line program default as the tool.
    constexpr vantelo::LineSettings library;
    EXPECT_EQ(defaults.portNumber, library.portNumber);
    EXPECT_EQ(defaults.speed, library.speed);
    EXPECT_EQ(defaults.dataBits, library.dataBits);
    EXPECT_EQ(defaults.parity, static_cast<int>(library.parity));
    EXPECT_EQ(defaults.stopBits, static_cast<int>(library.stopBits));
    // indexIn turns each value into its list index. The test expects parityNone and stopBitsTwo to
    // reach the library as code 3 each.
    const LinkArguments chosen = linkArgumentsFor(
        {12, indexIn(speedList, 115200), indexIn(dataBitsList, 7), parityNone, stopBitsTwo});
    EXPECT_EQ(chosen.portNumber, 12);
    EXPECT_EQ(chosen.speed, 115200);
    EXPECT_EQ(chosen.dataBits, 7);
    EXPECT_EQ(chosen.parity, 3);
    EXPECT_EQ(chosen.stopBits, 3);
}
