// Any text through the whole-number and decimal-number readings, checked against
// straightforward definitions of both: same texts accepted, same values.

#include "numbers.h"

#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Aborts with the property and the text it failed on, so a crashing input can be read back from
// the log.
void check(bool condition, const char *what, const QString &text) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s, text \"%s\"\n", what, text.toUtf8().constData());
        std::abort();
    }
}

// The reading's own definition: the form, then the range on the digits.
std::optional<int32_t> wholeNumberByDefinition(const QString &text) {
    // Leading spaces, an optional sign, then either decimal digits or hex digits after one of the
    // prefixes $, x, X, 0x or 0X; nothing may follow.
    static const QRegularExpression form(
        QStringLiteral("\\A *([+-]?)(?:([0-9]+)|(?:\\$|x|X|0x|0X)([0-9A-Fa-f]+))\\z"));
    const auto match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const bool negative = match.captured(1) == u'-';
    // An empty decimal group means the hex branch matched, since each branch needs at least one
    // digit.
    const bool hex = match.captured(2).isEmpty();
    QString digits = hex ? match.captured(3) : match.captured(2);
    // Leading zeros are dropped before the length test, so a long run of zeros before 5 still
    // counts as one digit.
    while (digits.size() > 1 && digits.front() == u'0')
        digits.remove(0, 1);
    // More than 10 decimal or 8 hex digits is out of range whatever the value, and this test also
    // keeps toLongLong from overflowing.
    if (digits.size() > (hex ? 8 : 10))
        return std::nullopt;
    const long long magnitude = digits.toLongLong(nullptr, hex ? 16 : 10);
    const long long value = negative ? -magnitude : magnitude;
    // The sign is applied before the range test, so -2147483648 is accepted while 2147483648 is
    // not; hex FFFFFFFF is refused as well.
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// The decimal reading's definition, the value from the C library (C locale).
std::optional<double> decimalNumberByDefinition(const QString &text) {
    static const QRegularExpression form(
        QStringLiteral("\\A *([+-]?)([0-9]*)(\\.?)([0-9]*)(?:[eE]([+-]?)([0-9]*))? *\\z"));
    const auto match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // A sign or an exponent alone is not a number: the mantissa needs a digit or a point, so a
    // lone "." still passes and reads as 0.
    if (match.captured(2).isEmpty() && match.captured(3).isEmpty() && match.captured(4).isEmpty())
        return std::nullopt;
    QString exponent = match.captured(6);
    if (exponent.isEmpty())
        exponent = QStringLiteral("0");
    // The text is rebuilt into a fixed shape for strtod, adding a zero on each side of the point
    // and an exponent of 0 when it has no digits: "-.5e" becomes "-0.50e0".
    const QString normal = match.captured(1) + QStringLiteral("0") + match.captured(2) +
                           QStringLiteral(".") + match.captured(4) + QStringLiteral("0e") +
                           match.captured(5) + exponent;
    const std::string ascii = normal.toStdString();
    errno = 0;
    const double value = std::strtod(ascii.c_str(), nullptr);
    // Overflow to infinity is refused; an ERANGE with a magnitude below 1 is underflow, and the
    // value strtod gave is kept.
    if (!std::isfinite(value) || (errno == ERANGE && std::fabs(value) > 1))
        return std::nullopt;
    return value;
}

void checkWholeNumber(const QString &text) {
    const int32_t a = concert::readWholeNumber(text, 0);
    const int32_t b = concert::readWholeNumber(text, 1);
    // Two different fallbacks tell a refusal from a read: when both calls give the same number the
    // text was read, and when they differ each returned its fallback.
    const std::optional<int32_t> read = a == b ? std::optional<int32_t>(a) : std::nullopt;
    check(read == wholeNumberByDefinition(text), "whole number as defined", text);
    if (read) {
        check(concert::readWholeNumber(QString::number(*read), 7) == *read &&
                  concert::readWholeNumber(QString::number(*read), 8) == *read,
              "decimal text of the value reads back", text);
    }
}

void checkDecimalNumber(const QString &text) {
    const double a = concert::readDecimalNumber(text, -1.0, u'.');
    const double b = concert::readDecimalNumber(text, -2.0, u'.');
    const std::optional<double> read = a == b ? std::optional<double>(a) : std::nullopt;
    const std::optional<double> expected = decimalNumberByDefinition(text);
    check(read.has_value() == expected.has_value(), "decimal text accepted as defined", text);
    if (!read)
        return;
    check(std::isfinite(*read), "finite", text);
    check(*read == *expected, "decimal value as the C library reads it", text);

    // The same text with a comma separator reads the same, and a point then is refused.
    QString swapped = text;
    for (QChar &c : swapped) {
        if (c == u'.')
            c = u',';
        else if (c == u',')
            c = u'.';
    }
    const double withComma = concert::readDecimalNumber(swapped, -3.0, u',');
    check(withComma == *read, "comma separator", text);

    // The fixed pattern prints a value that reads back to the value rounded to cents.
    if (std::fabs(*read) < 1e12) {
        const QString shown = concert::formatFixed2(*read, concert::Separators{});
        const double back = concert::readDecimalNumber(shown, -4.0, u'.');
        // The tolerance is half a cent, widened by a relative 1e-9 and by about 1e-15 of the
        // value's size for double precision.
        check(std::fabs(back - *read) <= 0.005 * (1 + 1e-9) + std::fabs(*read) * 1e-15,
              "pattern rounds to cents", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Text from the bytes as UTF-8, and the bytes as Latin-1 (every code unit reachable).
    const QString utf8 =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString latin1 =
        QString::fromLatin1(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    for (const QString &text : {utf8, latin1}) {
        checkWholeNumber(text);
        checkDecimalNumber(text);
    }
    return 0;
}
