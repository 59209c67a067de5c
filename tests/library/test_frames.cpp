/*
 * Checks the terminal message layer: fixed-width request and answer texts are built and parsed
 * field by field, framed as STX, message, ETX and a check byte, and read back one byte at a time
 * through FrameReader. The worked-example tables pin exact texts and check bytes, then decode each
 * message and compare every field, so encoding and decoding are checked against each other. The
 * reader tests feed bytes one per call and look at the status, the fault and the trace text the
 * reader keeps. The remaining tests cover amount rounding, the accepted card-type characters, the
 * tally of ignored bytes and how control codes are named in traces.
 */
#include "frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vantelo;

namespace {

// Appends the 10 trailing spaces that every example message ends with, so a request of 16 field
// characters comes to 26 and an answer of 15 comes to 25.
std::string withSpaces(std::string head) {
    return head + std::string(10, ' ');
}

// One row of the request table: the request, the exact text it must encode to, and the check byte
// that text must give.
struct WorkedExample {
    const char *what;
    Request request;
    std::string message;
    std::uint8_t lrc;
};

} // namespace

// Read by position, a request is two digits of till, eight digits of cents, one character that the
// refused cases show must be '0', the payment mode, the transaction type character and 978; for
// example, 12.50 on till 1 is 01, 00001250, '0', '1', '0', 978.
TEST(Frames, RequestsMatchTheWorkedExamples) {
    const WorkedExample examples[] = {
        {"debit till 1 12.50",
         {1, 1250, '1', TransactionType::Debit},
         withSpaces("0100001250010978"),
         0x03},
        {"cheque till 7 99.99",
         {7, 9999, kChequePaymentMode, TransactionType::Debit},
         withSpaces("07000099990C0978"),
         0x71},
        {"duplicate till 12 0.00",
         {12, 0, '1', TransactionType::Duplicate},
         withSpaces("1200000000014978"),
         0x03},
        {"debit till 1 0.00",
         {1, 0, '1', TransactionType::Debit},
         withSpaces("0100000000010978"),
         0x05},
    };
    // Each row goes through encode, check byte, frame and decode, so a change to either direction
    // of the layout fails here, with the row's name in the trace.
    for (const auto &e : examples) {
        SCOPED_TRACE(e.what);
        const std::string message = encodeRequest(e.request);
        EXPECT_EQ(message, e.message);
        EXPECT_EQ(message.size(), kRequestLength);
        EXPECT_EQ(checkByte(message), e.lrc);
        // The check byte is appended raw as one char; in two rows it is 0x03, the same value as
        // ETX itself.
        const std::string bytes = frame(message);
        EXPECT_EQ(bytes, std::string("\x02") + e.message + "\x03" + static_cast<char>(e.lrc));

        // Decoding the encoded text must give back every field of the original request, not only
        // text of the right shape.
        const auto back = decodeRequest(message);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->tillNumber, e.request.tillNumber);
        EXPECT_EQ(back->amountCents, e.request.amountCents);
        EXPECT_EQ(back->paymentMode, e.request.paymentMode);
        EXPECT_EQ(back->type, e.request.type);
    }
}

// An answer is the till in two digits, the status character at offset 2, eight digits of cents,
// the payment mode and 978, so these two rows differ only at offset 2 and in their check bytes.
TEST(Frames, AnswersMatchTheWorkedExamples) {
    struct {
        char status;
        std::string message;
        std::uint8_t lrc;
    } const examples[] = {
        {kStatusAccepted, withSpaces("010000012501978"), 0x33},
        {kStatusNotCompleted, withSpaces("017000012501978"), 0x34},
    };
    for (const auto &e : examples) {
        SCOPED_TRACE(e.message);
        Answer answer;
        answer.tillNumber = 1;
        answer.status = e.status;
        answer.amountCents = 1250;
        answer.paymentMode = '1';
        EXPECT_EQ(encodeAnswer(answer), e.message);
        EXPECT_EQ(checkByte(e.message), e.lrc);
        const auto back = decodeAnswer(e.message);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->tillNumber, 1);
        EXPECT_EQ(back->status, e.status);
        EXPECT_EQ(back->amountCents, 1250);
        EXPECT_EQ(back->paymentMode, '1');
        EXPECT_EQ(back->currency, "978");
    }
}

// The long answer carries the card field from offset 12, between the payment mode and the
// currency; decoding still finds the mode and 978 after it, and privateData holds the 10 trailing
// spaces, not card text.
TEST(Frames, LongAnswerDropsTheCardField) {
    Answer answer;
    answer.paymentMode = 'A';
    const std::string card = "4970123412341234";
    const std::string message = encodeAnswer(answer, card);
    ASSERT_EQ(message.size(), kLongAnswerLength);
    EXPECT_EQ(message.substr(12, card.size()), card);
    const auto back = decodeAnswer(message);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->paymentMode, 'A');
    EXPECT_EQ(back->currency, "978");
    EXPECT_EQ(back->privateData, std::string(10, ' '));
}

// Each line breaks one rule: one character short, one extra, a letter or a blank among the digits,
// a request cut to 25 characters, or a disallowed character in a request's type or '0' position.
TEST(Frames, MalformedMessagesAreRefused) {
    const std::string good = withSpaces("010000012501978");
    EXPECT_FALSE(decodeAnswer(good.substr(1)));
    EXPECT_FALSE(decodeAnswer(good + " "));
    EXPECT_FALSE(decodeAnswer(withSpaces("0x0000012501978")));
    EXPECT_FALSE(decodeAnswer(withSpaces("01000 012501978")));
    EXPECT_FALSE(decodeRequest(withSpaces("0100001250010978").substr(0, 25)));
    EXPECT_FALSE(decodeRequest(withSpaces("0100001250013978"))); // no transaction type 3
    EXPECT_FALSE(decodeRequest(withSpaces("0100001250110978"))); // extended answer asked
}

// The leading ENQ and ACK are skipped until STX. Once ETX is seen, the very next byte is taken as
// the check byte even when it equals ETX or ENQ, so every byte but the last must give NeedMore.
TEST(Frames, ReaderTakesTheByteAfterEtxWhateverItIs) {
    // The debit example's check byte is 0x03, the cheque's 0x71; the 0.00 debit's is ENQ.
    for (const std::string &message :
         {withSpaces("0100001250010978"), withSpaces("0100000000010978"),
          withSpaces("07000099990C0978")}) {
        FrameReader reader(FrameReader::Kind::Request);
        const std::string bytes = std::string("\x05\x06") + frame(message); // noise first
        FrameReader::Status status = FrameReader::Status::NeedMore;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            status = reader.feed(static_cast<std::uint8_t>(bytes[i]));
            if (i + 1 < bytes.size()) {
                ASSERT_EQ(status, FrameReader::Status::NeedMore) << "byte " << i;
            }
        }
        EXPECT_EQ(status, FrameReader::Status::Good);
        EXPECT_EQ(reader.message(), message);
    }
}

// One grammar for both ends: the same faults whichever kind of frame is read.
TEST(Frames, ReaderRefusesBadFramesAndSaysWhy) {
    // The same two messages serve both reader kinds: a 25-character answer and a 26-character
    // request.
    const std::string answer = withSpaces("010000012501978");
    const std::string request = withSpaces("0100001250010978");
    struct Result {
        FrameReader::Status status;
        FrameFault fault;
    };
    // Feeds bytes until the reader gives anything other than NeedMore, and returns that status
    // with the fault; later bytes are never fed, and input that runs out still reports NeedMore.
    auto run = [](FrameReader::Kind kind, const std::string &bytes) {
        FrameReader reader(kind);
        for (char c : bytes) {
            const auto s = reader.feed(static_cast<std::uint8_t>(c));
            if (s != FrameReader::Status::NeedMore)
                return Result{s, reader.fault()};
        }
        return Result{FrameReader::Status::NeedMore, reader.fault()};
    };
    // Flips the lowest bit of the final byte, which is the check byte, so the check is the only
    // thing wrong.
    auto withBadCheck = [](std::string f) {
        f.back() = static_cast<char>(f.back() ^ 0x01);
        return f;
    };
    // frame computes the check byte over the altered text, so the 0x7F at offset 5 is the only
    // fault left to find.
    auto nonPrintable = [](std::string m) {
        m[5] = '\x7F';
        return frame(m);
    };
    using K = FrameReader::Kind;
    using S = FrameReader::Status;
    // The length rows: the short answer is 25 characters and the long one 80, since 25 plus the 55
    // dropped card bytes gives 80, and 55 characters matches neither. Running past the longest
    // allowed size without ETX gives NoEtx instead: 81 characters for an answer, 27 for a request.
    const struct {
        const char *name;
        K kind;
        std::string bytes;
        S status;
        FrameFault fault;
    } cases[] = {
        {"good answer", K::Answer, frame(answer), S::Good, FrameFault::None},
        {"good request", K::Request, frame(request), S::Good, FrameFault::None},
        {"bad check byte", K::Answer, withBadCheck(frame(answer)), S::Bad, FrameFault::CheckByte},
        {"bad check byte, request", K::Request, withBadCheck(frame(request)), S::Bad,
         FrameFault::CheckByte},
        {"character outside 0x20-0x7E", K::Answer, nonPrintable(answer), S::Bad,
         FrameFault::Characters},
        {"character outside, request", K::Request, nonPrintable(request), S::Bad,
         FrameFault::Characters},
        {"answer one short", K::Answer, frame(answer.substr(1)), S::Bad, FrameFault::Length},
        {"request read as an answer", K::Answer, frame(request), S::Bad, FrameFault::Length},
        {"answer read as a request", K::Request, frame(answer), S::Bad, FrameFault::Length},
        {"between the two answer forms", K::Answer, frame(answer + std::string(30, ' ')), S::Bad,
         FrameFault::Length},
        {"no ETX after the longest answer", K::Answer, "\x02" + std::string(81, '0'), S::Bad,
         FrameFault::NoEtx},
        {"no ETX after the request's length", K::Request, "\x02" + std::string(27, '0'), S::Bad,
         FrameFault::NoEtx},
        {"unfinished", K::Answer, frame(answer).substr(0, 10), S::NeedMore, FrameFault::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.kind, c.bytes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.fault, c.fault);
    }
}

// The long answer: taken in its short form, its card field never kept, and
// what was kept is wiped on reset.
TEST(Frames, LongAnswerIsReadWithoutItsCardField) {
    // Fed in full, the reader keeps the long answer in its short form, equal to what encodeAnswer
    // gives with no card.
    Answer a;
    a.amountCents = 1250;
    a.paymentMode = 'M';
    const std::string card = "4970100000000154 1228 CARTE BLEUE VISA 00000000000000";
    const std::string bytes = frame(encodeAnswer(a, card));
    FrameReader reader(FrameReader::Kind::Answer);
    FrameReader::Status status = FrameReader::Status::NeedMore;
    for (char c : bytes)
        status = reader.feed(static_cast<std::uint8_t>(c));
    ASSERT_EQ(status, FrameReader::Status::Good);
    EXPECT_EQ(reader.message(), encodeAnswer(a));
    // Views the reader object's own bytes, so the card pieces are searched for in the object's
    // storage itself.
    const std::string_view kept(reinterpret_cast<const char *>(&reader), sizeof reader);
    for (const std::string piece : {"4970", "0154", "1228", "VISA"})
        EXPECT_EQ(kept.find(piece), std::string_view::npos) << piece;
    // The trace shows the kept fields, then the count of dropped card bytes in place of the bytes
    // themselves, then the currency, the spaces, ETX and the check byte.
    EXPECT_EQ(reader.traceText(), "<STX>01000001250M<55 bytes dropped>978          <ETX>" +
                                      describeBytes(bytes.substr(bytes.size() - 1), true));

    // Cut anywhere, a long answer shows only its size.
    FrameReader cut(FrameReader::Kind::Answer);
    // Forty bytes are STX and 39 message characters; cut there, the trace shows only the character
    // count and appends the given reason in brackets.
    for (char c : bytes.substr(0, 40))
        cut.feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(cut.traceText("nothing for 1000 ms"), "<STX><39 characters> (nothing for 1000 ms)");
    // After reset, the reader reports no frame started and an empty message.
    cut.reset();
    EXPECT_FALSE(cut.started());
    EXPECT_EQ(cut.message(), "");
}

// Counts are kept per kind of byte, and the description stays under 200 characters even after a
// million bytes.
TEST(Frames, IgnoredBytesAreCountedByKindInAShortText) {
    ByteTally tally;
    EXPECT_TRUE(tally.empty());
    // 1 000 000 bytes are 3906 full cycles of 256 plus 64 bytes (0 to 63). That gives 3906 × 95 +
    // 32 = 371 102 printable bytes, which is why "371" must appear.
    for (int i = 0; i < 1'000'000; ++i)
        tally.add(static_cast<std::uint8_t>(i % 256));
    EXPECT_EQ(tally.total(), 1'000'000u);
    const std::string text = tally.describe();
    EXPECT_LE(text.size(), 200u) << text;
    EXPECT_NE(text.find("<ENQ>"), std::string::npos) << text;
    EXPECT_NE(text.find("printable"), std::string::npos) << text;
    // 95 printable of each 256: 371 093 or so of the million.
    EXPECT_NE(text.find("371"), std::string::npos) << text;
    tally.clear();
    EXPECT_TRUE(tally.empty());
    EXPECT_EQ(tally.describe(), "");
}

// Half cents round away from zero on the exact decimal value the double holds, as the digit
// expansions in the comments show: 0.125 gives 13, while 1.005 gives 100. The amount field holds
// at most 99999999, so 999999.994 gives 99999999, but 999999.996 would round to 100000000 and
// gives nullopt, as negative, NaN and infinite amounts also do.
TEST(Frames, AmountsRoundAsTheWindowShowsThem) {
    const struct {
        double amount;
        std::optional<std::int64_t> cents;
    } cases[] = {
        {0.0, 0},
        {12.5, 1250},
        {0.005, 1},         // half away from zero on the decimal form
        {1.005, 100},       // its 18 digits are 1.00499999999999989
        {2.675, 267},       // 2.67499999999999982
        {0.125, 13},        // exact half
        {1234.565, 123457}, // 1234.56500000000005
        {0.0049, 0},
        {1e-300, 0},
        {999999.99, 99999999},
        {999999.994, 99999999},
        {999999.996, std::nullopt},
        {1e6, std::nullopt},
        {-0.01, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {1e300, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(amountToCents(c.amount), c.cents);
    }
}

// Tries all 256 char values; exactly these 17 must be accepted, in ascending order.
TEST(Frames, CardTypesAreTheNamedOnes) {
    std::string accepted;
    for (int c = 0; c < 256; ++c)
        if (isCardType(static_cast<char>(c)))
            accepted += static_cast<char>(c);
    EXPECT_EQ(accepted, "0123456789ACFMOPX");
}

// Control codes are named in angle brackets. The byte after ETX is printed in square brackets as
// the check byte, even when it is a control code. Any other non-printable byte is shown as its hex
// value.
TEST(Frames, TraceNamesControlCodesAndTheCheckByte) {
    EXPECT_EQ(describeBytes("\x05"), "<ENQ>");
    EXPECT_EQ(describeBytes(frame("01")), "<STX>01<ETX>[0x02]");
    EXPECT_EQ(describeBytes("\x03\x05"), "<ETX>[0x05]");
    EXPECT_EQ(describeBytes("\xE9"), "<0xE9>");
}
