// Messages and frames of the terminal link: pure functions over bytes, shared
// by the library (cash-register side) and the simulator (terminal side).
#pragma once

#include <array>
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
    int tillNumber = 1;           // 1..99
    std::int64_t amountCents = 0; // 0..kMaxAmountCents
    char paymentMode = '1';       // a card type, or kChequePaymentMode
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

// The card types a request may ask for and an answer may name, in the order
// the tool and concert list their names (which are checked against it).
inline constexpr std::array<char, 17> kCardTypes = {'0', '1', '2', '3', '4', '5', '6', '7', '8',
                                                    '9', 'A', 'C', 'F', 'M', 'O', 'P', 'X'};
// True for one of kCardTypes, matched exactly (case matters).
constexpr bool isCardType(char c) {
    for (const char cardType : kCardTypes)
        if (cardType == c)
            return true;
    return false;
}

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
// dropped. Empty when the length is wrong or a number field (till, amount,
// currency) is not all digits.
std::optional<Answer> decodeAnswer(std::string_view message);

// XOR of every message character and of ETX.
std::uint8_t checkByte(std::string_view message);
// STX, message, ETX, check byte.
std::string frame(std::string_view message);

// What is wrong with a frame that was read to its end (or cut off).
enum class FrameFault {
    None,
    CheckByte,  // the check byte does not match
    Characters, // a message character outside 0x20-0x7E
    Length,     // ETX came, but not after a message of a length this kind of frame has
    NoEtx,      // longer than the longest message without ETX
};
// "bad check byte", "character outside 0x20-0x7E", "wrong length", "no ETX"; "" for None.
const char *faultText(FrameFault fault);

// Reads one frame byte by byte: the one grammar of the link, for both ends.
// Bytes before STX are skipped; after ETX the next byte, whatever its value, is
// the check byte. A frame is good when its check byte matches, its characters
// are printable and its message has a length of its kind: 26 for a request, 25
// or 80 for an answer. The long answer's card field is never kept: the check
// byte is computed on the fly, and the answer is kept in its short form, its
// first 12 and last 13 characters. Characters 12..24 are kept only until the
// 26th shows the answer is the long form; the buffer is wiped on every reset.
class FrameReader {
public:
    enum class Kind { Request, Answer };
    enum class Status {
        NeedMore, // feed more bytes
        Good,     // a frame of this kind, right check byte, printable characters
        Bad,      // see fault()
    };

    explicit FrameReader(Kind kind) : kind_(kind) {}
    ~FrameReader() { reset(); }
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;

    Status feed(std::uint8_t byte);
    // True once STX has been seen and the frame has not ended yet.
    bool started() const { return state_ != State::WaitStx; }
    // The message characters received of the frame under way or last ended.
    std::size_t length() const { return length_; }
    // Why the last frame was bad; None after a good one.
    FrameFault fault() const { return fault_; }
    // The message of the last good frame: the request, or the answer in its
    // 25-character short form.
    std::string_view message() const;
    // The frame for a trace: a good one in full, except the long answer's card
    // field; of a bad or unfinished one only its size, since it may be a long
    // answer cut anywhere. Then the check byte and, for a bad one, its fault
    // (or whyUnfinished when given, for a frame cut short).
    std::string traceText(std::string_view whyUnfinished = {}) const;
    // Forgets the frame and wipes what was kept of it.
    void reset();

private:
    enum class State { WaitStx, Body, Check };
    std::size_t shortLength() const;
    std::size_t longestLength() const;

    Kind kind_;
    State state_ = State::WaitStx;
    std::array<char, kRequestLength> kept_{};
    std::size_t length_ = 0;
    std::uint8_t lrc_ = 0;
    std::uint8_t check_ = 0;
    bool printable_ = true;
    bool complete_ = false; // ETX and the check byte came
    FrameFault fault_ = FrameFault::None;
};

// Bytes outside frames, counted by kind and never stored: a line that floods
// costs a few counters, and its trace is one short line.
class ByteTally {
public:
    void add(std::uint8_t byte);
    void add(const std::uint8_t *bytes, std::size_t count);
    std::uint64_t total() const { return total_; }
    bool empty() const { return total_ == 0; }
    // "3 <ENQ>, 120 printable, 2 other control" and the like: at most eight
    // kinds, so a few dozen characters whatever the count.
    std::string describe() const;
    void clear();

private:
    // Printable, STX, ETX, EOT, ENQ, ACK, NAK, another control, above 0x7E.
    static constexpr std::size_t kKinds = 9;
    std::array<std::uint64_t, kKinds> counts_{};
    std::uint64_t total_ = 0;
};

// "ESC" for 0x1B: the name of a control code below 0x20, "DEL" for 0x7F;
// empty for any other byte.
std::string_view controlCodeName(std::uint8_t byte);

// Renders bytes for a trace: control codes by name (<ENQ>, <STX>...), the
// byte after ETX as a check byte in hex ([0x33]), other non-printables in hex.
std::string describeBytes(std::string_view bytes, bool afterEtx = false);

} // namespace vantelo
