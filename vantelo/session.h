// One request to the terminal, from the ENQ that opens the session to the
// answer: the cash-register side of the link, over any ByteStream.
#pragma once

#include "byte_stream.h"
#include "frames.h"
#include "link_timing.h"
#include "results.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantelo {

using namespace std::chrono_literals;

// The most late answers one request may read before its ENQ is taken: what
// the line held when it began, then one for each of its ENQ that the terminal
// meets with its own (the first of those does not count as a try).
inline constexpr int kLateAnswersPerRequest = 1 + kTries + 1;

// T_ANSWER, or VANTELO_ANSWER_TIMEOUT (in seconds, may have decimals with a
// point or a comma) when it is set to a positive number of a day at most. A
// value set but not read puts a line for the trace in *note.
Duration answerTimeoutFromEnvironment(std::string *note = nullptr);

// The longest a late answer takes once the terminal's ENQ is there: its
// frames' tries (the first byte of each within T_ACK, the frame within
// T_FRAME) and the EOT after it.
Duration lateAnswerTime(const LineTimeOf &lineTime);
// The longest a request takes, however slow or noisy the line: the ENQ's
// tries, the request frame's tries, the answer timeout, the answer frame's
// tries and its EOT, and the late answers step 1 may read.
Duration requestBound(const LineTimeOf &lineTime, Duration answerTimeout);

enum class TraceDirection { Sent, Received, Note };

// Receives one event of the line, already rendered (control codes by name).
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void event(TraceDirection direction, std::string_view text) = 0;
};

// A wait of the session sleeps to its deadline, or until the line's wait is
// woken (a stop request wakes it).
struct SessionHooks {
    // Polled before each step, and again whenever the line's wait is woken.
    std::function<bool()> stopRequested;
    TraceSink *trace = nullptr;
    // Called for each late answer read and acknowledged: an answer to an
    // earlier request, which the caller must keep.
    std::function<void(const Answer &)> onLateAnswer;
};

struct Outcome {
    TransactionResult result = TransactionResult::NotCompleted;
    char paymentMode = 0;                          // the card type the terminal used, when Accepted
    OutcomeCode code = OutcomeCode::InternalError; // why: Accepted, Refused, Stopped, ...
    // A few words more for people (the other till, the status, the bad frame's
    // fault); never card data. Empty when the code says it all.
    std::string detail;
    // The answer read, when a good answer frame came (accepted or not).
    std::optional<Answer> answer;
};

// What serving the line between requests ended with.
enum class IdleEnd {
    Woken,    // the wait was woken (a request, or the link closing): nothing read
    Served,   // the terminal sent something, handled (a late answer read and kept)
    LineLost, // the port failed
};

class Session {
public:
    Session(ByteStream &line, const Clock &clock, SessionHooks hooks);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs the request to its end. What an earlier request left in the input is
    // dropped first, except a late answer really under way, which is read,
    // acknowledged and handed to onLateAnswer; so is one whose ENQ meets the
    // request's. Stop requests: before the ENQ nothing is sent;
    // while the cash register holds the line the frame under way is finished
    // and EOT sent; while waiting for the answer the wait ends at once. An
    // answer frame already under way is read to its end, and a good one is
    // acknowledged and stands: the terminal has done the transaction by then.
    Outcome run(const Request &request, Duration answerTimeout = T_ANSWER);
    // A late acceptance read while the request waited for the line (the line
    // was busy with that answer): run() then holds the request back as it
    // would for one met in step 1.
    void acceptanceMetBefore(const Answer &answer) { metBefore_ = answer; }

    // Serves the line while no request runs: waits, without a timer, for the
    // terminal or a wake. A terminal's ENQ is acknowledged and its answer read
    // with the rules of a request's answer (NAK and read again, three frames,
    // T_FRAME each), acknowledged and handed to onLateAnswer; other bytes are
    // ignored and counted.
    IdleEnd serveLine();

    // Bytes received outside frames so far: counted by kind, never stored.
    std::uint64_t ignoredBytes() const { return ignoredBytes_; }

private:
    enum class Got { Byte, Timeout, Error, Stopped };
    enum class OnStop { Interrupt, Ignore };
    // Who holds the line while a step waits: the cash register while it sends
    // its request, the terminal once the request is sent.
    enum class Holder { CashRegister, Terminal };
    enum class FrameRead { Good, Bad, CutShort, Silent, Repeat, Ended, Error };

    Outcome runSteps(const Request &request, Duration answerTimeout);
    Got nextByte(std::uint8_t &byte, TimePoint deadline, OnStop onStop);
    // Waits until one of the wanted bytes comes (any byte when wanted is empty)
    // or the deadline passes; the bytes before it are ignored, and counted.
    Got awaitControl(std::string_view wanted, TimePoint deadline, OnStop onStop,
                     std::uint8_t &byte);
    // The end of the request when a wait brought no byte for a stop or a port
    // failure; empty for a byte or a timeout, which the step judges.
    std::optional<Outcome> stoppedOrLost(Got got, Holder holder);
    // The deadline for the reply to size bytes just written.
    TimePoint replyDeadline(std::size_t size, Duration wait) const;
    bool stopRequested() const;
    bool send(std::uint8_t control);
    bool sendFrame(const std::string &bytes);
    Outcome stoppedHoldingLine();
    // One frame: its STX within firstByteWait, then the whole frame within
    // T_FRAME. A stop does not end it: a frame is only awaited once the other
    // side was told to send it.
    FrameRead readFrame(FrameReader &reader, Duration firstByteWait);
    // Input left by an earlier request: dropped, but a late answer under way is
    // read, acknowledged and kept. An outcome when the request must end.
    std::optional<Outcome> dropStaleInput();
    bool receiveLateAnswer(FrameReader &reader, Duration firstByteWait);
    void keepLateAnswer(const FrameReader &reader);
    void keepLateAnswer(const Answer &answer);
    // The request's end when a late acceptance came in its step 1.
    Outcome heldBack();
    Duration frameTime() const;
    void waitForEot();
    void trace(TraceDirection direction, std::string_view text);
    void traceReceived(std::uint8_t byte);
    void noteIgnored(std::uint8_t byte);
    void flushIgnored();
    void note(const std::string &text) { trace(TraceDirection::Note, text); }
    void wipeInbox();

    ByteStream &line_;
    const Clock &clock_;
    SessionHooks hooks_;
    // Reads take chunks: a flood costs few reads, and every chunk is checked
    // against the step's deadline. Wiped once read, as it may hold card digits.
    std::array<std::uint8_t, 4096> inbox_{};
    std::size_t inboxBegin_ = 0;
    std::size_t inboxEnd_ = 0;
    ByteTally ignored_;                   // since the last trace line
    const char *ignoredWhat_ = "ignored"; // how the trace line calls them
    std::uint64_t ignoredBytes_ = 0;
    std::string frameFault_; // of the last frame read, for the outcome
    // The last late acceptance read in this request's step 1, which holds it back.
    std::optional<Answer> lateAcceptance_;
    std::optional<Answer> metBefore_;
};

} // namespace vantelo
