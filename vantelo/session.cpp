#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vantelo {

namespace {

bool isPrintable(std::uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Where the long answer's card field sits in the message.
constexpr std::size_t kCardFieldStart = 12;
constexpr std::size_t kCardFieldEnd = kCardFieldStart + kLongAnswerExtraLength;

std::string describeByte(std::uint8_t byte) {
    return describeBytes(std::string_view(reinterpret_cast<const char *>(&byte), 1));
}

std::string millis(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

Outcome outcome(TransactionResult result, OutcomeCode code, std::string detail = {}) {
    Outcome o;
    o.result = result;
    o.code = code;
    o.detail = std::move(detail);
    return o;
}

Outcome notCompleted(OutcomeCode code, std::string detail = {}) {
    return outcome(TransactionResult::NotCompleted, code, std::move(detail));
}

Outcome failed(OutcomeCode code, std::string detail = {}) {
    return outcome(TransactionResult::RequestFailed, code, std::move(detail));
}

} // namespace

Duration answerTimeoutFromEnvironment() {
    const char *text = std::getenv("VANTELO_ANSWER_TIMEOUT");
    if (!text || !*text)
        return T_ANSWER;
    char *end = nullptr;
    const double seconds = std::strtod(text, &end);
    // A day at most: beyond that the value is a typing error, not a wish.
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 || seconds > 86400.0)
        return T_ANSWER;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Reads one answer frame like FrameReader, but never keeps the long answer's
// card field: the check byte is computed on the fly, and of the message only
// the first 12 and the last 13 characters are kept. Characters 12..24 are
// kept only until the 26th shows the message is the long form.
class Session::AnswerReader {
public:
    enum class Status { NeedMore, Good, Bad };

    ~AnswerReader() { wipe(); }

    bool started() const { return state_ != State::WaitStx; }

    Status feed(std::uint8_t byte) {
        switch (state_) {
        case State::WaitStx:
            if (byte == ctl::STX) {
                wipe();
                state_ = State::Body;
            }
            return Status::NeedMore;
        case State::Body:
            if (byte == ctl::ETX) {
                lrc_ ^= byte;
                state_ = State::Check;
                return Status::NeedMore;
            }
            if (length_ >= kLongAnswerLength) {
                state_ = State::WaitStx;
                fault_ = "no ETX";
                return Status::Bad;
            }
            lrc_ ^= byte;
            if (!isPrintable(byte))
                printable_ = false;
            if (length_ < kAnswerLength)
                kept_[length_] = static_cast<char>(byte);
            else if (length_ == kAnswerLength)
                std::fill(kept_.begin() + kCardFieldStart, kept_.end(), '\0'); // card digits
            if (length_ >= kCardFieldEnd)
                kept_[length_ - kLongAnswerExtraLength] = static_cast<char>(byte);
            ++length_;
            return Status::NeedMore;
        case State::Check:
            state_ = State::WaitStx;
            check_ = byte;
            complete_ = true;
            if (byte != lrc_)
                fault_ = "bad check byte";
            else if (!printable_)
                fault_ = "character outside 0x20-0x7E";
            else if (length_ != kAnswerLength && length_ != kLongAnswerLength)
                fault_ = "wrong length";
            return fault_ ? Status::Bad : Status::Good;
        }
        return Status::NeedMore;
    }

    // What was wrong with the last frame; empty after a good one.
    std::string fault() const { return fault_ ? fault_ : ""; }

    // The answer as its 25-character short form (valid after Good).
    std::string_view message() const { return {kept_.data(), kAnswerLength}; }

    // The frame for the trace: a good frame in full except the card field; of
    // a bad one only its size, since it may be a long answer cut anywhere.
    std::string traceText(const char *incompleteReason = nullptr) const {
        std::string text = "<STX>";
        if (!fault_ && complete_) {
            if (length_ == kLongAnswerLength) {
                text += describeBytes(message().substr(0, kCardFieldStart));
                text += "<" + std::to_string(kLongAnswerExtraLength) + " bytes dropped>";
                text += describeBytes(message().substr(kCardFieldStart));
            } else {
                text += describeBytes(message());
            }
        } else {
            text += "<" + std::to_string(length_) + " characters>";
        }
        if (complete_) {
            char check[8];
            std::snprintf(check, sizeof check, "[0x%02X]", check_);
            text += "<ETX>";
            text += check;
        }
        if (fault_)
            text += std::string(" (") + fault_ + ")";
        else if (incompleteReason)
            text += std::string(" (") + incompleteReason + ")";
        return text;
    }

    void wipe() {
        std::fill(kept_.begin(), kept_.end(), '\0');
        state_ = State::WaitStx;
        length_ = 0;
        lrc_ = 0;
        check_ = 0;
        printable_ = true;
        complete_ = false;
        fault_ = nullptr;
    }

private:
    enum class State { WaitStx, Body, Check };
    State state_ = State::WaitStx;
    std::array<char, kAnswerLength> kept_{};
    std::size_t length_ = 0;
    std::uint8_t lrc_ = 0;
    std::uint8_t check_ = 0;
    bool printable_ = true;
    bool complete_ = false;
    const char *fault_ = nullptr;
};

Session::Session(ByteStream &line, const Clock &clock, SessionHooks hooks)
    : line_(line), clock_(clock), hooks_(std::move(hooks)) {}

Session::~Session() {
    wipeInbox();
}

bool Session::stopRequested() const {
    return hooks_.stopRequested && hooks_.stopRequested();
}

void Session::afterWait() {
    const TimePoint now = clock_.now();
    if (now - lastCallback_ >= kWaitSlice) {
        lastCallback_ = now;
        if (hooks_.onWait)
            hooks_.onWait();
    }
}

void Session::wipeInbox() {
    std::fill(inbox_.begin(), inbox_.end(), 0);
    inboxBegin_ = inboxEnd_ = 0;
}

Session::Got Session::nextByte(std::uint8_t &byte, TimePoint deadline, OnStop onStop) {
    for (;;) {
        if (inboxBegin_ < inboxEnd_) {
            byte = inbox_[inboxBegin_++];
            if (inboxBegin_ == inboxEnd_)
                wipeInbox();
            return Got::Byte;
        }
        if (onStop == OnStop::Interrupt && stopRequested())
            return Got::Stopped;
        // Waits in slices, so that the callback runs at least every kWaitSlice.
        const TimePoint sliceEnd = std::min(deadline, lastCallback_ + kWaitSlice);
        const IoResult r = line_.read(inbox_.data(), inbox_.size(), sliceEnd);
        if (r.status == IoStatus::Error)
            return Got::Error;
        if (r.status == IoStatus::Ok) {
            inboxBegin_ = 0;
            inboxEnd_ = std::min(r.count, inbox_.size());
        }
        afterWait();
        if (inboxBegin_ == inboxEnd_ && clock_.now() >= deadline)
            return Got::Timeout;
    }
}

void Session::trace(TraceDirection direction, std::string_view text) {
    flushIgnored();
    if (hooks_.trace)
        hooks_.trace->event(direction, text);
}

void Session::traceReceived(std::uint8_t byte) {
    trace(TraceDirection::Received, describeByte(byte));
}

// Bytes outside frames are traced by their control names; printable ones only
// counted: they could be the middle of a long answer whose STX was lost.
void Session::noteIgnored(std::uint8_t byte) {
    if (isPrintable(byte)) {
        ++ignoredCount_;
        return;
    }
    if (ignoredCount_ > 0) {
        ignoredControls_ += "<" + std::to_string(ignoredCount_) + " characters>";
        ignoredCount_ = 0;
    }
    ignoredControls_ += describeByte(byte);
}

void Session::flushIgnored() {
    if (ignoredControls_.empty() && ignoredCount_ == 0)
        return;
    std::string ignored = std::move(ignoredControls_);
    if (ignoredCount_ > 0)
        ignored += "<" + std::to_string(ignoredCount_) + " characters>";
    ignoredControls_.clear();
    ignoredCount_ = 0;
    if (hooks_.trace)
        hooks_.trace->event(TraceDirection::Received, ignored + " (ignored)");
}

bool Session::send(std::uint8_t control) {
    trace(TraceDirection::Sent, describeByte(control));
    if (line_.write(&control, 1).status != IoStatus::Ok) {
        note("write failed");
        return false;
    }
    return true;
}

bool Session::sendFrame(const std::string &bytes) {
    trace(TraceDirection::Sent, describeBytes(bytes));
    if (line_.write(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()).status !=
        IoStatus::Ok) {
        note("write failed");
        return false;
    }
    return true;
}

void Session::sendEotQuietly() {
    send(ctl::EOT);
}

Outcome Session::stoppedHoldingLine() {
    // The cash register holds the line: it gives it back before giving up.
    note("stopped");
    sendEotQuietly();
    return notCompleted(OutcomeCode::Stopped);
}

Session::FrameRead Session::readFrame(AnswerReader &reader, Duration firstByteWait) {
    TimePoint deadline = clock_.now() + firstByteWait;
    for (;;) {
        std::uint8_t byte = 0;
        switch (nextByte(byte, deadline, OnStop::Ignore)) {
        case Got::Error:
            note("read failed");
            return FrameRead::Error;
        case Got::Timeout:
        case Got::Stopped:
            if (reader.started()) {
                trace(TraceDirection::Received,
                      reader.traceText(("nothing for " + millis(T_CHAR)).c_str()));
                reader.wipe();
                frameFault_ = "timeout between characters";
            } else {
                note("no frame within " + millis(firstByteWait));
                frameFault_ = "no frame";
            }
            return FrameRead::Timeout;
        case Got::Byte:
            break;
        }
        if (!reader.started()) {
            if (byte == ctl::ENQ || byte == ctl::EOT) {
                traceReceived(byte);
                return byte == ctl::ENQ ? FrameRead::Repeat : FrameRead::Ended;
            }
            if (byte != ctl::STX) {
                noteIgnored(byte);
                continue;
            }
        }
        const auto status = reader.feed(byte);
        if (status == AnswerReader::Status::NeedMore) {
            deadline = clock_.now() + T_CHAR;
            continue;
        }
        trace(TraceDirection::Received, reader.traceText());
        frameFault_ = reader.fault();
        return status == AnswerReader::Status::Good ? FrameRead::Good : FrameRead::Bad;
    }
}

void Session::waitForEot() {
    const TimePoint deadline = clock_.now() + line_.lineTime(1) + T_ACK;
    for (;;) {
        std::uint8_t byte = 0;
        switch (nextByte(byte, deadline, OnStop::Interrupt)) {
        case Got::Byte:
            if (byte == ctl::EOT) {
                traceReceived(byte);
                return;
            }
            noteIgnored(byte);
            continue;
        case Got::Timeout:
            note("no EOT within " + millis(T_ACK));
            return;
        case Got::Stopped:
        case Got::Error:
            return;
        }
    }
}

// Reads the rest of a late answer after its ENQ was acknowledged (or with its
// frame already under way in reader); acknowledges it and forgets it. False
// when the port failed.
bool Session::receiveLateAnswer(AnswerReader &reader, Duration firstByteWait) {
    for (int frameTry = 0; frameTry < kTries; ++frameTry) {
        const FrameRead read = readFrame(reader, frameTry == 0 ? firstByteWait : T_ACK);
        switch (read) {
        case FrameRead::Error:
            return false;
        case FrameRead::Good:
            if (!send(ctl::ACK))
                return false;
            reader.wipe();
            waitForEot();
            note("late answer of an earlier request dropped");
            return true;
        case FrameRead::Ended:
            return true;
        case FrameRead::Repeat:
            if (!send(ctl::ACK))
                return false;
            break;
        case FrameRead::Bad:
        case FrameRead::Timeout:
            if (stopRequested())
                return true;
            if (!send(ctl::NAK))
                return false;
            break;
        }
    }
    return true;
}

std::optional<Outcome> Session::dropPendingAnswer() {
    // What has come in since the last request, without waiting: if its end
    // shows a late answer under way (an ENQ or a frame waiting for our reply,
    // or a frame being received), the answer is read to its end.
    enum class Pending {
        Nothing,
        Enq,
        FrameUnderWay,
        FrameWaitingAck,
        BadFrameWaitingNak
    } pending = Pending::Nothing;
    AnswerReader reader;
    constexpr std::size_t kScanLimit = 4096; // a line that never falls silent
    for (std::size_t scanned = 0; scanned < kScanLimit; ++scanned) {
        std::uint8_t byte = 0;
        const Got got = nextByte(byte, clock_.now(), OnStop::Ignore);
        if (got == Got::Error) {
            note("read failed");
            return failed(OutcomeCode::LineLost);
        }
        if (got != Got::Byte)
            break;
        if (reader.started()) {
            const auto status = reader.feed(byte);
            if (status != AnswerReader::Status::NeedMore) {
                trace(TraceDirection::Received, reader.traceText());
                pending = status == AnswerReader::Status::Good ? Pending::FrameWaitingAck
                                                               : Pending::BadFrameWaitingNak;
            }
            continue;
        }
        if (byte == ctl::STX) {
            reader.feed(byte);
            pending = Pending::FrameUnderWay;
            continue;
        }
        if (byte == ctl::ENQ) {
            traceReceived(byte);
            pending = Pending::Enq;
        } else {
            noteIgnored(byte);
            pending = Pending::Nothing;
        }
    }
    bool portWorks = true;
    switch (pending) {
    case Pending::Nothing:
        break;
    case Pending::Enq:
        portWorks = send(ctl::ACK) && receiveLateAnswer(reader, line_.lineTime(1) + T_ACK);
        break;
    case Pending::FrameUnderWay:
        portWorks = receiveLateAnswer(reader, T_CHAR);
        break;
    case Pending::BadFrameWaitingNak:
        portWorks = send(ctl::NAK) && receiveLateAnswer(reader, line_.lineTime(1) + T_ACK);
        break;
    case Pending::FrameWaitingAck:
        portWorks = send(ctl::ACK);
        if (portWorks) {
            waitForEot();
            note("late answer of an earlier request dropped");
        }
        break;
    }
    if (!portWorks)
        return failed(OutcomeCode::LineLost);
    if (pending != Pending::Nothing && stopRequested()) {
        note("stopped");
        return notCompleted(OutcomeCode::Stopped);
    }
    line_.discardInput();
    wipeInbox();
    return std::nullopt;
}

Outcome Session::run(const Request &request, Duration answerTimeout) {
    lastCallback_ = clock_.now();
    wipeInbox();
    const Outcome outcome = runSteps(request, answerTimeout);
    flushIgnored();
    wipeInbox();
    note("result " + std::to_string(static_cast<int>(outcome.result)));
    return outcome;
}

Outcome Session::runSteps(const Request &request, Duration answerTimeout) {
    const Outcome lineLostSending = failed(OutcomeCode::LineLost);
    const Outcome lineLostWaiting = notCompleted(OutcomeCode::LineLost);
    if (stopRequested()) {
        note("stopped before the request began: nothing sent");
        return notCompleted(OutcomeCode::Stopped);
    }

    // 1. Opening the session.
    if (auto outcome = dropPendingAnswer())
        return *outcome;
    bool enqAcknowledged = false;
    for (int enqTry = 1; enqTry <= kTries && !enqAcknowledged; ++enqTry) {
        if (enqTry > 1 && stopRequested()) {
            return stoppedHoldingLine();
        }
        if (!send(ctl::ENQ))
            return lineLostSending;
        const TimePoint deadline = clock_.now() + line_.lineTime(1) + T_ACK;
        std::uint8_t byte = 0;
        const Got got = nextByte(byte, deadline, OnStop::Interrupt);
        if (got == Got::Stopped) {
            return stoppedHoldingLine();
        }
        if (got == Got::Error) {
            note("read failed");
            return lineLostSending;
        }
        if (got == Got::Timeout) {
            note("no ACK within " + millis(T_ACK));
            continue;
        }
        traceReceived(byte);
        if (byte == ctl::ACK) {
            enqAcknowledged = true;
        } else if (byte == ctl::ENQ) {
            // The terminal wants the line: a late answer of an earlier request.
            AnswerReader reader;
            if (!send(ctl::ACK) || !receiveLateAnswer(reader, line_.lineTime(1) + T_ACK))
                return lineLostSending;
            line_.discardInput();
            wipeInbox();
        }
    }
    if (!enqAcknowledged) {
        note("the terminal does not answer ENQ");
        return failed(OutcomeCode::NotDelivered, "ENQ never acknowledged");
    }

    // 2. The request frame.
    const std::string requestFrame = frame(encodeRequest(request));
    bool frameAcknowledged = false;
    for (int frameTry = 1; frameTry <= kTries && !frameAcknowledged; ++frameTry) {
        if (stopRequested()) {
            return stoppedHoldingLine();
        }
        if (!sendFrame(requestFrame))
            return lineLostSending;
        const TimePoint deadline = clock_.now() + line_.lineTime(requestFrame.size()) + T_ACK;
        for (;;) {
            std::uint8_t byte = 0;
            const Got got = nextByte(byte, deadline, OnStop::Interrupt);
            if (got == Got::Stopped) {
                return stoppedHoldingLine();
            }
            if (got == Got::Error) {
                note("read failed");
                return lineLostSending;
            }
            if (got == Got::Timeout) {
                note("no ACK within " + millis(T_ACK));
                break;
            }
            if (byte == ctl::ACK || byte == ctl::NAK) {
                traceReceived(byte);
                frameAcknowledged = byte == ctl::ACK;
                break;
            }
            noteIgnored(byte);
        }
    }
    if (!frameAcknowledged) {
        sendEotQuietly();
        return failed(OutcomeCode::NotDelivered, "request frame never acknowledged");
    }

    // 3. The terminal now runs the transaction.
    if (!send(ctl::EOT))
        return lineLostSending;

    // 4. Its ENQ when it has the answer.
    {
        const TimePoint deadline = clock_.now() + line_.lineTime(1) + answerTimeout;
        for (;;) {
            std::uint8_t byte = 0;
            const Got got = nextByte(byte, deadline, OnStop::Interrupt);
            if (got == Got::Stopped) {
                note("stopped while waiting for the answer");
                return notCompleted(OutcomeCode::Stopped);
            }
            if (got == Got::Error) {
                note("read failed");
                return lineLostWaiting;
            }
            if (got == Got::Timeout) {
                note("no answer within " + millis(answerTimeout));
                return notCompleted(OutcomeCode::NoAnswer);
            }
            if (byte == ctl::ENQ) {
                traceReceived(byte);
                break;
            }
            noteIgnored(byte);
        }
    }
    if (!send(ctl::ACK))
        return lineLostWaiting;

    // 5. The answer frame. Once the terminal's ENQ is acknowledged the answer is
    // under way: a stop lets the frame being read finish.
    std::optional<Answer> answer;
    AnswerReader reader;
    std::string lastFault; // of the last bad frame, for the outcome
    for (int frameTry = 1; frameTry <= kTries; ++frameTry) {
        const FrameRead read = readFrame(reader, line_.lineTime(1) + T_ACK);
        if (read == FrameRead::Error)
            return lineLostWaiting;
        if (read == FrameRead::Ended) {
            note("the terminal ended the session");
            return lastFault.empty() ? notCompleted(OutcomeCode::NoAnswer, "the terminal gave up")
                                     : notCompleted(OutcomeCode::BadAnswer, lastFault);
        }
        if (read == FrameRead::Good) {
            if (!send(ctl::ACK))
                return lineLostWaiting;
            answer = decodeAnswer(reader.message());
            reader.wipe();
            if (!answer) {
                note("unreadable answer");
                return notCompleted(OutcomeCode::BadAnswer, "unreadable fields");
            }
            break;
        }
        if (read == FrameRead::Bad || read == FrameRead::Timeout)
            lastFault = frameFault_;
        if (stopRequested()) {
            note("stopped");
            return notCompleted(OutcomeCode::Stopped);
        }
        if (frameTry == kTries)
            send(ctl::NAK); // the last NAK still tells the terminal it failed
        else if (!send(read == FrameRead::Repeat ? ctl::ACK : ctl::NAK))
            return lineLostWaiting;
    }
    if (!answer) {
        note("no good answer frame in " + std::to_string(kTries) + " tries");
        return notCompleted(OutcomeCode::BadAnswer, lastFault);
    }

    // 6. The end of the terminal's session; its absence does not undo the answer.
    waitForEot();

    // 7. The outcome.
    if (answer->tillNumber != request.tillNumber) {
        const std::string detail = "answer for till " + std::to_string(answer->tillNumber);
        note(detail + ", not " + std::to_string(request.tillNumber));
        return notCompleted(OutcomeCode::OtherTill, detail);
    }
    if (answer->status != kStatusAccepted) {
        const std::string detail = "status " + describeBytes({&answer->status, 1});
        note("not completed: " + detail);
        return notCompleted(OutcomeCode::Refused, detail);
    }
    note(std::string("accepted: card type ") + describeBytes({&answer->paymentMode, 1}));
    Outcome accepted = outcome(TransactionResult::Accepted, OutcomeCode::Accepted);
    accepted.paymentMode = answer->paymentMode;
    return accepted;
}

} // namespace vantelo
