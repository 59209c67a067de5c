/*
 * Checks the number reading and writing helpers against tables of text and expected values.
 * readWholeNumber and readDecimalNumber take a text and a fallback, and give the fallback when
 * they refuse the text. formatFixed2 and formatEuros write a value with the given Separators. The
 * amount shown is compared with the cents vantelo::amountToCents would send. The last test sets
 * process-wide separators with overrideSeparators and must clear them again with nullopt, so later
 * code sees the system ones.
 */
#include "numbers.h"

#include "amount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace concert;

namespace {

// No accepted row expects this value, so a refusal can't pass for a successful read.
constexpr int32_t kFallback = -777;

// One row: the UTF-16 input and the value expected, or kFallback when the text must be refused.
struct WholeCase {
    const char16_t *text;
    int32_t expected;
};

TEST(WholeNumberReading, AcceptsAndRefuses) {
    // Hex comes after "$", "x" or "0x", and the sign goes before the prefix. For example, "$1F" is
    // 1*16+15 = 31. "-$80000000" gives INT32_MIN because -2147483648 fits, but "$80000000" alone
    // is 2147483648 and is refused.
    const WholeCase cases[] = {
        {u"0", 0},
        {u"07", 7},
        {u"99", 99},
        {u"+5", 5},
        {u"-3", -3},
        {u"   42", 42},
        {u"$1F", 31},
        {u"$ff", 255},
        {u"x10", 16},
        {u"X10", 16},
        {u"0x0A", 10},
        {u"0X0a", 10},
        {u"-$10", -16}, // the sign stands before either form
        {u"+0x10", 16},
        {u"  -x7fffffff", -2147483647},
        {u"2147483647", 2147483647},
        {u"-2147483648", std::numeric_limits<int32_t>::min()},
        {u"$7FFFFFFF", 2147483647},
        {u"-$80000000", std::numeric_limits<int32_t>::min()},
        {u"000000000000000000042", 42},
        // Refused: each gives the fallback.
        {u"", kFallback},
        {u"   ", kFallback},
        {u"+", kFallback},
        {u"-", kFallback},
        {u"$", kFallback},
        {u"0x", kFallback},
        {u"-$", kFallback},
        {u"2147483648", kFallback},
        {u"-2147483649", kFallback},
        {u"$80000000", kFallback}, // the value must fit, not just the bit pattern
        {u"$FFFFFFFF", kFallback},
        {u"99999999999999999999", kFallback},
        {u"5 ", kFallback}, // nothing may follow
        {u"5x", kFallback},
        {u"1.0", kFallback},
        {u"1e3", kFallback},
        {u"- 5", kFallback}, // no blank after the sign
        {u"\t5", kFallback}, // only spaces are skipped
        {u"+-5", kFallback},
        {u"$-5", kFallback},
        {u"0x$5", kFallback},
        {u"$g", kFallback},
        {u"12\u0663", kFallback}, // a non-ASCII digit
        {u"\uFF15", kFallback},   // full-width 5
        {u"abc", kFallback},
    };
    // The streamed text names the row that failed, since the table has no index.
    for (const auto &c : cases) {
        // Without a length, fromUtf16 reads up to the terminating zero of the literal.
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(readWholeNumber(text, kFallback), c.expected)
            << "text: \"" << text.toStdString() << '"';
    }
    // The explicit length of 3 keeps the embedded NUL, so the text is '5', NUL, '6'. Reading must
    // refuse it and not stop at the NUL and return 5.
    EXPECT_EQ(readWholeNumber(QString::fromUtf16(u"5\0"
                                                 "6",
                                                 3),
                              kFallback),
              kFallback);
}

struct DecimalCase {
    const char16_t *text;
    double expected;
};

// Spaces around the number are accepted, but tabs are not. A lone separator or an exponent with no
// digits reads as 0. Underflow reads as 0, while overflow is refused.
TEST(DecimalNumberReading, WithPointSeparator) {
    // No accepted row expects -1.0, so it serves as the refusal marker.
    const double F = -1.0;
    const DecimalCase cases[] = {
        {u"0", 0.0},
        {u"1", 1.0},
        {u"12.5", 12.5},
        {u"+12.5", 12.5},
        {u"-12.5", -12.5},
        {u"  7.25  ", 7.25},
        {u".5", 0.5},
        {u"5.", 5.0},
        {u".", 0.0}, // a lone separator reads 0
        {u"-.", 0.0},
        {u"1E3", 1000.0},
        {u"1e-2", 0.01},
        {u"1.5e+2", 150.0},
        {u"1e", 1.0}, // an exponent without digits counts as 0
        {u"1e+", 1.0},
        {u"1e-", 1.0},
        {u".e5", 0.0},
        {u"0.1", 0.1},
        {u"123456789012345678901234567890", 123456789012345678901234567890.0},
        {u"0.000000000000000000000000000001e30", 1.0},
        {u"1e-400", 0.0}, // too small reads 0, it is not out of range
        {u"1.7976931348623157e308", 1.7976931348623157e308},
        // Refused.
        {u"", F},
        {u"   ", F},
        {u"+", F},
        {u"-", F},
        {u"e5", F},
        {u"+e5", F},
        {u"1.2.3", F},
        {u"1,5", F},     // ',' is not the separator here
        {u"1,000.5", F}, // nor a thousands separator
        {u"1e400", F},
        {u"1.8e308", F},
        {u"1e99999999999999999999", F},
        {u"1 000", F},
        {u"- 1", F},
        {u"1e 2", F},
        {u"1e2.5", F},
        {u"1ee2", F},
        {u"\t1", F},
        {u"1\t", F},
        {u"0x10", F},
        {u"inf", F},
        {u"nan", F},
        {u"abc", F},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        // EXPECT_EQ compares doubles exactly, so rows like "0.1" or "1e-2" need the nearest double
        // to the text.
        EXPECT_EQ(readDecimalNumber(text, F, u'.'), c.expected)
            << "text: \"" << text.toStdString() << '"';
    }
}

// With ',' as the separator, '.' is an ordinary character and is refused, as "1.5" shows.
TEST(DecimalNumberReading, WithCommaSeparator) {
    const double F = -1.0;
    const DecimalCase cases[] = {
        {u",5", 0.5},     {u"5,", 5.0}, {u",", 0.0},   {u"12,75", 12.75},
        {u"1,5e1", 15.0}, {u"1.5", F},  {u"1,5,0", F}, {u"1.000,5", F},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(readDecimalNumber(text, F, u','), c.expected)
            << "text: \"" << text.toStdString() << '"';
    }
}

TEST(DecimalNumberReading, NegativeZeroKeepsItsSignAndLongDigitRunsRead) {
    // -0.0 compares equal to 0.0, so only signbit can show the sign. The positive fallback means a
    // refusal fails the check too.
    EXPECT_TRUE(std::signbit(readDecimalNumber(QStringLiteral("-0"), 1.0, u'.')));
    // A few hundred thousand digits: read without trouble, correctly scaled.
    const QString longText =
        QStringLiteral("0.") + QString(200000, u'0') + QStringLiteral("1e200001");
    // The digits alone, 10^-200001, underflow, and the exponent alone overflows. Only the combined
    // value, 10^-200001 * 10^200001 = 1, passes.
    EXPECT_EQ(readDecimalNumber(longText, -1.0, u'.'), 1.0);
    // 300000 nines is about 10^300000, beyond the double range, so the fallback -1 is expected.
    EXPECT_EQ(readDecimalNumber(QString(300000, u'9'), -1.0, u'.'), -1.0); // overflows
}

// The decimal separator comes first and the thousands separator second, as
// localeSeparators().decimal and .thousands show.
const Separators english{u'.', u','};
// The thousands separator here is the narrow no-break space U+202F.
const Separators french{u',', QChar(0x202F)};

// A value with its expected formatFixed2 text (no grouping) and formatEuros text (grouped by
// three, then " €").
struct FormatCase {
    double value;
    const char16_t *fixed;
    const char16_t *euros;
};

TEST(Patterns, RoundHalvesAwayFromZeroOnEighteenDigits) {
    // Rounding follows the stored binary value. 1.005 is stored just below 1.005 and gives 1.00,
    // while 0.125 is an exact half and goes away from zero to 0.13. 123456789012345678.0 is stored
    // as ...680, and that is what is shown.
    const FormatCase cases[] = {
        {0.0, u"0.00", u"0.00 €"},
        {1.0, u"1.00", u"1.00 €"},
        {7.5, u"7.50", u"7.50 €"},
        {0.125, u"0.13", u"0.13 €"}, // exactly a half in binary: away from zero
        {1.005, u"1.00", u"1.00 €"}, // 1.00499999999999989...
        {2.675, u"2.67", u"2.67 €"}, // 2.67499999999999982...
        {0.005, u"0.01", u"0.01 €"}, // 5.00000000000000010e-03
        {0.0049, u"0.00", u"0.00 €"},
        {0.0001, u"0.00", u"0.00 €"},
        {1e-300, u"0.00", u"0.00 €"},
        {9.995, u"9.99", u"9.99 €"}, // 9.99499999999999922...
        {9.996, u"10.00", u"10.00 €"},
        {999.999, u"1000.00", u"1,000.00 €"},
        {1234567.891, u"1234567.89", u"1,234,567.89 €"},
        {100.0, u"100.00", u"100.00 €"},
        {1000.0, u"1000.00", u"1,000.00 €"},
        {999999.994, u"999999.99", u"999,999.99 €"},
        {1e15, u"1000000000000000.00", u"1,000,000,000,000,000.00 €"},
        {1e15 + 0.25, u"1000000000000000.25", u"1,000,000,000,000,000.25 €"},
        {123456789012345678.0, u"123456789012345680.00", u"123,456,789,012,345,680.00 €"},
        {1e20, u"100000000000000000000.00", u"100,000,000,000,000,000,000.00 €"},
        {-1.5, u"-1.50", u"-1.50 €"},
        {-1234.5, u"-1234.50", u"-1,234.50 €"},
        {-0.004, u"0.00", u"0.00 €"}, // rounds to zero: no minus sign
        {-0.0, u"0.00", u"0.00 €"},
        {-0.005, u"-0.01", u"-0.01 €"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatFixed2(c.value, english), QString::fromUtf16(c.fixed)) << c.value;
        EXPECT_EQ(formatEuros(c.value, english), QString::fromUtf16(c.euros)) << c.value;
    }
}

// What the operator sees is what the terminal is sent: the amount shown with two
// decimals reads as the cents that the library sends, up to the library's limit.
TEST(Patterns, ShownAmountIsTheCentsSent) {
    // 99,999,999 cents is 999999.99 euros, the largest amount that can be sent.
    constexpr int64_t maxCents = 99'999'999;
    for (double v : {0.0, 0.125, 1.005, 2.675, 0.005, 0.0049, 9.995, 9.996, 999.999, 12.3456,
                     999999.994, 999999.99}) {
        const QString shown = formatFixed2(v, english);
        const std::optional<int64_t> sent = vantelo::amountToCents(v, maxCents);
        ASSERT_TRUE(sent.has_value()) << v;
        // Removing the point turns the shown text into cents. For example, 12.3456 shows "12.35",
        // which must equal 1235 sent.
        EXPECT_EQ(QString(shown).remove(u'.').toLongLong(), *sent) << v;
    }
    // Beyond the limit once rounded, negative or not finite: nothing is sent.
    for (double v : {999999.996, 1e6, 1e300, -0.01, std::nan(""),
                     std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(vantelo::amountToCents(v, maxCents).has_value()) << v;
}

TEST(Patterns, UseTheGivenSeparators) {
    EXPECT_EQ(formatFixed2(1234567.891, french), QStringLiteral("1234567,89"));
    EXPECT_EQ(formatEuros(1234567.891, french), QString::fromUtf16(u"1\u202F234\u202F567,89 €"));
    // 7.50 has no group of thousands, so only the decimal separator appears.
    EXPECT_EQ(formatEuros(7.5, Separators{u',', u'.'}), QString::fromUtf16(u"7,50 €"));
    // The euro sign is U+20AC after one space.
    const QString euros = formatEuros(0, english);
    EXPECT_EQ(euros.right(2), QString(u' ') + QChar(0x20AC));
}

TEST(Patterns, LargestAndNonFiniteValuesDoNotBreak) {
    const double max = std::numeric_limits<double>::max();
    const QString fixed = formatFixed2(max, english);
    // DBL_MAX has 309 integer digits, plus the point and two decimals: 312 characters.
    EXPECT_EQ(fixed.size(), 309 + 3);
    EXPECT_TRUE(fixed.startsWith(QStringLiteral("17976931348623157")));
    EXPECT_TRUE(fixed.endsWith(QStringLiteral("000.00")));
    // 309 digits make 103 groups of three, joined by 102 commas.
    EXPECT_EQ(formatEuros(max, english).count(u','), 102);
    // NaN and infinities come out as upper-case words, with no decimals and no euro sign.
    EXPECT_EQ(formatFixed2(std::nan(""), english), QStringLiteral("NAN"));
    EXPECT_EQ(formatEuros(std::numeric_limits<double>::infinity(), english), QStringLiteral("INF"));
    EXPECT_EQ(formatFixed2(-std::numeric_limits<double>::infinity(), english),
              QStringLiteral("-INF"));
}

TEST(Patterns, ReadingBackTheFixedPatternGivesTheRoundedValue) {
    for (double v : {0.0, 0.01, 1.0, 12.34, 99.99, 1234567.89}) {
        // Written with ',' and read back with the same separator, each two-decimal value must come
        // back exactly.
        EXPECT_EQ(readDecimalNumber(formatFixed2(v, french), -1, french.decimal), v);
    }
}

TEST(LocaleSeparators, OverrideAndRestore) {
    // This changes state shared by the whole process, which the nullopt call below clears again.
    overrideSeparators(Separators{u',', u' '});
    EXPECT_EQ(localeSeparators().decimal, u',');
    EXPECT_EQ(localeSeparators().thousands, u' ');
    overrideSeparators(std::nullopt);
    const Separators system = localeSeparators();
    // Only checks that the system separators exist and differ, since their values depend on the
    // machine's locale.
    EXPECT_FALSE(system.decimal.isNull());
    EXPECT_NE(system.decimal, system.thousands);
}

} // namespace
