// Names of the card types, as the tool's report and concert show them: plain
// C++ (no Qt), UTF-8, so that both programs share one table. The card types
// themselves are the library's (frames.h); the names follow them one to one.
#pragma once

#include "frames.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace concert {

struct CardTypeName {
    char cardType;
    std::string_view name;
};

// A name for every card type of the library, in its order.
inline constexpr std::array<CardTypeName, vantelo::kCardTypes.size()> kCardTypeNames{{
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

constexpr bool namesFollowCardTypes() {
    for (std::size_t i = 0; i < kCardTypeNames.size(); ++i)
        if (kCardTypeNames[i].cardType != vantelo::kCardTypes[i] || kCardTypeNames[i].name.empty())
            return false;
    return true;
}
static_assert(namesFollowCardTypes(),
              "one name for each of the library's card types, in its order");

// The name of a card type character; "Autre" for any other character.
constexpr std::string_view cardTypeNameUtf8(char cardType) {
    for (const auto &entry : kCardTypeNames)
        if (entry.cardType == cardType)
            return entry.name;
    return kOtherCardTypeName;
}

} // namespace concert
