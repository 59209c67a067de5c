// Messages and frames of the terminal link: pure functions over bytes, shared
// by the library (cash-register side) and the simulator (terminal side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantelo {

namespace ctl {
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ENQ = 0x05;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
} // namespace ctl

inline constexpr std::size_t kRequestLength = 26;
inline constexpr std::size_t kAnswerLength = 25;
inline constexpr std::size_t kLongAnswerLength = 80;
inline constexpr std::size_t kLongAnswerExtraLength = kLongAnswerLength - kAnswerLength;
inline constexpr std::int64_t kMaxAmountCents = 99'999'999;
inline constexpr std::string_view kEuroCurrency = "978";
inline constexpr std::string_view kNoPrivateData = "          ";

enum class TransactionType : char {
    Debit = '0',
    Credit = '1',
    Cancellation = '2',
    Duplicate = '4',
};

inline constexpr char kChequePaymentMode = 'C';
inline constexpr char kStatusAccepted = '0';
inline constexpr char kStatusNotCompleted = '7';

struct Request {
    int tillNumber = 1;             // 1..99
    std::int64_t amountCents = 0;   // 0..kMaxAmountCents
    char paymentMode = '1';         // a card type, or kChequePaymentMode
    TransactionType type = TransactionType::Debit;
};

struct Answer {
    int tillNumber = 1;
    char status = kStatusAccepted;
    std::int64_t amountCents = 0;
    char paymentMode = '1';
    std::string currency{kEuroCurrency};
    std::string privateData{kNoPrivateData};
};

// True for the card types the tool names: '0'-'9', 'A', 'C', 'F', 'M', 'O', 'P', 'X'.
bool isCardType(char c);

// Rounds an amount in euros to cents on its decimal form of 18 significant
// digits, halves away from zero. Empty for a negative, non-finite or too large
// amount (above kMaxAmountCents).
std::optional<std::int64_t> amountToCents(double amount);

// The 26-character request message. Fields must be in range.
std::string encodeRequest(const Request &request);
// Reads a request message; empty when it is not a well-formed request.
std::optional<Request> decodeRequest(std::string_view message);

// The 25-character answer message, or the 80-character long form when
// cardField (55 characters, padded or cut) is given.
std::string encodeAnswer(const Answer &answer, std::optional<std::string_view> cardField = {});
// Reads a 25- or 80-character answer message; the long form's card field is
// dropped. Empty when the length or a numeric field is wrong.
std::optional<Answer> decodeAnswer(std::string_view message);

// XOR of every message character and of ETX.
std::uint8_t checkByte(std::string_view message);
// STX, message, ETX, check byte.
std::string frame(std::string_view message);

// Reads one frame byte by byte. Bytes before STX are skipped; after ETX the
// next byte, whatever its value, is the check byte.
class FrameReader {
public:
    enum class Status {
        NeedMore, // feed more bytes
        Good,     // a frame with a right check byte and printable characters
        Bad,      // wrong check byte, a non-printable character, or no ETX in time
    };

    explicit FrameReader(std::size_t maxMessageLength = kLongAnswerLength)
        : maxMessageLength_(maxMessageLength) {}

    Status feed(std::uint8_t byte);
    // True once STX has been seen (a frame is under way).
    bool started() const { return state_ != State::WaitStx; }
    // The message characters of the last frame (valid after Good).
    const std::string &message() const { return message_; }
    void reset();

private:
    enum class State { WaitStx, Body, Check };
    std::size_t maxMessageLength_;
    State state_ = State::WaitStx;
    std::string message_;
    bool printable_ = true;
};

// Renders bytes for a trace: control codes by name (<ENQ>, <STX>...), the
// byte after ETX as a check byte in hex ([0x33]), other non-printables in hex.
std::string describeBytes(std::string_view bytes, bool afterEtx = false);

} // namespace vantelo
