/*
 * Builds the four line-setting option rows, each a lambda that checks its text and writes one
 * field of the caller's LineSettings. The lambdas capture line by reference, so the settings must
 * outlive the returned rows and the read that applies them. Parity and stop bits are looked up by
 * the library's own names, and refusals list those names.
 */
#include "line_options.h"

#include <span>
#include <string_view>

namespace concert_options {

namespace {

// "a, b or c".
std::string choices(std::span<const std::string_view> names) {
    // With three names a, b and c, i=1 adds ", " and i=2, the last, adds " or "; a single name
    // gets no separator.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

} // namespace

std::string parityChoices() {
    return choices(vantelo::kParityNames);
}

std::string stopBitsChoices() {
    return choices(vantelo::kStopBitsNames);
}

std::array<Option, 4> lineOptions(vantelo::LineSettings &line) {
    return {{
        {"--speed", true,
         [&line](std::string_view text) {
             // readWhole refuses a sign and anything outside 1 to 4000000, so a negative or zero
             // speed never reaches line.
             const auto speed = readWhole(text, 1, 4'000'000);
             if (!speed)
                 return Verdict::refuse(quoted(text) + " is not a speed in bauds, as 9600");
             line.speed = static_cast<int>(*speed);
             return Verdict::go();
         }},
        {"--data-bits", true,
         [&line](std::string_view text) {
             const auto bits = readWhole(text, 5, 8);
             if (!bits)
                 return Verdict::refuse(quoted(text) + " is not 5, 6, 7 or 8");
             line.dataBits = static_cast<int>(*bits);
             return Verdict::go();
         }},
        {"--parity", true,
         [&line](std::string_view text) {
             const auto parity = vantelo::parityNamed(text);
             if (!parity)
                 return Verdict::refuse(quoted(text) + " is not " + parityChoices());
             line.parity = *parity;
             return Verdict::go();
         }},
        {"--stop-bits", true,
         [&line](std::string_view text) {
             const auto stopBits = vantelo::stopBitsNamed(text);
             if (!stopBits)
                 return Verdict::refuse(quoted(text) + " is not " + stopBitsChoices());
             line.stopBits = *stopBits;
             return Verdict::go();
         }},
    }};
}

} // namespace concert_options
