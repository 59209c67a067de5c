// Any bytes through the frame reader and the message decoders: good frames are exactly
// what frame() builds, decoded answers and requests encode back to the same message.

#include "frames.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace vantelo;

namespace {

// Aborts on a broken property so the fuzzer records the input as a crash; the message on standard
// error names the property.
void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// Any message the answer decoder accepts must hold a two-digit till and an eight-digit amount, and
// must encode back byte for byte.
void checkAnswer(std::string_view message) {
    const auto answer = decodeAnswer(message);
    if (!answer)
        return;
    check(answer->tillNumber >= 0 && answer->tillNumber <= 99, "till number of two digits");
    check(answer->amountCents >= 0 && answer->amountCents <= 99'999'999, "amount of eight digits");
    std::optional<std::string_view> cardField;
    // Only a message of the long answer's length carries the extra card field, taken from offset
    // 12; any other length is encoded without it.
    if (message.size() == kLongAnswerLength)
        cardField = message.substr(12, kLongAnswerExtraLength);
    check(encodeAnswer(*answer, cardField) == message, "answer encodes back to the same message");
}

void checkRequest(std::string_view message) {
    const auto request = decodeRequest(message);
    if (!request)
        return;
    check(request->amountCents >= 0 && request->amountCents <= kMaxAmountCents, "amount in range");
    // A till outside 1 to 99 ends the check after the amount range, so the round trip runs only
    // for the other tills.
    if (request->tillNumber < 1 || request->tillNumber > 99)
        return;
    const std::string encoded = encodeRequest(*request);
    check(encoded.size() == kRequestLength, "request length");
    const auto again = decodeRequest(encoded);
    check(again && again->tillNumber == request->tillNumber &&
              again->amountCents == request->amountCents &&
              again->paymentMode == request->paymentMode && again->type == request->type,
          "request decodes back to the same fields");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the reader's kind by its parity, odd for answers; only the bytes after
    // it are tested.
    const auto kind = data[0] % 2 ? FrameReader::Kind::Answer : FrameReader::Kind::Request;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    checkAnswer(bytes);
    checkRequest(bytes);
    (void)describeBytes(bytes);
    (void)describeBytes(bytes, true);

    // With at least nine bytes, the eight after the kind byte are reinterpreted as a double, so
    // NaN, infinities and negatives reach amountToCents.
    if (size >= 9) {
        double amount;
        std::memcpy(&amount, data + 1, sizeof amount);
        if (const auto cents = amountToCents(amount)) {
            check(std::isfinite(amount) && amount >= 0, "only finite amounts of zero or more");
            check(*cents >= 0 && *cents <= kMaxAmountCents, "cents in range");
            // A converted amount must land within half a cent of the input, with a tiny margin for
            // the division by 100 in double.
            check(std::fabs(static_cast<double>(*cents) / 100.0 - amount) <= 0.005 + 1e-9,
                  "rounded to cents");
        }
    }

    FrameReader reader(kind);
    for (char c : bytes) {
        if (reader.feed(static_cast<uint8_t>(c)) != FrameReader::Status::Good)
            continue;
        const std::string message(reader.message());
        // Each good frame the reader completes must hold a message of exactly the length its kind
        // expects.
        check(message.size() ==
                  (kind == FrameReader::Kind::Request ? kRequestLength : kAnswerLength),
              "a good frame's message has its kind's length");
        // The frame built from the message is read back whole and good.
        FrameReader again(kind);
        const std::string built = frame(message);
        for (std::size_t i = 0; i < built.size(); ++i) {
            const auto status = again.feed(static_cast<uint8_t>(built[i]));
            // Every byte of a built frame except the last must ask for more, and the last must
            // complete it.
            check(status == (i + 1 == built.size() ? FrameReader::Status::Good
                                                   : FrameReader::Status::NeedMore),
                  "a built frame reads back");
        }
        check(again.message() == message, "same message");
        checkAnswer(message);
        checkRequest(message);
    }
    return 0;
}
