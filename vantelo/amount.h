// Rounding an amount of euros to cents, shared by the library (what is sent to
// the terminal) and the tool (what the operator sees), so that both agree.
// Header-only and free of Qt.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vantelo {

// The magnitude times 100, rounded half away from zero on its decimal form of
// 18 significant digits, as decimal digits (no sign, possibly leading zeros).
// Any finite magnitude, however large.
inline std::string roundedCentDigits(double magnitude) {
    char buffer[40];
    // "d.ddddddddddddddddde+XX": 18 significant digits, correctly rounded by the C library.
    std::snprintf(buffer, sizeof buffer, "%.17e", std::fabs(magnitude));
    std::string digits(1, buffer[0]);
    digits.append(buffer + 2, 17);
    const int exponent = std::atoi(buffer + 20);

    // Digits to keep: the integer digits plus two decimals.
    const int keep = exponent + 3;
    if (keep <= 0)
        return (keep == 0 && digits[0] >= '5') ? "1" : "0";
    if (keep >= 18)
        return digits + std::string(static_cast<std::size_t>(keep - 18), '0');
    std::string cents = digits.substr(0, static_cast<std::size_t>(keep));
    if (digits[static_cast<std::size_t>(keep)] >= '5') {
        // Adds one to the digits.
        auto it = cents.rbegin();
        for (; it != cents.rend() && *it == '9'; ++it)
            *it = '0';
        if (it == cents.rend())
            cents.insert(cents.begin(), '1');
        else
            ++*it;
    }
    return cents;
}

// The amount in cents, rounded as above; nullopt when it is negative, not
// finite, or above maxCents once rounded.
inline std::optional<std::int64_t> amountToCents(double amount, std::int64_t maxCents) {
    if (!std::isfinite(amount) || amount < 0.0)
        return std::nullopt;
    // Checked first so that the cents below fit in 64 bits.
    if (amount >= 1e15)
        return std::nullopt;
    std::int64_t cents = 0;
    for (char digit : roundedCentDigits(amount))
        cents = cents * 10 + (digit - '0');
    if (cents > maxCents)
        return std::nullopt;
    return cents;
}

} // namespace vantelo
