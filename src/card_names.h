// Names of the card types, as the tool's report and concert show them: plain
// C++ (no Qt), UTF-8, so that both programs share one table.
#pragma once

#include <array>
#include <string_view>

namespace concert {

struct CardTypeName {
    char cardType;
    std::string_view name;
};

// Every card type the library sends and names; nothing else is a card type.
inline constexpr std::array<CardTypeName, 17> kCardTypeNames{{
    {'0', "Indifférent"},
    {'1', "Bancaire"},
    {'2', "American Express"},
    {'3', "Aurore (Cetelem)"},
    {'4', "Cetelem"},
    {'5', "Cofinoga"},
    {'6', "Diner's Club"},
    {'7', "Pass"},
    {'8', "Franfinance"},
    {'9', "J.C.B."},
    {'A', "Accord"},
    {'C', "Chèque"},
    {'F', "Finaref"},
    {'M', "Modeus"},
    {'O', "Monéo"},
    {'P', "Carte Pinault Printemps Redoute"},
    {'X', "Mondex"},
}};

inline constexpr std::string_view kOtherCardTypeName = "Autre";

// True for one of the table's characters, matched exactly (case matters).
constexpr bool isCardType(char cardType) {
    for (const auto &entry : kCardTypeNames)
        if (entry.cardType == cardType)
            return true;
    return false;
}

// The name of a card type character; "Autre" for any other character.
constexpr std::string_view cardTypeNameUtf8(char cardType) {
    for (const auto &entry : kCardTypeNames)
        if (entry.cardType == cardType)
            return entry.name;
    return kOtherCardTypeName;
}

} // namespace concert
