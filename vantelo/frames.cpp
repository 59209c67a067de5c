#include "frames.h"
#include "amount.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantelo {

namespace {

bool isPrintable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// Appends value as a zero-padded decimal of exactly width digits.
void appendDigits(std::string &out, std::int64_t value, int width) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    out += buffer;
}

// Reads exactly the digits of text; empty if any character is not a digit.
std::optional<std::int64_t> readDigits(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isTransactionType(char c) {
    return c == '0' || c == '1' || c == '2' || c == '4';
}

} // namespace

bool isCardType(char c) {
    if (c >= '0' && c <= '9')
        return true;
    switch (c) {
    case 'A': case 'C': case 'F': case 'M': case 'O': case 'P': case 'X':
        return true;
    default:
        return false;
    }
}

std::optional<std::int64_t> amountToCents(double amount) {
    return vantelo::amountToCents(amount, kMaxAmountCents);
}

std::string encodeRequest(const Request &request) {
    std::string message;
    message.reserve(kRequestLength);
    appendDigits(message, request.tillNumber, 2);
    appendDigits(message, request.amountCents, 8);
    message += '0'; // short answer: no card number ever crosses the link
    message += request.paymentMode;
    message += static_cast<char>(request.type);
    message += kEuroCurrency;
    message += kNoPrivateData;
    return message;
}

std::optional<Request> decodeRequest(std::string_view message) {
    if (message.size() != kRequestLength)
        return std::nullopt;
    const auto till = readDigits(message.substr(0, 2));
    const auto cents = readDigits(message.substr(2, 8));
    if (!till || !cents || message[10] != '0' || !isTransactionType(message[12]))
        return std::nullopt;
    Request request;
    request.tillNumber = static_cast<int>(*till);
    request.amountCents = *cents;
    request.paymentMode = message[11];
    request.type = static_cast<TransactionType>(message[12]);
    return request;
}

std::string encodeAnswer(const Answer &answer, std::optional<std::string_view> cardField) {
    std::string message;
    message.reserve(kLongAnswerLength);
    appendDigits(message, answer.tillNumber, 2);
    message += answer.status;
    appendDigits(message, answer.amountCents, 8);
    message += answer.paymentMode;
    if (cardField) {
        std::string field(cardField->substr(0, kLongAnswerExtraLength));
        field.resize(kLongAnswerExtraLength, ' ');
        message += field;
    }
    std::string currency = answer.currency;
    currency.resize(3, ' ');
    std::string privateData = answer.privateData;
    privateData.resize(10, ' ');
    message += currency;
    message += privateData;
    return message;
}

std::optional<Answer> decodeAnswer(std::string_view message) {
    std::size_t tailStart;
    if (message.size() == kAnswerLength)
        tailStart = 12;
    else if (message.size() == kLongAnswerLength)
        tailStart = 12 + kLongAnswerExtraLength; // the card field is skipped, never copied
    else
        return std::nullopt;
    const auto till = readDigits(message.substr(0, 2));
    const auto cents = readDigits(message.substr(3, 8));
    if (!till || !cents)
        return std::nullopt;
    Answer answer;
    answer.tillNumber = static_cast<int>(*till);
    answer.status = message[2];
    answer.amountCents = *cents;
    answer.paymentMode = message[11];
    answer.currency = std::string(message.substr(tailStart, 3));
    answer.privateData = std::string(message.substr(tailStart + 3, 10));
    return answer;
}

std::uint8_t checkByte(std::string_view message) {
    std::uint8_t lrc = 0;
    for (char c : message)
        lrc ^= static_cast<std::uint8_t>(c);
    return lrc ^ ctl::ETX;
}

std::string frame(std::string_view message) {
    std::string bytes;
    bytes.reserve(message.size() + 3);
    bytes += static_cast<char>(ctl::STX);
    bytes += message;
    bytes += static_cast<char>(ctl::ETX);
    bytes += static_cast<char>(checkByte(message));
    return bytes;
}

FrameReader::Status FrameReader::feed(std::uint8_t byte) {
    switch (state_) {
    case State::WaitStx:
        if (byte == ctl::STX) {
            message_.clear();
            printable_ = true;
            state_ = State::Body;
        }
        return Status::NeedMore;
    case State::Body:
        if (byte == ctl::ETX) {
            state_ = State::Check;
            return Status::NeedMore;
        }
        if (message_.size() >= maxMessageLength_) {
            state_ = State::WaitStx;
            return Status::Bad; // no ETX where it must have come
        }
        if (!isPrintable(byte))
            printable_ = false;
        message_ += static_cast<char>(byte);
        return Status::NeedMore;
    case State::Check:
        state_ = State::WaitStx;
        return (printable_ && byte == checkByte(message_)) ? Status::Good : Status::Bad;
    }
    return Status::NeedMore;
}

void FrameReader::reset() {
    state_ = State::WaitStx;
    message_.clear();
    printable_ = true;
}

std::string describeBytes(std::string_view bytes, bool afterEtx) {
    static constexpr const char *names[0x20] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
        "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
        "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    std::string out;
    char hex[8];
    for (char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (afterEtx) {
            std::snprintf(hex, sizeof hex, "[0x%02X]", c);
            out += hex;
            afterEtx = false;
        } else if (c < 0x20) {
            out += '<';
            out += names[c];
            out += '>';
            afterEtx = (c == ctl::ETX);
        } else if (isPrintable(c)) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "<0x%02X>", c);
            out += hex;
        }
    }
    return out;
}

} // namespace vantelo
