#include "frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vantelo;

namespace {

std::string withSpaces(std::string head) { return head + std::string(10, ' '); }

struct WorkedExample {
    const char *what;
    Request request;
    std::string message;
    std::uint8_t lrc;
};

} // namespace

TEST(Frames, RequestsMatchTheWorkedExamples) {
    const WorkedExample examples[] = {
        {"debit till 1 12.50", {1, 1250, '1', TransactionType::Debit},
         withSpaces("0100001250010978"), 0x03},
        {"cheque till 7 99.99", {7, 9999, kChequePaymentMode, TransactionType::Debit},
         withSpaces("07000099990C0978"), 0x71},
        {"duplicate till 12 0.00", {12, 0, '1', TransactionType::Duplicate},
         withSpaces("1200000000014978"), 0x03},
        {"debit till 1 0.00", {1, 0, '1', TransactionType::Debit},
         withSpaces("0100000000010978"), 0x05},
    };
    for (const auto &e : examples) {
        SCOPED_TRACE(e.what);
        const std::string message = encodeRequest(e.request);
        EXPECT_EQ(message, e.message);
        EXPECT_EQ(message.size(), kRequestLength);
        EXPECT_EQ(checkByte(message), e.lrc);
        const std::string bytes = frame(message);
        EXPECT_EQ(bytes, std::string("\x02") + e.message + "\x03" + static_cast<char>(e.lrc));

        const auto back = decodeRequest(message);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->tillNumber, e.request.tillNumber);
        EXPECT_EQ(back->amountCents, e.request.amountCents);
        EXPECT_EQ(back->paymentMode, e.request.paymentMode);
        EXPECT_EQ(back->type, e.request.type);
    }
}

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

TEST(Frames, ReaderTakesTheByteAfterEtxWhateverItIs) {
    // The debit example's check byte is 0x03, the cheque's 0x71; the 0.00 debit's is ENQ.
    for (const std::string &message : {withSpaces("0100001250010978"),
                                      withSpaces("0100000000010978"),
                                      withSpaces("07000099990C0978")}) {
        FrameReader reader;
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

TEST(Frames, ReaderRefusesBadFrames) {
    const std::string message = withSpaces("010000012501978");
    auto run = [](const std::string &bytes) {
        FrameReader reader;
        for (char c : bytes) {
            const auto s = reader.feed(static_cast<std::uint8_t>(c));
            if (s != FrameReader::Status::NeedMore)
                return s;
        }
        return FrameReader::Status::NeedMore;
    };
    std::string badCheck = frame(message);
    badCheck.back() ^= 0x01;
    EXPECT_EQ(run(badCheck), FrameReader::Status::Bad);

    std::string nonPrintable = message;
    nonPrintable[5] = '\x7F';
    EXPECT_EQ(run(frame(nonPrintable)), FrameReader::Status::Bad);

    EXPECT_EQ(run("\x02" + std::string(200, '0')), FrameReader::Status::Bad); // no ETX
    EXPECT_EQ(run(frame(message).substr(0, 10)), FrameReader::Status::NeedMore);
}

TEST(Frames, AmountsRoundAsTheWindowShowsThem) {
    const struct {
        double amount;
        std::optional<std::int64_t> cents;
    } cases[] = {
        {0.0, 0},
        {12.5, 1250},
        {0.005, 1},          // half away from zero on the decimal form
        {1.005, 100},        // its 18 digits are 1.00499999999999989
        {2.675, 267},        // 2.67499999999999982
        {0.125, 13},         // exact half
        {1234.565, 123457},  // 1234.56500000000005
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

TEST(Frames, CardTypesAreTheNamedOnes) {
    std::string accepted;
    for (int c = 0; c < 256; ++c)
        if (isCardType(static_cast<char>(c)))
            accepted += static_cast<char>(c);
    EXPECT_EQ(accepted, "0123456789ACFMOPX");
}

TEST(Frames, TraceNamesControlCodesAndTheCheckByte) {
    EXPECT_EQ(describeBytes("\x05"), "<ENQ>");
    EXPECT_EQ(describeBytes(frame("01")), "<STX>01<ETX>[0x02]");
    EXPECT_EQ(describeBytes("\x03\x05"), "<ETX>[0x05]");
    EXPECT_EQ(describeBytes("\xE9"), "<0xE9>");
}
