// concert spy's watcher: what crosses between a cash register and a terminal,
// as events. A pure state machine fed with (time, side, bytes), no I/O: it
// reads frames with the library's own FrameReader, names control codes, and
// notes where either side breaks the link's rules. The long answer's card
// field never reaches an event (FrameReader never keeps it).
#pragma once

#include "byte_stream.h"
#include "frames.h"
#include "link_timing.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace concert_spy {

using vantelo::Duration;
using vantelo::TimePoint;

// Who sent the bytes.
enum class Side { CashRegister, Terminal };
std::string_view sideName(Side side); // "cash-register", "terminal"

// The rules the link keeps, one kind each.
enum class NoteKind {
    LateAck,       // an ACK later than T_ACK after the ENQ or frame it answers, or after
                   // the first send of one sent again unanswered
    FrameResent,   // the same frame sent again
    CharGap,       // a gap longer than T_CHAR inside a frame
    FrameTooLong,  // a frame that did not end within T_FRAME of its STX
    BadCheckByte,  // the check byte does not match
    BadFrame,      // a character outside 0x20-0x7E, a wrong length, no ETX, cut short
    EnqUnanswered, // three ENQs with no ACK
    OtherTill,     // an answer for another till than the request's
    OtherAmount,   // an answer for another amount or currency than the request's
    LateAnswer,    // an answer after T_ANSWER, or with no request waiting for it
    EotMissing,    // no EOT within T_ACK after the ACK of a frame
    Noise,         // stray bytes: outside a frame, or from the side not holding the line
    OutOfSequence, // a whole frame where the exchange had no place for one
};
inline constexpr std::size_t kNoteKinds = 13;
// "late-ack", "frame-resent", ...: the stable spelling, in the JSON and the summary.
std::string_view noteName(NoteKind kind);

struct Timings {
    Duration ack = vantelo::T_ACK;
    Duration charGap = vantelo::T_CHAR;
    Duration answer = vantelo::T_ANSWER; // of the cash register
    Duration frame{};                    // T_FRAME: T_ACK and twice the line time of 80 characters
    Duration byteTime{};                 // the line time of one character, allowed on top of T_ACK
};
// The timings of a line whose characters take lineTime.
Timings timingsFor(const vantelo::LineTimeOf &lineTime, Duration answerTimeout);

struct SpyEvent {
    enum class Kind {
        Control, // ENQ, ACK, NAK, EOT
        Frame,   // a frame, good or bad
        Noise,   // bytes outside frames that are no control code, counted
        Note,    // a rule broken
    };
    Kind kind = Kind::Control;
    TimePoint at{};
    Side from = Side::CashRegister;
    int request = 0; // the request (test case) it belongs to; 0 for none

    std::uint8_t control = 0; // Control: the byte

    // Frame: a request from the cash register, an answer from the terminal.
    bool good = false;
    vantelo::FrameFault fault = vantelo::FrameFault::None;
    std::string cutShort; // why a frame ended before its check byte, when it did
    std::size_t length = 0;
    bool complete = false; // ETX and the check byte came
    std::uint8_t checkByte = 0;
    bool longAnswer = false; // the card field was dropped
    std::optional<vantelo::Request> requestFields;
    std::optional<vantelo::Answer> answerFields;
    Duration took{}; // from STX to the check byte

    std::string text; // Noise: what the bytes were; Note: what happened
    NoteKind note = NoteKind::LateAck;
};

// A request seen: it opens with the cash register's ENQ and ends when the
// next one opens. It passes when no rule was broken during it.
struct SpyCase {
    int number = 0;
    std::string name; // "debit 12.50 EUR, till 1"; "no request delivered" until one is
    TimePoint start{}, end{};
    std::vector<std::string> failures;      // the notes' texts
    NoteKind firstNote = NoteKind::LateAck; // the first note's kind, when there are failures
    std::string answer;                     // "accepted, 12.50 EUR, card type 1"; empty: none
};

// "debit", "credit", "cancel", "duplicate", "cheque": concert's names.
std::string_view requestKindName(const vantelo::Request &request);
// "debit 12.50 EUR, till 1"
std::string requestSummary(const vantelo::Request &request);
// "accepted, 12.50 978, card type 1, till 1"
std::string answerSummary(const vantelo::Answer &answer);

class SpyWatch {
public:
    explicit SpyWatch(const Timings &timings);

    // Bytes from one side, as they came; times never go back. Runs tick(at) first.
    void feed(TimePoint at, Side from, const std::uint8_t *bytes, std::size_t size);
    // Notes whose time has come with nothing on the line: three ENQs unanswered,
    // an EOT missing, a frame that stopped in its middle.
    void tick(TimePoint now);
    // When tick has something to do; empty while the line is idle.
    std::optional<TimePoint> deadline() const;
    // Ends the run: the frames under way are reported cut short, the last case closed.
    void finish(TimePoint now);

    // The events since the last call, in order.
    std::vector<SpyEvent> takeEvents();
    const std::vector<SpyCase> &cases() const { return cases_; }
    int requestsSeen() const { return requestsSeen_; }
    // Answers seen with no request waiting, each a case of its own: with the
    // requests seen, as many as the cases.
    int answersWithoutRequest() const { return answersWithoutRequest_; }
    const std::array<int, kNoteKinds> &noteCounts() const { return noteCounts_; }

private:
    struct Direction {
        explicit Direction(vantelo::FrameReader::Kind kind) : reader(kind) {}
        vantelo::FrameReader reader;
        vantelo::ByteTally noise;
        TimePoint noiseAt{};
        TimePoint frameStart{}, lastByte{};
        bool frameTooLongNoted = false;
        // What this side waits to have acknowledged.
        enum class Pending { None, Enq, Frame } pending = Pending::None;
        TimePoint pendingSince{};
        TimePoint firstSentSince{}; // a frame sent again with no ACK: its first send
        bool holdsLine = false;     // its ENQ was acknowledged: its frames are frames
        int enqUnanswered = 0;
        std::optional<TimePoint> eotDue; // this side owes an EOT by then
        bool lastFrameGood = false;
        bool lastFrameAcked = false;
        bool lastFrameNaked = false;
        std::string lastFrame;  // the last good frame's message (an answer in its short form)
        bool frameOpen = false; // a frame of this exchange has been sent
        // A frame begun where the exchange has no place for one: reported as a
        // frame only when it comes whole and good, else its bytes are stray.
        bool tentative = false;
        bool tentativeEtx = false;
        std::string tentativeBytes; // wiped once judged
    };

    Direction &direction(Side side) {
        return side == Side::CashRegister ? cashRegister_ : terminal_;
    }
    void byte(TimePoint at, Side from, std::uint8_t b);
    void control(TimePoint at, Side from, std::uint8_t b);
    void frameEnded(TimePoint at, Side from, std::uint8_t last);
    void cutFrame(TimePoint at, Side from, std::string why);
    void owesEot(TimePoint at, Side from);
    void push(SpyEvent event);
    void flushNoise(Side from);
    // Ends a tentative frame as stray bytes.
    void dropTentative(Side from);
    bool mayStartFrame(const Direction &d) const;
    void note(TimePoint at, Side from, NoteKind kind, std::string text);
    // The same, for a given case (an earlier request a late answer belongs to).
    void noteOn(SpyCase *target, TimePoint at, Side from, NoteKind kind, std::string text);
    void openCase(TimePoint at, bool request = true);
    SpyCase *currentCase();

    Timings timings_;
    Direction cashRegister_{vantelo::FrameReader::Kind::Request};
    Direction terminal_{vantelo::FrameReader::Kind::Answer};
    std::vector<SpyEvent> events_;
    std::vector<SpyCase> cases_;
    int requestsSeen_ = 0;
    int answersWithoutRequest_ = 0;
    int noiseNotedIn_ = -1; // the case whose noise was noted (once each)
    // Requests that ended with no answer seen (case number, request), the
    // latest last: a late answer for one of them belongs to its case.
    std::vector<std::pair<int, vantelo::Request>> unanswered_;
    std::array<int, kNoteKinds> noteCounts_{};

    // The exchange of the current case.
    std::optional<vantelo::Request> lastRequest_; // the last good request frame
    std::optional<vantelo::Request> request_;     // the request acknowledged
    std::optional<TimePoint> answerWaitSince_;    // the request's EOT, or its ACK
    bool answered_ = false;
};

} // namespace concert_spy
