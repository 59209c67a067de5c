/*
 * Reconstructs the exchanges between a cash register and a terminal from the raw bytes each side
 * sends, checks them against the protocol's timings, and queues events for the report. feed()
 * first calls tick() to report deadlines that have passed. It then hands each byte to byte(),
 * which keeps per-side Direction state: frames go through a FrameReader, control codes go to
 * control(), and other bytes gather as noise. frameEnded() and cutFrame() turn frames into events,
 * and frameEnded() also matches answers to requests in numbered SpyCase records opened by
 * openCase(). Every event goes through push(). The caller drains events with takeEvents(), may
 * wait until deadline(), and calls finish() at the end.
 */
#include "spy_watch.h"

#include <algorithm>
#include <cstdio>

namespace concert_spy {

namespace {

using vantelo::FrameFault;
using vantelo::FrameReader;
namespace ctl = vantelo::ctl;

using vantelo::kTries;

struct NoteName {
    NoteKind kind;
    std::string_view name;
};
// Each entry's position must equal its kind's value because noteName indexes this table by the
// enum. notesInOrder makes the build fail when an entry is out of place.
constexpr std::array<NoteName, kNoteKinds> kNoteNames{{
    {NoteKind::LateAck, "late-ack"},
    {NoteKind::FrameResent, "frame-resent"},
    {NoteKind::CharGap, "char-gap"},
    {NoteKind::FrameTooLong, "frame-too-long"},
    {NoteKind::BadCheckByte, "bad-check-byte"},
    {NoteKind::BadFrame, "bad-frame"},
    {NoteKind::EnqUnanswered, "enq-unanswered"},
    {NoteKind::OtherTill, "other-till"},
    {NoteKind::OtherAmount, "other-amount"},
    {NoteKind::LateAnswer, "late-answer"},
    {NoteKind::EotMissing, "eot-missing"},
    {NoteKind::Noise, "noise"},
    {NoteKind::OutOfSequence, "out-of-sequence"},
}};
constexpr bool notesInOrder() {
    for (std::size_t i = 0; i < kNoteNames.size(); ++i)
        if (static_cast<std::size_t>(kNoteNames[i].kind) != i)
            return false;
    return true;
}
static_assert(notesInOrder(), "kNoteNames is indexed by NoteKind");

Side other(Side side) {
    return side == Side::CashRegister ? Side::Terminal : Side::CashRegister;
}

// Three decimals with the unit, so 1.25 s gives "1.250 s".
std::string seconds(Duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(d).count());
    return text;
}

// Splits whole euros and cents by division and remainder, so 1234 gives "12.34" and 5 gives
// "0.05".
std::string cents(std::int64_t amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(amount / 100),
                  static_cast<long long>(amount % 100));
    return text;
}

} // namespace

std::string_view sideName(Side side) {
    return side == Side::CashRegister ? "cash-register" : "terminal";
}

std::string_view noteName(NoteKind kind) {
    return kNoteNames[static_cast<std::size_t>(kind)].name;
}

// A debit with the cheque payment mode is named "cheque"; otherwise the type decides. A type value
// outside the listed enumerators falls through to "debit".
std::string_view requestKindName(const vantelo::Request &request) {
    if (request.paymentMode == vantelo::kChequePaymentMode &&
        request.type == vantelo::TransactionType::Debit)
        return "cheque";
    switch (request.type) {
    case vantelo::TransactionType::Debit:
        return "debit";
    case vantelo::TransactionType::Credit:
        return "credit";
    case vantelo::TransactionType::Cancellation:
        return "cancel";
    case vantelo::TransactionType::Duplicate:
        return "duplicate";
    }
    return "debit";
}

std::string requestSummary(const vantelo::Request &request) {
    return std::string(requestKindName(request)) + " " + cents(request.amountCents) +
           " EUR, till " + std::to_string(request.tillNumber);
}

// A status other than the accepted or not-completed codes is shown by its character and still
// described as not completed. Any currency other than the euro code is shown by its code.
std::string answerSummary(const vantelo::Answer &answer) {
    std::string status = answer.status == vantelo::kStatusAccepted ? "accepted"
                         : answer.status == vantelo::kStatusNotCompleted
                             ? "not completed"
                             : "status '" + std::string(1, answer.status) + "' (not completed)";
    const std::string currency =
        answer.currency == vantelo::kEuroCurrency ? "EUR" : "currency " + answer.currency;
    return status + ", " + cents(answer.amountCents) + " " + currency + ", card type " +
           std::string(1, answer.paymentMode) + ", till " + std::to_string(answer.tillNumber);
}

// The frame limit comes from the line's frame time, byteTime is the time of one byte on the line,
// and answer comes from the caller. ack and charGap are not set here and keep what Timings gives
// them.
Timings timingsFor(const vantelo::LineTimeOf &lineTime, Duration answerTimeout) {
    Timings t;
    t.frame = vantelo::frameTime(lineTime);
    t.byteTime = lineTime(1);
    t.answer = answerTimeout;
    return t;
}

SpyWatch::SpyWatch(const Timings &timings) : timings_(timings) {}

// The swap hands over every queued event without copying and leaves the queue empty for the next
// batch.
std::vector<SpyEvent> SpyWatch::takeEvents() {
    std::vector<SpyEvent> out;
    out.swap(events_);
    return out;
}

SpyCase *SpyWatch::currentCase() {
    return cases_.empty() ? nullptr : &cases_.back();
}

// Only noise whose first byte is no later than the event is flushed, so events stay in time order.
// Noise events skip this step because flushNoise itself calls push. An event not already tied to a
// case takes the open case's number and stretches that case's end.
void SpyWatch::push(SpyEvent event) {
    // Stray bytes that came before this event are said before it.
    if (event.kind != SpyEvent::Kind::Noise)
        for (const Side side : {Side::CashRegister, Side::Terminal})
            if (!direction(side).noise.empty() && direction(side).noiseAt <= event.at)
                flushNoise(side);
    if (auto *open = currentCase()) {
        if (event.request == 0)
            event.request = open->number;
        open->end = std::max(open->end, event.at);
    }
    events_.push_back(std::move(event));
}

void SpyWatch::note(TimePoint at, Side from, NoteKind kind, std::string text) {
    noteOn(currentCase(), at, from, kind, std::move(text));
}

// Each note is counted even when no case is open. The first note of a case becomes its firstNote,
// and every note is added to the case's failures as "kind (side): text".
void SpyWatch::noteOn(SpyCase *open, TimePoint at, Side from, NoteKind kind, std::string text) {
    ++noteCounts_[static_cast<std::size_t>(kind)];
    if (open) {
        if (open->failures.empty())
            open->firstNote = kind;
        open->failures.push_back(std::string(noteName(kind)) + " (" + std::string(sideName(from)) +
                                 "): " + text);
    }
    SpyEvent event;
    event.kind = SpyEvent::Kind::Note;
    event.at = at;
    event.from = from;
    event.note = kind;
    event.text = std::move(text);
    event.request = open ? open->number : 0;
    push(std::move(event));
}

// Case numbers are 1-based positions in cases_, which frameEnded relies on when it indexes
// cases_[number - 1]. Passing request as false opens a case that is not counted as a request.
// Every open clears the waiting request and the answer state, so an exchange never inherits the
// previous one's request.
void SpyWatch::openCase(TimePoint at, bool request) {
    // A request that ends unanswered may still get its answer, later.
    if (!cases_.empty() && request_ && !answered_) {
        // Keeps the case number with the request so that an answer arriving later can still be
        // placed in that case. Only the 16 newest entries are kept.
        unanswered_.emplace_back(cases_.back().number, *request_);
        if (unanswered_.size() > 16)
            unanswered_.erase(unanswered_.begin());
    }
    SpyCase next;
    next.number = static_cast<int>(cases_.size()) + 1;
    next.name = "no request delivered";
    next.start = next.end = at;
    cases_.push_back(std::move(next));
    if (request)
        ++requestsSeen_;
    request_.reset();
    lastRequest_.reset();
    answerWaitSince_.reset();
    answered_ = false;
}

// All pending stray bytes of a side become one Noise event, stamped at the first byte. The note is
// raised once per case number, with 0 used before any case. For example, three bursts within case
// 4 give three events but a single note.
void SpyWatch::flushNoise(Side from) {
    auto &d = direction(from);
    if (d.noise.empty())
        return;
    SpyEvent event;
    event.kind = SpyEvent::Kind::Noise;
    event.at = d.noiseAt;
    event.from = from;
    event.length = static_cast<std::size_t>(d.noise.total());
    event.text = d.noise.describe();
    d.noise.clear();
    const auto at = event.at;
    const auto count = event.length;
    push(std::move(event));
    // Noted once per exchange: the bytes are counted in their events anyway.
    const int exchange = cases_.empty() ? 0 : cases_.back().number;
    if (noiseNotedIn_ != exchange) {
        noiseNotedIn_ = exchange;
        note(at, from, NoteKind::Noise,
             std::to_string(count) + " stray bytes from the " + std::string(sideName(from)) +
                 ", outside a frame");
    }
}

bool SpyWatch::mayStartFrame(const Direction &d) const {
    // The holder of the line, before its frame was acknowledged (after that
    // it owes the EOT).
    return d.holdsLine && !d.lastFrameAcked;
}

// A tentative frame turned out not to be one, so its bytes, STX included, join the side's noise.
// If no noise was pending, the noise time becomes the frame's start. The kept copy is zeroed
// before it is cleared, and the reader is reset so the next byte starts fresh.
void SpyWatch::dropTentative(Side from) {
    auto &d = direction(from);
    if (d.noise.empty())
        d.noiseAt = d.frameStart;
    d.noise.add(reinterpret_cast<const std::uint8_t *>(d.tentativeBytes.data()),
                d.tentativeBytes.size());
    std::fill(d.tentativeBytes.begin(), d.tentativeBytes.end(), '\0');
    d.tentativeBytes.clear();
    d.tentative = d.tentativeEtx = false;
    d.reader.reset();
}

// tick runs first so that deadlines which passed before these bytes arrived are reported before
// the bytes' own events. Every byte of one chunk shares the same time.
void SpyWatch::feed(TimePoint at, Side from, const std::uint8_t *bytes, std::size_t size) {
    tick(at);
    for (std::size_t i = 0; i < size; ++i)
        byte(at, from, bytes[i]);
}

void SpyWatch::byte(TimePoint at, Side from, std::uint8_t b) {
    auto &d = direction(from);
    if (d.reader.started() && d.tentative) {
        // A control code before its ETX: no frame after all; the code is read
        // as itself.
        if (!d.tentativeEtx &&
            (b == ctl::ENQ || b == ctl::ACK || b == ctl::NAK || b == ctl::EOT || b == ctl::STX)) {
            dropTentative(from);
        } else {
            d.tentativeEtx = d.tentativeEtx || b == ctl::ETX;
            d.tentativeBytes.push_back(static_cast<char>(b));
            d.lastByte = at;
            if (d.reader.feed(b) != FrameReader::Status::NeedMore)
                frameEnded(at, from, b);
            return;
        }
    }
    if (d.reader.started()) {
        d.lastByte = at;
        const auto status = d.reader.feed(b);
        // Noted once per frame, when a byte arrives more than T_FRAME after the STX. tick covers a
        // frame that stops arriving instead.
        if (!d.frameTooLongNoted && at - d.frameStart > timings_.frame) {
            d.frameTooLongNoted = true;
            note(at, from, NoteKind::FrameTooLong,
                 "the frame has taken " + seconds(at - d.frameStart) +
                     " since its STX (T_FRAME is " + seconds(timings_.frame) + ")");
        }
        if (status != FrameReader::Status::NeedMore)
            frameEnded(at, from, b);
        return;
    }
    // A frame only from the side that holds the line, where it may send one.
    // An STX at any other time begins a frame only tentatively: a whole good
    // frame there is decoded (and noted out of sequence), anything else is
    // stray bytes, as the receiver takes them.
    if (b == ctl::STX) {
        // A tentative frame leaves pending noise unflushed, so it can join the same noise if the
        // frame is dropped. Its bytes are copied for that purpose, starting with this STX.
        d.tentative = !mayStartFrame(d);
        d.tentativeEtx = false;
        if (!d.tentative)
            flushNoise(from);
        else
            d.tentativeBytes.assign(1, static_cast<char>(b));
        d.reader.feed(b);
        d.frameStart = d.lastByte = at;
        d.frameTooLongNoted = false;
        return;
    }
    if (b == ctl::ENQ || b == ctl::ACK || b == ctl::NAK || b == ctl::EOT) {
        flushNoise(from);
        control(at, from, b);
        return;
    }
    // Any other byte outside a frame is noise. The noise time is set only by the first byte of a
    // run.
    if (d.noise.empty())
        d.noiseAt = at;
    d.noise.add(b);
}

// A side that owes an EOT and sends something else instead.
void SpyWatch::owesEot(TimePoint at, Side from) {
    auto &d = direction(from);
    // Clearing eotDue also stops tick from noting the same missing EOT a second time.
    if (!d.eotDue)
        return;
    d.eotDue.reset();
    note(at, from, NoteKind::EotMissing, "no EOT after the acknowledged frame");
}

void SpyWatch::control(TimePoint at, Side from, std::uint8_t b) {
    auto &d = direction(from);
    auto &o = direction(other(from));
    // A new exchange from the side that owes an EOT: the EOT is missing now.
    // Anything else waits for the EOT's own deadline (stray bytes may come first).
    if (b == ctl::ENQ)
        owesEot(at, from);
    // A cash register's ENQ that is no retry of an unanswered one opens a request.
    if (b == ctl::ENQ && from == Side::CashRegister && (cases_.empty() || d.enqUnanswered == 0))
        openCase(at);

    SpyEvent event;
    event.kind = SpyEvent::Kind::Control;
    event.at = at;
    event.from = from;
    event.control = b;
    push(std::move(event));

    switch (b) {
    case ctl::ENQ:
        // Sending an ENQ gives up the line and starts a new exchange. firstSentSince is kept
        // across retries, so a late ACK can be measured from the first ENQ.
        d.holdsLine = false;
        ++d.enqUnanswered;
        // An ACK is judged against the first ENQ of a series sent again unanswered.
        if (d.pending != Direction::Pending::Enq)
            d.firstSentSince = at;
        d.pending = Direction::Pending::Enq;
        d.pendingSince = at;
        d.frameOpen = false;
        d.lastFrameNaked = false;
        d.lastFrameAcked = false; // a new exchange: its frame is to come
        break;
    case ctl::ACK:
        // An ACK from this side answers the other side's pending ENQ or frame. With nothing
        // pending it changes no state.
        if (o.pending == Direction::Pending::None)
            break;
        // One byte time is allowed beyond T_ACK for the ACK byte itself to cross the line.
        // Lateness is measured first from the latest send and then, failing that, from the first
        // send of a retried series.
        if (at - o.pendingSince > timings_.ack + timings_.byteTime)
            note(at, from, NoteKind::LateAck,
                 "ACK " + seconds(at - o.pendingSince) + " after the " +
                     (o.pending == Direction::Pending::Enq ? "ENQ" : "frame") + " (T_ACK is " +
                     seconds(timings_.ack) + ")");
        else if (at - o.firstSentSince > timings_.ack + timings_.byteTime)
            // The first send went unanswered past T_ACK and was sent again.
            note(at, from, NoteKind::LateAck,
                 "ACK " + seconds(at - o.firstSentSince) +
                     (o.pending == Direction::Pending::Enq
                          ? " after the first ENQ, which went unanswered and was sent again"
                          : " after the frame was first sent, which went unacknowledged") +
                     " (T_ACK is " + seconds(timings_.ack) + ")");
        // An ACKed ENQ gives the other side the line. An ACKed good frame means that side owes its
        // EOT within T_ACK plus one byte time. When the terminal ACKs the good request, the
        // request starts waiting for its answer.
        if (o.pending == Direction::Pending::Enq) {
            o.enqUnanswered = 0;
            o.holdsLine = true;
        } else {
            o.lastFrameAcked = true;
            if (o.lastFrameGood) {
                o.eotDue = at + timings_.ack + timings_.byteTime;
                if (from == Side::Terminal && lastRequest_ && !request_) {
                    request_ = lastRequest_;
                    answerWaitSince_ = at;
                }
            }
        }
        o.pending = Direction::Pending::None;
        break;
    case ctl::NAK:
        // Marks the refused frame, so the next frame from that side is taken as a resend. A NAK of
        // an ENQ only clears the pending state.
        if (o.pending == Direction::Pending::Frame)
            o.lastFrameNaked = true;
        o.pending = Direction::Pending::None;
        break;
    case ctl::EOT:
        d.holdsLine = false;
        d.eotDue.reset();
        // The cash register's EOT restarts the answer wait, so T_ANSWER is measured from the end
        // of its exchange rather than from the ACK.
        if (from == Side::CashRegister && request_ && !answered_)
            answerWaitSince_ = at;
        d.pending = Direction::Pending::None;
        d.frameOpen = false;
        d.lastFrameNaked = false;
        d.lastFrameAcked = false;
        break;
    default:
        break;
    }
}

void SpyWatch::frameEnded(TimePoint at, Side from, std::uint8_t last) {
    auto &d = direction(from);
    const auto &reader = d.reader;
    bool outOfSequence = false;
    // A tentative frame is kept only when it has no fault and decodes as a request (from the cash
    // register) or an answer (from the terminal). Anything else becomes noise with no frame event.
    if (d.tentative) {
        const bool whole =
            reader.fault() == FrameFault::None &&
            (from == Side::CashRegister ? vantelo::decodeRequest(reader.message()).has_value()
                                        : vantelo::decodeAnswer(reader.message()).has_value());
        if (!whole) {
            dropTentative(from);
            return;
        }
        std::fill(d.tentativeBytes.begin(), d.tentativeBytes.end(), '\0');
        d.tentativeBytes.clear();
        d.tentative = d.tentativeEtx = false;
        outOfSequence = true;
        // Said before it, as the stray bytes that came before it.
        flushNoise(from);
        // A request of its own, counted as one, when none is open for it.
        if (from == Side::CashRegister && (cases_.empty() || lastRequest_ || request_))
            openCase(at);
    }
    SpyEvent event;
    event.kind = SpyEvent::Kind::Frame;
    // Stamped at its last byte, when it is known whole: events stay in time order.
    event.at = at;
    event.from = from;
    event.fault = reader.fault();
    event.length = reader.length();
    // A frame is complete unless it lacked its ETX. Only then is the last byte fed its check byte.
    // good also requires the message to decode for its side.
    event.complete = reader.fault() != FrameFault::NoEtx;
    event.checkByte = event.complete ? last : 0;
    event.took = at - d.frameStart;
    event.good = reader.fault() == FrameFault::None;
    std::string message;
    if (event.good) {
        message = std::string(reader.message());
        if (from == Side::CashRegister) {
            event.requestFields = vantelo::decodeRequest(message);
            event.good = event.requestFields.has_value();
        } else {
            event.answerFields = vantelo::decodeAnswer(message);
            event.longAnswer = reader.length() == vantelo::kLongAnswerLength;
            event.good = event.answerFields.has_value();
        }
    }
    d.reader.reset();

    // Was it the previous frame again?
    std::string resent;
    // Resends are judged only while the side's previous frame is still in its exchange, since ENQ
    // and EOT clear frameOpen. A resend is a frame after a NAK, a frame while the previous one is
    // unacknowledged, or a good frame identical to the acknowledged one.
    if (d.frameOpen) {
        if (d.lastFrameNaked)
            resent = "sent again after a NAK";
        else if (d.pending == Direction::Pending::Frame)
            resent = "sent again with no ACK of the previous one";
        else if (event.good && d.lastFrameGood && d.lastFrameAcked && message == d.lastFrame)
            resent = "sent again though it was acknowledged";
    }
    // These are copied out before push takes the event by move.
    const auto requestFields = event.requestFields;
    const auto answerFields = event.answerFields;
    const bool decodable = event.good;
    const auto fault = event.fault;
    const auto check = event.checkByte;
    push(std::move(event));

    // At most one frame note is raised per frame: a bad check byte first, then another fault, then
    // a frame that did not decode.
    if (fault == FrameFault::CheckByte) {
        char text[64];
        std::snprintf(text, sizeof text, "the check byte 0x%02X does not match the frame", check);
        note(at, from, NoteKind::BadCheckByte, text);
    } else if (fault != FrameFault::None) {
        note(at, from, NoteKind::BadFrame, vantelo::faultText(fault));
    } else if (!decodable) {
        note(at, from, NoteKind::BadFrame,
             from == Side::CashRegister ? "a frame that is not a request"
                                        : "a frame that is not an answer");
    }
    if (!resent.empty())
        note(at, from, NoteKind::FrameResent, resent);

    if (requestFields) {
        lastRequest_ = requestFields;
        // The case takes the request's name only until a request is waiting in it.
        if (auto *open = currentCase(); open && !request_)
            open->name = requestSummary(*requestFields);
    }
    // A resend counts as the answer when the send before it was no answer
    // (a bad check byte, cut short): the good copy is what the terminal meant.
    // An answer for an earlier request that ended unanswered (same till and
    // amount), not for the one waiting: it belongs to that request's case,
    // as concert's report places it, and the request waiting still waits.
    const auto answers = [&](const vantelo::Request &r) {
        return answerFields->tillNumber == r.tillNumber &&
               (r.type == vantelo::TransactionType::Duplicate ||
                answerFields->amountCents == r.amountCents);
    };
    std::optional<std::size_t> earlier;
    // The earlier unanswered requests are searched, newest first, only when the answer is not a
    // repeat of a good answer and does not fit the request now waiting.
    if (answerFields && (resent.empty() || !d.lastFrameGood) &&
        (answered_ || !request_ || !answers(*request_)))
        for (std::size_t i = unanswered_.size(); i-- > 0;)
            if (answers(unanswered_[i].second)) {
                earlier = i;
                break;
            }
    // The matched entry is removed so that it can take only one answer. That case keeps its first
    // answer text and gets the LateAnswer note, which names the current case when it differs.
    if (earlier) {
        const int number = unanswered_[*earlier].first;
        unanswered_.erase(unanswered_.begin() + static_cast<std::ptrdiff_t>(*earlier));
        SpyCase *target = &cases_[static_cast<std::size_t>(number - 1)];
        if (target->answer.empty())
            target->answer = answerSummary(*answerFields);
        noteOn(target, at, from, NoteKind::LateAnswer,
               "the answer to this request came after it had ended" +
                   (cases_.back().number != number
                        ? std::string(", during request ") + std::to_string(cases_.back().number)
                        : std::string()));
    } else if (answerFields && (resent.empty() || !d.lastFrameGood)) {
        // With no request waiting, or with one already answered, the answer gets a case of its own
        // that is not counted as a request.
        if (answered_ || !request_) {
            // A case of its own: the request before it may have gone well.
            openCase(at, false);
            ++answersWithoutRequest_;
            cases_.back().name = "answer with no request waiting";
            cases_.back().answer = answerSummary(*answerFields);
            answered_ = true;
            note(at, from, NoteKind::LateAnswer, "an answer with no request waiting for it");
        } else {
            // Measured from the answer's STX, not its last byte, to the start of the wait, which
            // is the terminal's ACK or the cash register's EOT.
            if (answerWaitSince_ && d.frameStart - *answerWaitSince_ > timings_.answer)
                note(at, from, NoteKind::LateAnswer,
                     "the answer came " + seconds(d.frameStart - *answerWaitSince_) +
                         " after the request, past the cash register's T_ANSWER of " +
                         seconds(timings_.answer));
            if (answerFields->tillNumber != request_->tillNumber)
                note(at, from, NoteKind::OtherTill,
                     "an answer for till " + std::to_string(answerFields->tillNumber) +
                         ", the request was for till " + std::to_string(request_->tillNumber));
            // A duplicate request is matched by till alone, so neither amount nor currency is
            // checked for it.
            if (request_->type != vantelo::TransactionType::Duplicate &&
                (answerFields->amountCents != request_->amountCents ||
                 answerFields->currency != vantelo::kEuroCurrency))
                note(at, from, NoteKind::OtherAmount,
                     "an answer for " + cents(answerFields->amountCents) + " (currency " +
                         answerFields->currency + "), the request was for " +
                         cents(request_->amountCents) + " (currency " +
                         std::string(vantelo::kEuroCurrency) + ")");
            answered_ = true;
            if (auto *open = currentCase())
                open->answer = answerSummary(*answerFields);
        }
    }

    // After the answer's own case is open, so that the note belongs to it.
    if (outOfSequence && resent.empty())
        note(at, from, NoteKind::OutOfSequence,
             std::string(from == Side::CashRegister ? "a request" : "an answer") +
                 (d.holdsLine ? " frame after its frame was acknowledged, before the EOT"
                              : " frame from a side whose ENQ was not acknowledged"));

    // Every frame, good or bad, now waits for an ACK. firstSentSince is kept across a series of
    // resends.
    if (d.pending != Direction::Pending::Frame)
        d.firstSentSince = at;
    d.pending = Direction::Pending::Frame;
    d.pendingSince = at;
    d.lastFrameNaked = false;
    d.lastFrameAcked = false;
    d.lastFrameGood = decodable;
    // Only a decodable frame is kept for comparison by the resend check.
    d.lastFrame = decodable ? message : std::string();
    d.frameOpen = true;
    // The message held at most an answer's short form: no card field to wipe.
    std::fill(message.begin(), message.end(), '\0');
}

// A tentative frame becomes noise with no event. A real one becomes an incomplete frame event and
// then waits for its ACK from the last byte actually sent, not from the cut time, which tick sets
// one T_CHAR later.
void SpyWatch::cutFrame(TimePoint at, Side from, std::string why) {
    auto &d = direction(from);
    if (d.tentative) {
        dropTentative(from);
        return;
    }
    SpyEvent event;
    event.kind = SpyEvent::Kind::Frame;
    // Stamped when it was judged cut short, so that events stay in time order.
    event.at = at;
    event.from = from;
    event.length = d.reader.length();
    event.complete = false;
    event.good = false;
    event.cutShort = std::move(why);
    event.took = at - d.frameStart;
    d.reader.reset();
    push(std::move(event));
    if (d.pending != Direction::Pending::Frame)
        d.firstSentSince = d.lastByte;
    d.pending = Direction::Pending::Frame;
    d.pendingSince = d.lastByte;
    d.lastFrameNaked = false;
    d.lastFrameAcked = false;
    d.lastFrameGood = false;
    d.lastFrame.clear();
    d.frameOpen = true;
}

void SpyWatch::tick(TimePoint now) {
    for (const Side side : {Side::CashRegister, Side::Terminal}) {
        auto &d = direction(side);
        if (d.reader.started()) {
            // A frame is cut once the gap since its last byte exceeds T_CHAR.
            const bool cut = now - d.lastByte > timings_.charGap;
            // Too long only when T_FRAME ran out before the frame was cut short.
            if (!d.tentative && !d.frameTooLongNoted && now - d.frameStart > timings_.frame &&
                (!cut || d.frameStart + timings_.frame < d.lastByte + timings_.charGap)) {
                d.frameTooLongNoted = true;
                note(d.frameStart + timings_.frame, side, NoteKind::FrameTooLong,
                     "the frame did not end within T_FRAME (" + seconds(timings_.frame) +
                         ") of its STX");
            }
            if (cut && d.tentative) {
                dropTentative(side);
            } else if (cut) {
                // The cut and its note are stamped when T_CHAR ran out, not at the time of this
                // tick, so events keep their true order.
                const auto at = d.lastByte + timings_.charGap;
                cutFrame(at, side, "cut short: nothing for more than T_CHAR");
                note(at, side, NoteKind::CharGap,
                     "no byte for more than T_CHAR (" + seconds(timings_.charGap) +
                         ") inside a frame");
            }
        }
        // After kTries ENQs without an ACK, the note is stamped where the last ENQ's T_ACK ended.
        // The counter is reset, so the next ENQ opens a new case.
        if (d.pending == Direction::Pending::Enq && d.enqUnanswered >= kTries &&
            now - d.pendingSince > timings_.ack + timings_.byteTime) {
            d.enqUnanswered = 0;
            d.pending = Direction::Pending::None;
            note(d.pendingSince + timings_.ack + timings_.byteTime, side, NoteKind::EnqUnanswered,
                 std::to_string(kTries) + " ENQs with no ACK");
        }
        // The missing EOT is stamped at its deadline and cleared, so it is noted once.
        if (d.eotDue && now > *d.eotDue) {
            const auto at = *d.eotDue;
            d.eotDue.reset();
            note(at, side, NoteKind::EotMissing,
                 "no EOT within T_ACK (" + seconds(timings_.ack) + ") of the ACK of its frame");
        }
    }
}

// Returns the earliest time at which tick would act, or nothing when no timer is running, so a
// caller can wait until then. The conditions mirror tick's.
std::optional<TimePoint> SpyWatch::deadline() const {
    std::optional<TimePoint> next;
    const auto earliest = [&next](TimePoint t) {
        // One tick past the limit: the limit itself is still within the rule.
        t += Duration(1);
        if (!next || t < *next)
            next = t;
    };
    for (const auto *d : {&cashRegister_, &terminal_}) {
        if (d->reader.started()) {
            earliest(d->lastByte + timings_.charGap);
            if (!d->frameTooLongNoted)
                earliest(d->frameStart + timings_.frame);
        }
        if (d->pending == Direction::Pending::Enq && d->enqUnanswered >= kTries)
            earliest(d->pendingSince + timings_.ack + timings_.byteTime);
        if (d->eotDue)
            earliest(*d->eotDue);
    }
    return next;
}

// Deadlines are fired first. Tentative frames are then turned into noise so that their bytes are
// included when both sides' noise is flushed, the earlier first. Frames still being read are cut
// at the time of the call.
void SpyWatch::finish(TimePoint now) {
    tick(now);
    for (const Side side : {Side::CashRegister, Side::Terminal})
        if (direction(side).tentative)
            dropTentative(side);
    // The stray bytes left, the earlier first.
    const bool terminalFirst =
        !terminal_.noise.empty() &&
        (cashRegister_.noise.empty() || terminal_.noiseAt < cashRegister_.noiseAt);
    flushNoise(terminalFirst ? Side::Terminal : Side::CashRegister);
    flushNoise(terminalFirst ? Side::CashRegister : Side::Terminal);
    for (const Side side : {Side::CashRegister, Side::Terminal}) {
        if (direction(side).reader.started())
            cutFrame(now, side, "cut short: the spy ended");
    }
}

} // namespace concert_spy
