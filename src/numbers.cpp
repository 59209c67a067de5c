/*
 * Parses and formats the numbers the tool reads and shows. readWholeNumber and readDecimalNumber
 * walk the text character by character and return the caller's fallback instead of failing. The
 * formatting functions all go through formatTwoDecimals, which takes the rounded digits from
 * roundedCentDigits and adds sign, grouping and separators. The separators come from the system
 * locale unless overrideSeparators has stored a value, which then holds for every later call until
 * it is reset with nullopt.
 */
#include "numbers.h"

#include "amount.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace concert {

namespace {

// While this holds a value, localeSeparators returns it without asking the locale.
std::optional<Separators> separatorsOverride;

// -1 marks a character that is no digit in `base`; letters count only for base 16, in either case.
int digitValue(QChar c, int base) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (base == 16) {
        if (u >= u'a' && u <= u'f')
            return u - u'a' + 10;
        if (u >= u'A' && u <= u'F')
            return u - u'A' + 10;
    }
    return -1;
}

QString formatTwoDecimals(double value, const Separators &s, bool grouped) {
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");

    // The digits are handled as a count of cents: leading zeros are dropped, then padding to at
    // least three digits keeps one integer digit, so "5" becomes "005" and prints as 0.05.
    std::string cents = vantelo::roundedCentDigits(value);
    const size_t firstNonZero = cents.find_first_not_of('0');
    const bool isZero = firstNonZero == std::string::npos;
    cents.erase(0, isZero ? cents.size() : firstNonZero);
    if (cents.size() < 3)
        cents.insert(0, 3 - cents.size(), '0');

    const size_t integerDigits = cents.size() - 2;
    QString out;
    out.reserve(static_cast<qsizetype>(cents.size() + cents.size() / 3 + 4));
    // A value whose rounded digits are all zero gets no sign, so -0.001 prints as 0.00, not -0.00.
    if (value < 0 && !isZero)
        out += u'-';
    for (size_t i = 0; i < integerDigits; ++i) {
        // Example: with the seven integer digits of 1234567 the separator goes before the digits
        // at i = 1 and i = 4, giving 1 234 567 with a space separator.
        if (grouped && i > 0 && (integerDigits - i) % 3 == 0)
            out += s.thousands;
        out += QLatin1Char(cents[i]);
    }
    out += s.decimal;
    out += QLatin1Char(cents[integerDigits]);
    out += QLatin1Char(cents[integerDigits + 1]);
    return out;
}

} // namespace

Separators localeSeparators() {
    if (separatorsOverride)
        return *separatorsOverride;
    const QLocale locale = QLocale::system();
    Separators s;
    const QString decimal = locale.decimalPoint();
    // An empty locale string leaves the Separators default in place; of a longer one only the
    // first character is used.
    if (!decimal.isEmpty())
        s.decimal = decimal.front();
    const QString thousands = locale.groupSeparator();
    if (!thousands.isEmpty())
        s.thousands = thousands.front();
    return s;
}

void overrideSeparators(std::optional<Separators> s) {
    separatorsOverride = s;
}

int32_t readWholeNumber(const QString &text, int32_t fallback) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Only leading spaces are skipped; a trailing space or tab is no digit and gives the fallback.
    while (i < n && text[i] == u' ')
        ++i;

    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    int base = 10;
    // Hexadecimal is marked by "$", "x" or "X", or by "0x" or "0X", after the sign: "-$1F" reads
    // as -31, and a prefix with no digits after it, such as "0x", gives the fallback.
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i == n)
        return fallback;

    // The negative limit is one larger, so "-2147483648" reads as the smallest int32_t while
    // "2147483648" gives the fallback; checking after each digit keeps the 64-bit magnitude far
    // from overflow.
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t magnitude = 0;
    for (; i < n; ++i) {
        const int digit = digitValue(text[i], base);
        if (digit < 0)
            return fallback;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (magnitude > limit)
            return fallback;
    }
    const int64_t value =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return static_cast<int32_t>(value);
}

double readDecimalNumber(const QString &text, double fallback, QChar decimalSeparator) {
    qsizetype i = 0;
    qsizetype end = text.size();
    while (i < end && text[i] == u' ')
        ++i;
    while (end > i && text[end - 1] == u' ')
        --end;

    bool negative = false;
    if (i < end && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    // Mantissa digits without the separator; `scale` counts the digits after it.
    std::string mantissa;
    int64_t scale = 0;
    bool anyDigit = false;
    bool separatorSeen = false;
    for (; i < end; ++i) {
        const QChar c = text[i];
        if (c >= u'0' && c <= u'9') {
            anyDigit = true;
            mantissa.push_back(static_cast<char>(c.unicode()));
            if (separatorSeen)
                --scale;
        } else if (c == decimalSeparator && !separatorSeen) {
            separatorSeen = true;
        } else {
            break;
        }
    }
    // Text with neither a digit nor a separator, such as "e5" or an empty string, gives the
    // fallback.
    if (!anyDigit && !separatorSeen)
        return fallback;

    int64_t exponent = 0;
    if (i < end && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        bool exponentNegative = false;
        if (i < end && (text[i] == u'+' || text[i] == u'-')) {
            exponentNegative = text[i] == u'-';
            ++i;
        }
        for (; i < end && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            // Saturate: far beyond any double's range either way.
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (text[i].unicode() - u'0');
        }
        if (exponentNegative)
            exponent = -exponent;
    }
    // Anything left over, such as a second separator, a letter or a sign inside the digits, gives
    // the fallback.
    if (i != end)
        return fallback;

    const double zero = negative ? -0.0 : 0.0;
    const size_t firstNonZero = mantissa.find_first_not_of('0');
    if (firstNonZero == std::string::npos)
        return zero;
    mantissa.erase(0, firstNonZero);

    // The value is 0.<mantissa> times ten to this power.
    const int64_t magnitude = static_cast<int64_t>(mantissa.size()) + scale + exponent;
    // Past 400 in either direction the value lies outside a double's range, so a too large one
    // gives the fallback and a too small one a signed zero before any text is built.
    if (magnitude > 400)
        return fallback;
    if (magnitude < -400)
        return zero;

    std::string decimalForm = mantissa;
    decimalForm += 'e';
    decimalForm += std::to_string(scale + exponent);
    double value = 0;
    const auto [ptr, ec] =
        std::from_chars(decimalForm.data(), decimalForm.data() + decimalForm.size(), value);
    // from_chars leaves `value` untouched on a range error, so underflow is turned into a signed
    // zero here and overflow into the fallback.
    if (ec == std::errc::result_out_of_range)
        return magnitude <= 0 ? zero : fallback;
    if (ec != std::errc() || ptr != decimalForm.data() + decimalForm.size() ||
        !std::isfinite(value))
        return fallback;
    // The sign is applied after parsing because the mantissa holds digits only.
    return negative ? -value : value;
}

QString formatFixed2(double value, const Separators &s) {
    return formatTwoDecimals(value, s, false);
}

QString formatGrouped2(double value, const Separators &s) {
    return formatTwoDecimals(value, s, true);
}

QString formatEuros(double value, const Separators &s) {
    // Infinities and NaN print as INF, -INF or NAN with no euro sign after them.
    if (!std::isfinite(value))
        return formatTwoDecimals(value, s, true);
    return formatTwoDecimals(value, s, true) + u' ' + QChar(0x20AC);
}

} // namespace concert
