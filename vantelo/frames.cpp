/*
 * Encodes and decodes the link's request and answer messages as fixed-width fields, wraps them in
 * STX/ETX frames with an XOR check byte, and reads incoming frames one byte at a time. FrameReader
 * is the stateful part: feed moves from WaitStx to Body to Check, folding each byte into a running
 * check value while keeping at most 26 characters, so a long answer's 55-character card field
 * passes through unstored. message and traceText read what the last frame left, and reset wipes
 * the buffer at each new STX. ByteTally, controlCodeName and describeBytes render stray or framed
 * bytes for the trace.
 */
#include "frames.h"
#include "amount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantelo {

namespace {

bool isPrintable(std::uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Appends value as a zero-padded decimal of exactly width digits.
void appendDigits(std::string &out, std::int64_t value, int width) {
    char buffer[24];
    // A value with more digits than width is written in full and lengthens the message, so callers
    // must keep fields in range; the 24-byte buffer holds any 64-bit value and its NUL.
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
        // No overflow check: callers pass at most 8 digits, so the largest result is 99,999,999.
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isTransactionType(char c) {
    return c == '0' || c == '1' || c == '2' || c == '4';
}

} // namespace

// Forwards to the two-argument amountToCents with the protocol's ceiling of 99,999,999 cents.
std::optional<std::int64_t> amountToCents(double amount) {
    return vantelo::amountToCents(amount, kMaxAmountCents);
}

// Layout of 2+8+1+1+1+3+10 = 26 characters: till 5, 12.34 euros, mode '1', debit gives "05",
// "00001234", "0", "1", "0", "978" and ten spaces.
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

// Offsets mirror encodeRequest; the payment mode, currency and private data are taken unchecked.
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

// Till, status, amount and mode fill the first 12 characters; the card field, when given, is cut
// or space-padded to 55, then currency and private data follow, for 25 or 80 in all.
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
    // Currency and private data are padded or cut to 3 and 10 so the length stays exactly 25 or
    // 80.
    std::string currency = answer.currency;
    currency.resize(3, ' ');
    std::string privateData = answer.privateData;
    privateData.resize(10, ' ');
    message += currency;
    message += privateData;
    return message;
}

std::optional<Answer> decodeAnswer(std::string_view message) {
    // Where the currency starts: 12 in the short form, 67 in the long one.
    std::size_t tailStart;
    if (message.size() == kAnswerLength)
        tailStart = 12;
    else if (message.size() == kLongAnswerLength)
        tailStart = 12 + kLongAnswerExtraLength; // the card field is skipped, never copied
    else
        return std::nullopt;
    const auto till = readDigits(message.substr(0, 2));
    const auto cents = readDigits(message.substr(3, 8));
    // Only the currency of the tail must be digits; the private data is copied as it is.
    if (!till || !cents || !readDigits(message.substr(tailStart, 3)))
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

// For "AB": 0x41 ^ 0x42 = 0x03, then ^ ETX (0x03) gives 0x00.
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

const char *faultText(FrameFault fault) {
    switch (fault) {
    case FrameFault::None:
        return "";
    case FrameFault::CheckByte:
        return "bad check byte";
    case FrameFault::Characters:
        return "character outside 0x20-0x7E";
    case FrameFault::Length:
        return "wrong length";
    case FrameFault::NoEtx:
        return "no ETX";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

namespace {
// Where the long answer's card field sits in its message.
constexpr std::size_t kCardFieldStart = 12;
// 12 + 55 = 67: the first message position after the card field.
constexpr std::size_t kCardFieldEnd = kCardFieldStart + kLongAnswerExtraLength;
} // namespace

std::size_t FrameReader::shortLength() const {
    return kind_ == Kind::Request ? kRequestLength : kAnswerLength;
}

std::size_t FrameReader::longestLength() const {
    return kind_ == Kind::Request ? kRequestLength : kLongAnswerLength;
}

FrameReader::Status FrameReader::feed(std::uint8_t byte) {
    switch (state_) {
    case State::WaitStx:
        // STX restarts a frame only here; inside a body it is an ordinary byte that fails the
        // printable test.
        if (byte == ctl::STX) {
            reset();
            state_ = State::Body;
        }
        return Status::NeedMore;
    case State::Body:
        // ETX ends the body at any length; the length is judged once the check byte has come.
        if (byte == ctl::ETX) {
            lrc_ ^= byte;
            state_ = State::Check;
            return Status::NeedMore;
        }
        // 26 characters for a request, 80 for an answer: one more non-ETX byte ends the frame as
        // bad without a reset, so length_ keeps its count for the trace.
        if (length_ >= longestLength()) {
            state_ = State::WaitStx;
            fault_ = FrameFault::NoEtx;
            return Status::Bad;
        }
        lrc_ ^= byte;
        if (!isPrintable(byte))
            printable_ = false;
        // Request characters and the answer's first 25 are kept; the 26th character of an answer
        // proves the long form, so positions 12 on, then card digits, are wiped.
        if (length_ < shortLength()) {
            kept_[length_] = static_cast<char>(byte);
        } else if (length_ == shortLength()) {
            // The long answer: what was kept from position 12 on is card digits.
            std::fill(kept_.begin() + kCardFieldStart, kept_.end(), '\0');
        }
        // Positions 67..79 land at 12..24 (67 - 55 = 12), rebuilding the short answer; a request
        // never gets this far.
        if (length_ >= kCardFieldEnd) // only the long answer gets this far
            kept_[length_ - kLongAnswerExtraLength] = static_cast<char>(byte);
        ++length_;
        return Status::NeedMore;
    case State::Check: {
        state_ = State::WaitStx;
        check_ = byte;
        complete_ = true;
        const bool goodLength = length_ == shortLength() || length_ == longestLength();
        // Only the first fault found is reported, in the order check byte, characters, length.
        if (byte != lrc_)
            fault_ = FrameFault::CheckByte;
        else if (!printable_)
            fault_ = FrameFault::Characters;
        else if (!goodLength)
            fault_ = FrameFault::Length;
        return fault_ == FrameFault::None ? Status::Good : Status::Bad;
    }
    }
    return Status::NeedMore;
}

std::string_view FrameReader::message() const {
    // For a long answer this is the rebuilt 25-character short form, never the card field.
    return {kept_.data(), std::min(length_, shortLength())};
}

std::string FrameReader::traceText(std::string_view whyUnfinished) const {
    std::string text = "<STX>";
    if (complete_ && fault_ == FrameFault::None) {
        // A good long answer is shown split at position 12, where its card field was dropped.
        if (length_ == kLongAnswerLength && kind_ == Kind::Answer) {
            text += describeBytes(message().substr(0, kCardFieldStart));
            text += "<" + std::to_string(kLongAnswerExtraLength) + " bytes dropped>";
            text += describeBytes(message().substr(kCardFieldStart));
        } else {
            text += describeBytes(message());
        }
    } else {
        // A bad or unfinished frame shows only its size, since its kept characters may be card
        // digits.
        text += "<" + std::to_string(length_) + " characters>";
    }
    if (complete_) {
        char check[8];
        std::snprintf(check, sizeof check, "[0x%02X]", check_);
        text += "<ETX>";
        text += check;
    }
    if (fault_ != FrameFault::None) {
        text += " (";
        text += faultText(fault_);
        text += ")";
    } else if (!whyUnfinished.empty()) {
        text += " (";
        text += whyUnfinished;
        text += ")";
    }
    return text;
}

void FrameReader::reset() {
    // Through a volatile pointer, so that the wipe is not optimised away.
    volatile char *keep = kept_.data();
    for (std::size_t i = 0; i < kept_.size(); ++i)
        keep[i] = '\0';
    state_ = State::WaitStx;
    length_ = 0;
    lrc_ = 0;
    check_ = 0;
    printable_ = true;
    complete_ = false;
    fault_ = FrameFault::None;
}

void ByteTally::add(std::uint8_t byte) {
    std::size_t kind;
    switch (byte) {
    case ctl::STX:
        kind = 1;
        break;
    case ctl::ETX:
        kind = 2;
        break;
    case ctl::EOT:
        kind = 3;
        break;
    case ctl::ENQ:
        kind = 4;
        break;
    case ctl::ACK:
        kind = 5;
        break;
    case ctl::NAK:
        kind = 6;
        break;
    default:
        // 0x7F and every byte above it count as "above 0x7E"; the indexes match the names in
        // describe.
        kind = isPrintable(byte) ? 0 : byte < 0x20 ? 7 : 8;
        break;
    }
    ++counts_[kind];
    ++total_;
}

void ByteTally::add(const std::uint8_t *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        add(bytes[i]);
}

std::string ByteTally::describe() const {
    // Order must match the kind indexes chosen in add.
    static constexpr const char *names[kKinds] = {"printable", "<STX>",         "<ETX>",
                                                  "<EOT>",     "<ENQ>",         "<ACK>",
                                                  "<NAK>",     "other control", "above 0x7E"};
    std::string text;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        if (counts_[kind] == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::to_string(counts_[kind]) + " " + names[kind];
    }
    return text;
}

void ByteTally::clear() {
    counts_.fill(0);
    total_ = 0;
}

std::string_view controlCodeName(std::uint8_t byte) {
    static constexpr std::string_view names[0x20] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    // The table is indexed directly by the byte value, 0x00 to 0x1F.
    if (byte < 0x20)
        return names[byte];
    return byte == 0x7F ? "DEL" : "";
}

std::string describeBytes(std::string_view bytes, bool afterEtx) {
    std::string out;
    char hex[8];
    for (char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        // The flag carries from an ETX to the next byte; passing true renders the first byte as a
        // check byte.
        if (afterEtx) {
            std::snprintf(hex, sizeof hex, "[0x%02X]", c);
            out += hex;
            afterEtx = false;
        } else if (c < 0x20) {
            out += '<';
            out += controlCodeName(c);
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
