// One request to the terminal, from the ENQ that opens the session to the
// answer: the cash-register side of the link, over any ByteStream.
#pragma once

#include "byte_stream.h"
#include "frames.h"
#include "results.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantelo {

using namespace std::chrono_literals;

inline constexpr Duration T_ACK = 1s;      // for ACK/NAK/EOT, and the first byte of a frame
inline constexpr Duration T_CHAR = 1s;     // longest gap between two characters of a frame
inline constexpr Duration T_ANSWER = 180s; // for the terminal's ENQ once the request is sent
inline constexpr int kTries = 3;           // ENQ, request frames, answer frames
// Longest time between two calls of the wait callback while a request waits.
inline constexpr Duration kWaitSlice = 20ms;

// T_ANSWER, or VANTELO_ANSWER_TIMEOUT (in seconds, may have decimals) when it
// is set to a positive number.
Duration answerTimeoutFromEnvironment();

enum class TraceDirection { Sent, Received, Note };

// Receives one event of the line, already rendered (control codes by name).
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void event(TraceDirection direction, std::string_view text) = 0;
};

struct SessionHooks {
    std::function<void()> onWait;        // called at least every kWaitSlice while waiting
    std::function<bool()> stopRequested; // polled before each step and between waits
    TraceSink *trace = nullptr;
};

struct Outcome {
    TransactionResult result = TransactionResult::NotCompleted;
    char paymentMode = 0;                          // the card type the terminal used, when Accepted
    OutcomeCode code = OutcomeCode::InternalError; // why: Accepted, Refused, Stopped, ...
    // A few words more for people (the other till, the status, the bad frame's
    // fault); never card data. Empty when the code says it all.
    std::string detail;
};

class Session {
public:
    Session(ByteStream &line, const Clock &clock, SessionHooks hooks);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs the request to its end. Stop requests: before the ENQ nothing is
    // sent; while the cash register holds the line the frame under way is
    // finished and EOT sent; while waiting for the answer the wait ends at once.
    // An answer frame already under way is read to its end, and a good one is
    // acknowledged and stands: the terminal has done the transaction by then.
    Outcome run(const Request &request, Duration answerTimeout = T_ANSWER);

private:
    enum class Got { Byte, Timeout, Error, Stopped };
    enum class OnStop { Interrupt, Ignore };
    enum class FrameRead { Good, Bad, Timeout, Repeat, Ended, Error };
    class AnswerReader;

    Outcome runSteps(const Request &request, Duration answerTimeout);
    Got nextByte(std::uint8_t &byte, TimePoint deadline, OnStop onStop);
    void afterWait();
    bool stopRequested() const;
    bool send(std::uint8_t control);
    bool sendFrame(const std::string &bytes);
    void sendEotQuietly();
    Outcome stoppedHoldingLine();
    FrameRead readFrame(AnswerReader &reader, Duration firstByteWait);
    // Late answer of an earlier request: read, acknowledged, dropped.
    std::optional<Outcome> dropPendingAnswer();
    bool receiveLateAnswer(AnswerReader &reader, Duration firstByteWait);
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
    TimePoint lastCallback_{};
    std::array<std::uint8_t, 64> inbox_{};
    std::size_t inboxBegin_ = 0;
    std::size_t inboxEnd_ = 0;
    std::size_t ignoredCount_ = 0; // printable bytes outside frames, counted, never shown
    std::string ignoredControls_;
    std::string frameFault_; // of the last frame read, for the outcome
};

} // namespace vantelo
