#include "session.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantelo {

namespace {

// The bytes a step waits for; an empty list takes any byte.
constexpr std::string_view kAnyByte{};
constexpr std::string_view kAckOrNak{"\x06\x15", 2};
constexpr std::string_view kEnq{"\x05", 1};
constexpr std::string_view kEot{"\x04", 1};
static_assert(kAckOrNak[0] == ctl::ACK && kAckOrNak[1] == ctl::NAK && kEnq[0] == ctl::ENQ &&
              kEot[0] == ctl::EOT);

// What is read of the input left by an earlier request before the rest is
// flushed unread: several late answers' worth, so a flooding line cannot hold
// the start of a request.
constexpr std::size_t kStaleScanLimit = 4096;

// A frame whose check byte and length are right can still carry a number
// field that is not all digits: two errors in one bit position pass the check
// byte. Such a frame is bad, never acknowledged.
constexpr const char *kFieldsFault = "a number field not all digits";

bool fieldsReadable(const FrameReader &reader) {
    return decodeAnswer(reader.message()).has_value();
}

// Such a frame in a trace: its size only, as for any bad frame.
std::string unreadableText(const FrameReader &reader) {
    return "<STX><" + std::to_string(reader.length()) + " characters> (" + kFieldsFault + ")";
}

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

// 1250 cents as "12.50".
std::string centsText(std::int64_t cents) {
    std::string fraction = std::to_string(cents % 100);
    if (fraction.size() < 2)
        fraction.insert(0, 1, '0');
    return std::to_string(cents / 100) + "." + fraction;
}

// A port failure: result 6 while the cash register sends, 7 once it waits.
Outcome lineLost(bool sending) {
    return sending ? failed(OutcomeCode::LineLost) : notCompleted(OutcomeCode::LineLost);
}

} // namespace

Duration answerTimeoutFromEnvironment(std::string *note) {
    const char *text = std::getenv("VANTELO_ANSWER_TIMEOUT");
    if (!text || !*text)
        return T_ANSWER;
    // from_chars reads the same in every locale; strtod follows the one the
    // cash register's toolkit sets, where "0.5" may read as 0. A decimal comma
    // can mean nothing else here, so it reads as a point.
    std::string value(text);
    std::replace(value.begin(), value.end(), ',', '.');
    const char *begin = value.data();
    const char *end = begin + value.size();
    double seconds = 0.0;
    const auto [stop, error] = std::from_chars(begin, end, seconds);
    // 1 ms to a day: below, no answer could come in time; beyond, the value
    // is a typing error, not a wish.
    if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds < 0.001 ||
        seconds > 86400.0) {
        if (note)
            *note =
                "VANTELO_ANSWER_TIMEOUT '" + std::string(text) + "' not read: " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(T_ANSWER).count()) +
                " s";
        return T_ANSWER;
    }
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Duration lateAnswerTime(const LineTimeOf &lineTime) {
    const Duration oneFrame = lineTime(1) + T_ACK + frameTime(lineTime);
    return kTries * (oneFrame + lineTime(1)) + lineTime(1) + T_ACK;
}

Duration requestBound(const LineTimeOf &lineTime, Duration answerTimeout) {
    const Duration enquiries = (kTries + 1) * (lineTime(1) + T_ACK);
    const Duration requestFrames =
        kTries * (lineTime(kRequestLength + 3) + T_ACK) + lineTime(1); // then EOT
    const Duration answer = lineTime(1) + answerTimeout + lineTime(1) +
                            kTries * (lineTime(1) + T_ACK + frameTime(lineTime) + lineTime(1)) +
                            lineTime(1) + T_ACK;
    return kLateAnswersPerRequest * lateAnswerTime(lineTime) + enquiries + requestFrames + answer;
}

Session::Session(ByteStream &line, const Clock &clock, SessionHooks hooks)
    : line_(line), clock_(clock), hooks_(std::move(hooks)) {}

Session::~Session() {
    wipeInbox();
}

bool Session::stopRequested() const {
    return hooks_.stopRequested && hooks_.stopRequested();
}

void Session::wipeInbox() {
    std::memset(inbox_.data(), 0, inboxEnd_);
#if defined(__GNUC__)
    // The wipe stays: for all the compiler knows, this reads the buffer.
    asm volatile("" : : "r"(inbox_.data()) : "memory");
#endif
    inboxBegin_ = inboxEnd_ = 0;
}

TimePoint Session::replyDeadline(std::size_t size, Duration wait) const {
    return clock_.now() + line_.lineTime(size) + wait;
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
        // Before every read, not only when the line is quiet: a line that never
        // stops sending cannot hold a step past its deadline.
        if (clock_.now() >= deadline)
            return Got::Timeout;
        const IoResult r = line_.read(inbox_.data(), inbox_.size(), deadline);
        switch (r.status) {
        case IoStatus::Error:
            return Got::Error;
        case IoStatus::Ok:
            inboxBegin_ = 0;
            inboxEnd_ = std::min(r.count, inbox_.size());
            break;
        case IoStatus::Timeout:
        case IoStatus::Woken: // the stop request is checked again; the deadline stays
            break;
        }
    }
}

Session::Got Session::awaitControl(std::string_view wanted, TimePoint deadline, OnStop onStop,
                                   std::uint8_t &byte) {
    for (;;) {
        if (!wanted.empty() && inboxBegin_ < inboxEnd_) {
            // The bytes before the next wanted one are counted in one go: a
            // flood costs a scan, not a round of calls for each byte.
            const std::uint8_t *begin = inbox_.data() + inboxBegin_;
            const std::uint8_t *end = inbox_.data() + inboxEnd_;
            const std::uint8_t *hit = std::find_if(begin, end, [wanted](std::uint8_t b) {
                return wanted.find(static_cast<char>(b)) != std::string_view::npos;
            });
            const auto skipped = static_cast<std::size_t>(hit - begin);
            ignored_.add(begin, skipped);
            ignoredBytes_ += skipped;
            inboxBegin_ += skipped;
            if (inboxBegin_ == inboxEnd_)
                wipeInbox();
        }
        const Got got = nextByte(byte, deadline, onStop);
        if (got != Got::Byte)
            return got;
        if (wanted.empty() || wanted.find(static_cast<char>(byte)) != std::string_view::npos) {
            traceReceived(byte);
            return got;
        }
        noteIgnored(byte);
    }
}

std::optional<Outcome> Session::stoppedOrLost(Got got, Holder holder) {
    switch (got) {
    case Got::Byte:
    case Got::Timeout:
        return std::nullopt;
    case Got::Stopped:
        if (holder == Holder::CashRegister)
            return stoppedHoldingLine();
        note("stopped while waiting for the answer");
        return notCompleted(OutcomeCode::Stopped);
    case Got::Error:
        note("read failed");
        return lineLost(holder == Holder::CashRegister);
    }
    return std::nullopt;
}

void Session::trace(TraceDirection direction, std::string_view text) {
    flushIgnored();
    if (hooks_.trace)
        hooks_.trace->event(direction, text);
}

void Session::traceReceived(std::uint8_t byte) {
    trace(TraceDirection::Received, describeByte(byte));
}

// Bytes outside frames are only counted, by kind: printable ones could be the
// middle of a long answer whose STX was lost, and a flood must cost nothing.
void Session::noteIgnored(std::uint8_t byte) {
    ignored_.add(byte);
    ++ignoredBytes_;
}

void Session::flushIgnored() {
    if (ignored_.empty())
        return;
    const std::string text = std::to_string(ignored_.total()) +
                             (ignored_.total() == 1 ? " byte " : " bytes ") + ignoredWhat_ + ": " +
                             ignored_.describe();
    ignored_.clear();
    if (hooks_.trace)
        hooks_.trace->event(TraceDirection::Received, text);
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

Outcome Session::heldBack() {
    // Nothing of the request has been sent: the terminal holds nothing of it.
    const Answer &a = *lateAcceptance_;
    std::string detail = "late acceptance of " + centsText(a.amountCents) + " in currency " +
                         describeBytes(a.currency) + " for till " + std::to_string(a.tillNumber);
    note("held back: " + detail);
    return notCompleted(OutcomeCode::HeldBack, std::move(detail));
}

Outcome Session::stoppedHoldingLine() {
    // The cash register holds the line: it gives it back before giving up.
    note("stopped");
    send(ctl::EOT);
    return notCompleted(OutcomeCode::Stopped);
}

Duration Session::frameTime() const {
    return vantelo::frameTime([this](std::size_t n) { return line_.lineTime(n); });
}

Session::FrameRead Session::readFrame(FrameReader &reader, Duration firstByteWait) {
    // Once its STX has come, the frame has T_FRAME in all: bytes that keep
    // coming do not make it longer.
    TimePoint frameEnd = reader.started() ? clock_.now() + frameTime() : TimePoint::max();
    TimePoint nextCharBy = clock_.now() + T_CHAR;
    TimePoint deadline =
        reader.started() ? std::min(nextCharBy, frameEnd) : clock_.now() + firstByteWait;
    for (;;) {
        std::uint8_t byte = 0;
        switch (nextByte(byte, deadline, OnStop::Ignore)) {
        case Got::Error:
            note("read failed");
            return FrameRead::Error;
        case Got::Stopped: // not asked for
        case Got::Timeout:
            if (reader.started()) {
                const bool tooLong = frameEnd < nextCharBy;
                trace(TraceDirection::Received,
                      reader.traceText(tooLong ? "not ended within " + millis(frameTime())
                                               : "nothing for " + millis(T_CHAR)));
                reader.reset();
                frameFault_ = tooLong ? "frame not ended within " + millis(frameTime())
                                      : "timeout between characters";
                return FrameRead::CutShort;
            }
            note("no frame within " + millis(firstByteWait));
            frameFault_ = "no frame";
            return FrameRead::Silent;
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
            frameEnd = clock_.now() + frameTime();
        }
        const auto status = reader.feed(byte);
        if (status == FrameReader::Status::NeedMore) {
            nextCharBy = clock_.now() + T_CHAR;
            deadline = std::min(nextCharBy, frameEnd);
            continue;
        }
        if (status == FrameReader::Status::Good && !fieldsReadable(reader)) {
            trace(TraceDirection::Received, unreadableText(reader));
            reader.reset();
            frameFault_ = kFieldsFault;
            return FrameRead::Bad;
        }
        trace(TraceDirection::Received, reader.traceText());
        frameFault_ = faultText(reader.fault());
        return status == FrameReader::Status::Good ? FrameRead::Good : FrameRead::Bad;
    }
}

void Session::waitForEot() {
    std::uint8_t byte = 0;
    if (awaitControl(kEot, replyDeadline(1, T_ACK), OnStop::Interrupt, byte) == Got::Timeout)
        note("no EOT within " + millis(T_ACK));
}

void Session::keepLateAnswer(const FrameReader &reader) {
    // A frame is only taken as good when its fields can all be read.
    if (const auto answer = decodeAnswer(reader.message()))
        keepLateAnswer(*answer);
}

void Session::keepLateAnswer(const Answer &answer) {
    // Never the card number: the short form's fields only.
    note("late answer kept: till " + std::to_string(answer.tillNumber) + ", status " +
         describeBytes({&answer.status, 1}) + ", " + std::to_string(answer.amountCents) +
         " cents, currency " + describeBytes(answer.currency) + ", card type " +
         describeBytes({&answer.paymentMode, 1}));
    if (answer.status == kStatusAccepted)
        lateAcceptance_ = answer;
    if (hooks_.onLateAnswer)
        hooks_.onLateAnswer(answer);
}

// Reads the rest of a late answer after its ENQ was acknowledged (or with its
// frame already under way in reader); acknowledges it and keeps it. False
// when the port failed. A stop does not cut the wait for the frame short:
// once its ENQ is acknowledged the terminal sends it, and a frame left unread
// would come again in the middle of the next request's ENQ.
bool Session::receiveLateAnswer(FrameReader &reader, Duration firstByteWait) {
    for (int frameTry = 0; frameTry < kTries; ++frameTry) {
        switch (readFrame(reader, frameTry == 0 ? firstByteWait : line_.lineTime(1) + T_ACK)) {
        case FrameRead::Error:
            return false;
        case FrameRead::Good:
            if (!send(ctl::ACK))
                return false;
            keepLateAnswer(reader);
            reader.reset();
            waitForEot();
            return true;
        case FrameRead::Ended:
            return true;
        case FrameRead::Silent:
            // A terminal that has its answer sends it at once: this one gave up.
            note("the late answer never came");
            return true;
        case FrameRead::Repeat:
            if (!send(ctl::ACK))
                return false;
            break;
        case FrameRead::Bad:
        case FrameRead::CutShort:
            if (stopRequested())
                return true;
            if (!send(ctl::NAK))
                return false;
            break;
        }
    }
    return true;
}

std::optional<Outcome> Session::dropStaleInput() {
    // What has come in since the last request, without waiting: if its end
    // shows a late answer under way (an ENQ or a frame waiting for our reply,
    // or a frame being received), the answer is read to its end; the rest is
    // dropped and counted. The terminal tries its ENQ kTries times: a run of
    // that many is an answer given up, and is dropped too.
    enum class Pending {
        Nothing,
        Enq,
        FrameUnderWay,
        FrameWaitingAck,
        BadFrameWaitingNak
    } pending = Pending::Nothing;
    FrameReader reader(FrameReader::Kind::Answer);
    std::uint64_t enqRun = 0; // ENQs since the last other byte
    auto dropEnqRun = [&] {
        for (; enqRun > 0; --enqRun)
            noteIgnored(ctl::ENQ);
    };
    ignoredWhat_ = "of stale input dropped";
    std::size_t scanned = 0;
    for (;;) {
        if (scanned >= kStaleScanLimit) {
            // A line that does not fall silent: nothing in it can be trusted.
            line_.discardInput();
            note("the line keeps sending: its input flushed unread");
            dropEnqRun();
            pending = Pending::Nothing;
            break;
        }
        const IoResult r = line_.read(
            inbox_.data(), std::min(inbox_.size(), kStaleScanLimit - scanned), clock_.now());
        if (r.status == IoStatus::Error) {
            ignoredWhat_ = "ignored";
            note("read failed");
            return failed(OutcomeCode::LineLost);
        }
        if (r.status != IoStatus::Ok || r.count == 0)
            break;
        inboxEnd_ = std::min(r.count, inbox_.size());
        scanned += inboxEnd_;
        for (std::size_t i = 0; i < inboxEnd_; ++i) {
            const std::uint8_t byte = inbox_[i];
            if (reader.started()) {
                const auto status = reader.feed(byte);
                if (status != FrameReader::Status::NeedMore) {
                    const bool good = status == FrameReader::Status::Good && fieldsReadable(reader);
                    trace(TraceDirection::Received, good || status != FrameReader::Status::Good
                                                        ? reader.traceText()
                                                        : unreadableText(reader));
                    pending = good ? Pending::FrameWaitingAck : Pending::BadFrameWaitingNak;
                }
                continue;
            }
            if (byte == ctl::ENQ) {
                ++enqRun;
                pending = Pending::Enq;
                continue;
            }
            dropEnqRun();
            if (byte == ctl::STX) {
                reader.feed(byte);
                pending = Pending::FrameUnderWay;
            } else {
                noteIgnored(byte);
                pending = Pending::Nothing;
            }
        }
        wipeInbox();
    }
    if (pending == Pending::Enq) {
        // The repeats before the last ENQ are the same answer's: dropped.
        const bool givenUp = enqRun >= static_cast<std::uint64_t>(kTries);
        enqRun -= givenUp ? 0 : 1;
        dropEnqRun();
        if (givenUp)
            pending = Pending::Nothing;
        else
            traceReceived(ctl::ENQ);
    }
    flushIgnored();
    ignoredWhat_ = "ignored";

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
            keepLateAnswer(reader);
            reader.reset();
            waitForEot();
        }
        break;
    }
    if (!portWorks)
        return failed(OutcomeCode::LineLost);
    if (pending != Pending::Nothing && stopRequested()) {
        note("stopped");
        return notCompleted(OutcomeCode::Stopped);
    }
    // Nothing more is discarded: what comes from here on is met by the ENQ's
    // wait, a late answer's ENQ among it, which a flush would have lost.
    wipeInbox();
    return std::nullopt;
}

IdleEnd Session::serveLine() {
    wipeInbox();
    // No deadline: the wait ends for a byte, a wake or a port failure.
    const IoResult r = line_.read(inbox_.data(), inbox_.size(), TimePoint::max());
    switch (r.status) {
    case IoStatus::Error:
        note("read failed between requests");
        return IdleEnd::LineLost;
    case IoStatus::Woken:
    case IoStatus::Timeout:
        return IdleEnd::Woken;
    case IoStatus::Ok:
        break;
    }
    inboxBegin_ = 0;
    inboxEnd_ = std::min(r.count, inbox_.size());
    bool portWorks = true;
    FrameReader reader(FrameReader::Kind::Answer);
    std::uint8_t byte = 0;
    // What came, without waiting for more, in order: a late answer's ENQ or
    // frame is served, and what came after it in the same read is served
    // next (an adapter may deliver one answer's EOT and the next one's ENQ
    // together); other bytes are counted.
    while (portWorks && nextByte(byte, clock_.now(), OnStop::Ignore) == Got::Byte) {
        if (byte == ctl::ENQ) {
            traceReceived(byte);
            portWorks = send(ctl::ACK) && receiveLateAnswer(reader, line_.lineTime(1) + T_ACK);
            reader.reset();
        } else if (byte == ctl::STX) {
            // Its ENQ was missed: the frame is read all the same.
            reader.feed(byte);
            portWorks = receiveLateAnswer(reader, T_CHAR);
            reader.reset();
        } else {
            noteIgnored(byte);
        }
    }
    flushIgnored();
    wipeInbox();
    return portWorks ? IdleEnd::Served : IdleEnd::LineLost;
}

Outcome Session::run(const Request &request, Duration answerTimeout) {
    wipeInbox();
    const Outcome outcome = runSteps(request, answerTimeout);
    flushIgnored();
    wipeInbox();
    note("result " + std::to_string(static_cast<int>(outcome.result)) +
         (outcome.detail.empty() ? "" : ": " + outcome.detail));
    return outcome;
}

Outcome Session::runSteps(const Request &request, Duration answerTimeout) {
    if (metBefore_) {
        lateAcceptance_ = metBefore_;
        return heldBack();
    }
    if (stopRequested()) {
        note("stopped before the request began: nothing sent");
        return notCompleted(OutcomeCode::Stopped);
    }

    // 1. Opening the session, on a line cleared of what an earlier request left.
    // A late acceptance read there holds the request back: the operator
    // learns that the earlier payment went through before anyone charges again.
    lateAcceptance_.reset();
    const auto cleared = dropStaleInput();
    if (lateAcceptance_)
        return heldBack();
    if (cleared)
        return *cleared;
    bool enqAcknowledged = false;
    bool gaveWay = false;
    for (int enqTry = 1; enqTry <= kTries && !enqAcknowledged; ++enqTry) {
        if (enqTry > 1 && stopRequested())
            return stoppedHoldingLine();
        if (!send(ctl::ENQ))
            return lineLost(true);
        std::uint8_t byte = 0;
        const Got got = awaitControl(kAnyByte, replyDeadline(1, T_ACK), OnStop::Interrupt, byte);
        if (auto end = stoppedOrLost(got, Holder::CashRegister))
            return *end;
        if (got == Got::Timeout) {
            note("no ACK within " + millis(T_ACK));
            continue;
        }
        enqAcknowledged = byte == ctl::ACK;
        if (byte == ctl::ENQ) {
            // Both sides wanted the line: the terminal has a late answer of an
            // earlier request. It goes first; the first time costs no try.
            note("the terminal's ENQ met ours: its answer first");
            FrameReader reader(FrameReader::Kind::Answer);
            if (!send(ctl::ACK) || !receiveLateAnswer(reader, line_.lineTime(1) + T_ACK))
                return lateAcceptance_ ? heldBack() : lineLost(true);
            if (lateAcceptance_)
                return heldBack();
            line_.discardInput();
            wipeInbox();
            if (!gaveWay) {
                gaveWay = true;
                --enqTry;
            }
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
        if (stopRequested())
            return stoppedHoldingLine();
        if (!sendFrame(requestFrame))
            return lineLost(true);
        std::uint8_t byte = 0;
        const Got got = awaitControl(kAckOrNak, replyDeadline(requestFrame.size(), T_ACK),
                                     OnStop::Interrupt, byte);
        if (auto end = stoppedOrLost(got, Holder::CashRegister))
            return *end;
        if (got == Got::Timeout)
            note("no ACK within " + millis(T_ACK));
        frameAcknowledged = got == Got::Byte && byte == ctl::ACK;
    }
    if (!frameAcknowledged) {
        send(ctl::EOT);
        return failed(OutcomeCode::NotDelivered, "request frame never acknowledged");
    }

    // 3. The terminal now runs the transaction.
    if (!send(ctl::EOT))
        return lineLost(true);

    // 4. Its ENQ when it has the answer.
    {
        std::uint8_t byte = 0;
        const Got got =
            awaitControl(kEnq, replyDeadline(1, answerTimeout), OnStop::Interrupt, byte);
        if (auto end = stoppedOrLost(got, Holder::Terminal))
            return *end;
        if (got == Got::Timeout) {
            note("no answer within " + millis(answerTimeout));
            return notCompleted(OutcomeCode::NoAnswer);
        }
    }
    if (!send(ctl::ACK))
        return lineLost(false);

    // 5. The answer frame. Once the terminal's ENQ is acknowledged the answer is
    // under way: a stop lets the frame being read finish, and waits for one
    // that has not begun yet (its T_ACK at most).
    std::optional<Answer> answer;
    FrameReader reader(FrameReader::Kind::Answer);
    std::string lastFault; // of the last bad frame, for the outcome
    for (int frameTry = 1; frameTry <= kTries; ++frameTry) {
        const FrameRead read = readFrame(reader, line_.lineTime(1) + T_ACK);
        if (read == FrameRead::Error)
            return lineLost(false);
        if (read == FrameRead::Ended) {
            note("the terminal ended the session");
            return lastFault.empty() ? notCompleted(OutcomeCode::NoAnswer, "the terminal gave up")
                                     : notCompleted(OutcomeCode::BadAnswer, lastFault);
        }
        if (read == FrameRead::Good) {
            if (!send(ctl::ACK))
                return lineLost(false);
            // A good frame's fields can all be read: readFrame checks them.
            answer = decodeAnswer(reader.message());
            reader.reset();
            if (!answer)
                return notCompleted(OutcomeCode::InternalError, "answer fields unread");
            break;
        }
        if (read != FrameRead::Repeat)
            lastFault = frameFault_;
        if (stopRequested()) {
            note("stopped");
            return notCompleted(OutcomeCode::Stopped);
        }
        if (frameTry == kTries)
            send(ctl::NAK); // the last NAK still tells the terminal it failed
        else if (!send(read == FrameRead::Repeat ? ctl::ACK : ctl::NAK))
            return lineLost(false);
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
        Outcome otherTill = notCompleted(OutcomeCode::OtherTill, detail);
        otherTill.answer = answer;
        // The terminal did a transaction, for another till: kept as a late
        // answer too, so that it is shown and counted as money moved.
        if (answer->status == kStatusAccepted)
            keepLateAnswer(*answer);
        return otherTill;
    }
    if (answer->status != kStatusAccepted) {
        const std::string detail = "status " + describeBytes({&answer->status, 1});
        note("not completed: " + detail);
        Outcome refused = notCompleted(OutcomeCode::Refused, detail);
        refused.answer = answer;
        return refused;
    }
    note(std::string("accepted: card type ") + describeBytes({&answer->paymentMode, 1}));
    Outcome accepted = outcome(TransactionResult::Accepted, OutcomeCode::Accepted);
    accepted.paymentMode = answer->paymentMode;
    // 8. The terminal has done a transaction either way: another amount or
    // currency than asked still gives 1, with its own outcome. A duplicate's
    // answer carries the reprinted receipt's amount.
    if (request.type != TransactionType::Duplicate &&
        (answer->amountCents != request.amountCents || answer->currency != kEuroCurrency)) {
        accepted.code = OutcomeCode::AcceptedOtherAmount;
        accepted.detail = "asked " + centsText(request.amountCents) + " in currency " +
                          std::string(kEuroCurrency) + ", answered " +
                          centsText(answer->amountCents) + " in currency " +
                          describeBytes(answer->currency);
        note("accepted for another amount or currency: " + accepted.detail);
    }
    accepted.answer = answer;
    return accepted;
}

} // namespace vantelo
