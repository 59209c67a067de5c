#pragma once
// Number reading and formatting as the tool defines them: the whole-number reading
// (integers typed or stored), the decimal-number reading (the amount) and the two
// display patterns "0.00" and "#,##0.00 €". Separators come from the system locale
// at each call, or from a test override.

#include <QChar>
#include <QString>

#include <cstdint>
#include <optional>

namespace concert {

struct Separators {
    QChar decimal = u'.';
    QChar thousands = u',';
};

// The system locale's separators, read again at each call ('.' and ',' when the locale
// gives none), or the override set by overrideSeparators().
Separators localeSeparators();

// Test seam: fixes the separators that localeSeparators() returns; std::nullopt
// restores the system's.
void overrideSeparators(std::optional<Separators> s);

// Optional leading spaces (U+0020 only), optional '+' or '-', then decimal digits, or
// hexadecimal digits after '$', 'x', 'X', "0x" or "0X". Nothing may follow. The sign
// applies to either form ("-$10" is -16). The value itself must fit in int32
// ("$FFFFFFFF" does not; "-$80000000" does). Any other text gives `fallback`.
int32_t readWholeNumber(const QString &text, int32_t fallback);

// Optional leading and trailing spaces, optional sign, decimal digits with at most one
// `decimalSeparator`, then optionally 'E'/'e', an optional sign and digits (no digits
// means 0). At least one digit or the separator must follow the sign, so a lone
// separator reads 0. Thousands separators are not accepted. A value that overflows a
// double, or any other text, gives `fallback`; a value too small for a double reads 0.
double readDecimalNumber(const QString &text, double fallback, QChar decimalSeparator);

// "0.00": at least one integer digit, two decimals, no grouping.
QString formatFixed2(double value, const Separators &s);
// "#,##0.00 €": integer digits grouped by three, two decimals, a space, the euro sign.
QString formatEuros(double value, const Separators &s);
// "#,##0.00": the same without the euro sign (an amount in another currency).
QString formatGrouped2(double value, const Separators &s);
// The patterns round on the value's decimal form of 18 significant digits, halves away
// from zero. A negative value that rounds to zero shows no minus sign. NaN and the
// infinities give "NAN", "INF" and "-INF".

} // namespace concert
