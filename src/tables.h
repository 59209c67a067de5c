#pragma once
// The tool's fixed tables: list index -> argument of the link opening, the messages
// for its results, the transaction result texts, the card type names and the
// transaction window's prefixes.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace concert {

// The entries of the port lists, in list order; the speeds are the library's,
// in its order (checked at compile time in tables.cpp).
inline constexpr std::array<int32_t, 15> speedList{110,   300,   600,    1200,   2400,
                                                   4800,  9600,  14400,  19200,  38400,
                                                   56000, 57600, 115200, 128000, 256000};
inline constexpr std::array<int32_t, 4> dataBitsList{5, 6, 7, 8};
// "Paire", "Impaire", "Aucune", "Marque", "Espace"; the library's code is index + 1.
enum ParityIndex : int32_t { parityEven, parityOdd, parityNone, parityMark, paritySpace };
// "1", "1,5", "2"; the library's code is index + 1.
enum StopBitsIndex : int32_t { stopBitsOne, stopBitsOneAndHalf, stopBitsTwo };

// Index of a value in one of the lists above; -1 when it has none.
template <size_t N> constexpr int32_t indexIn(const std::array<int32_t, N> &list, int32_t value) {
    for (size_t i = 0; i < N; ++i)
        if (list[i] == value)
            return static_cast<int32_t>(i);
    return -1;
}

// Argument for a list's selected index; an index without a row of its own (-1, i.e. no
// selection, included) gives the last row's value.
int32_t speedForIndex(int index);        // 110 .. 256000 for 0..14; else 9600
int32_t dataBitsForIndex(int index);     // 5, 6, 7, 8 for 0..3; else 8
int32_t parityCodeForIndex(int index);   // index + 1 for 0..4; else 1
int32_t stopBitsCodeForIndex(int index); // index + 1 for 0..2; else 1

// Message for a link-opening result: empty for 1 (link open), one fixed text for 2..7,
// "Erreur inconnu ! (<n>)" for any other value.
QString initResultMessage(int32_t initResult);

struct ResultReport {
    bool isError;
    QString text;
};
// Box for a transaction result 1..7; std::nullopt for any other value.
std::optional<ResultReport> transactionResultReport(int32_t result);

// Name of a card type character, matched exactly; "Autre" for any other character.
QString cardTypeName(char cardType);

// "Débit :  ", "Crédit :  ", ... for kinds 1..5; any other kind gives "Débit :  ".
QString transactionPrefix(int32_t kind);

// The tool's French text for a library outcome code (a VANTELO_OUTCOME_*), one
// sentence; std::nullopt for a number outside the list.
std::optional<QString> outcomeTextInFrench(int32_t outcome);

// What the library gives beside an outcome's code and text (its
// GetLastOutcomeDevice, GetLastOutcomeSystemMessage and GetLastOutcomeCause).
struct OutcomeParts {
    QString device;        // the device the outcome names, or empty
    QString systemMessage; // what the system or the device server said, or empty
    int32_t cause = 0;     // after a line lost, why the device did not come back; 0: none
};

// The library's reason for the operator, in French: the text of the outcome
// code, then, each on a line of its own, why the device was not back after a
// line lost ("Le périphérique n'est pas revenu : ..."), the device
// ("Périphérique : ...") and what the system said ("Message du système : ...",
// a device server's reason in French words), as far as the library gave
// them. A code outside the list gives its number and the library's text.
QString outcomeReasonInFrench(int32_t outcome, const QString &libraryText,
                              const OutcomeParts &parts = {});

} // namespace concert
