#pragma once
// The tool's fixed tables: list index -> argument of the link opening, the messages
// for its results, the transaction result texts, the card type names and the
// transaction window's prefixes.

#include <QString>

#include <cstdint>
#include <optional>

namespace concert {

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

} // namespace concert
