/*
 * Runs Session through scripted terminal exchanges on a ScriptedLine driven by a FakeClock, so
 * every timing is exact fake time. A script is a list of Exchange entries, each pairing bytes the
 * session should write with the terminal's timed replies (Say); pending bytes are on the line
 * before the run. SessionFixture runs one request with stop, trace and late-answer hooks and
 * returns a RunRecord, which check compares with a Case; serveLine tests build their own line and
 * session. The cases cover tries, timeouts, late answers, stops, port failures, floods, stale
 * input, trace masking and the timeout read from the environment.
 */
#include "scripted_line.h"
#include "session.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

using namespace vantelo;
using namespace vantelo::testing;
using namespace std::chrono_literals;

namespace {

// One-byte control codes kept as strings, so scripts and expected writes can be joined with +.
const std::string ENQ{"\x05"};
const std::string ACK{"\x06"};
const std::string NAK{"\x15"};
const std::string EOT{"\x04"};
const std::string STX{"\x02"};
const std::string ETX{"\x03"};

// The one request every run sends; answerMessage's defaults (till 1, mode '1', 1250 cents) make an
// answer accepted for it.
const Request kRequest{1, 1250, '1', TransactionType::Debit};
// The framed request bytes the scripts expect the session to write.
const std::string REQ = frame(encodeRequest(kRequest));

// A card number as a terminal's long answer carries it; never in a trace.
const std::string kCardField = "4970100000000154 1228 CARTE BLEUE VISA 00000000000000";

// Builds the unframed answer message, an acceptance matching kRequest by default; tests change one
// field to get refusals, other tills or other amounts.
std::string answerMessage(int till = 1, char status = kStatusAccepted, char mode = '1',
                          std::int64_t cents = 1250) {
    Answer a;
    a.tillNumber = till;
    a.status = status;
    a.paymentMode = mode;
    a.amountCents = cents;
    return encodeAnswer(a);
}

std::string answerFrame(int till = 1, char status = kStatusAccepted, char mode = '1') {
    return frame(answerMessage(till, status, mode));
}

// A long answer carrying kCardField, used to show the card number never reaches the trace.
std::string longAnswerFrame(char mode = '1') {
    Answer a;
    a.paymentMode = mode;
    a.amountCents = 1250;
    return frame(encodeAnswer(a, kCardField));
}

// The answer frame with its check byte changed.
std::string withBadCheck(std::string f) {
    // Flipping the lowest bit makes the last byte differ from the right check byte whatever it was
    // (0x41 becomes 0x40), while length and content stay good.
    f.back() = static_cast<char>(f.back() ^ 0x01);
    return f;
}

// An accepted answer whose check byte is the given control code (digits
// alone cannot give one: the private data is chosen for it).
std::string answerWithCheckByte(std::uint8_t wanted) {
    // Tries every pair of printable characters as the first two of ten private data bytes, 95 × 95
    // = 9,025 candidates, and frames the first whose check byte is the wanted code.
    Answer a;
    a.amountCents = 1250;
    for (char c1 = 0x20; c1 < 0x7F; ++c1)
        for (char c2 = 0x20; c2 < 0x7F; ++c2) {
            a.privateData = std::string{c1, c2} + std::string(8, ' ');
            const std::string message = encodeAnswer(a);
            if (checkByte(message) == wanted)
                return frame(message);
        }
    ADD_FAILURE() << "no private data gives that check byte";
    return {};
}

// Request up to its EOT, all acknowledged at once.
std::vector<Exchange> requestSent(std::vector<Say> afterEot) {
    // Our ENQ and request frame each meet an immediate ACK; afterEot is what the terminal says
    // once our EOT is written.
    return {{ENQ, {{0ms, ACK}}}, {REQ, {{0ms, ACK}}}, {EOT, std::move(afterEot)}};
}

// The usual script: the terminal answers after 5 s with the given frame.
std::vector<Exchange> answeredWith(const std::string &answer) {
    // After our EOT the terminal waits 5 s and sends ENQ; we ACK, it sends the frame, we ACK, it
    // sends EOT, so such runs end at exactly 5 s of fake time.
    auto script = requestSent({{5s, ENQ}});
    script.push_back({ACK, {{0ms, answer}}});
    script.push_back({ACK, {{0ms, EOT}}});
    return script;
}

// Joins scripts or reply lists; the left side is taken by value and extended in place.
template <typename T> std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class CapturedTrace final : public TraceSink {
public:
    // "-> " marks bytes sent and "<- " bytes received; any other direction is a note marked "-- ",
    // which the event-order test filters out.
    void event(TraceDirection direction, std::string_view text) override {
        const char *arrow = direction == TraceDirection::Sent       ? "-> "
                            : direction == TraceDirection::Received ? "<- "
                                                                    : "-- ";
        lines.push_back(arrow + std::string(text));
    }
    std::string all() const {
        std::string s;
        for (const auto &l : lines)
            s += l + "\n";
        return s;
    }
    std::vector<std::string> lines;
};

// What one run leaves behind, copied out of the fixture so check can compare it with a Case.
struct RunRecord {
    Outcome outcome;
    Duration elapsed;
    std::string written;
    std::string expected;
    // True when every scripted exchange was used.
    bool scriptDone;
    std::string trace;
    std::vector<Answer> late; // the late answers handed over, in order
};

// Runs one request against the script and checks what every run must hold:
// no busy polling (a wait sleeps to its deadline or its wake).
struct SessionFixture {
    FakeClock clock;
    ScriptedLine line;
    CapturedTrace trace;
    // When set, the stop hook reports a stop from the very first call.
    bool stop = false;
    std::optional<Duration> stopAt; // fake time from which a stop is requested
    int floodReads = 0;             // reads the test's flood adds, beyond the usual
    // Copied from the session after the run: the bytes it read and counted as noise.
    std::uint64_t ignoredBytes = 0;
    std::vector<Answer> late;

    // pending holds bytes already on the line before the session starts, as a late answer of an
    // earlier request would leave them.
    SessionFixture(std::vector<Exchange> script, std::vector<Say> pending = {})
        : line(clock, std::move(script), std::move(pending)) {}

    RunRecord run(Duration answerTimeout = T_ANSWER) {
        SessionHooks hooks;
        // The session calls this to learn of a stop: true once stop is set, or once fake time
        // reaches stopAt, so stopAt = 500 ms turns it on at the first call at or after 500 ms.
        hooks.stopRequested = [this] {
            return stop || (stopAt && clock.now() >= TimePoint{} + *stopAt);
        };
        hooks.trace = &trace;
        // Late answers handed over by the session are kept in order for the test to inspect.
        hooks.onLateAnswer = [this](const Answer &a) { late.push_back(a); };
        Session session(line, clock, hooks);
        const Outcome outcome = session.run(kRequest, answerTimeout);
        ignoredBytes = session.ignoredBytes();
        // A session that sleeps until data, its deadline or a wake needs few reads; one that spun
        // on the fake clock would pass 100, plus what a flood test adds on purpose.
        EXPECT_LE(line.reads(), 100 + floodReads) << "a wait sleeps to its deadline";
        // No trace line may exceed 300 bytes, so long frames and floods must be shortened in the
        // trace.
        for (const auto &l : trace.lines)
            EXPECT_LE(l.size(), 300u) << "a trace line of " << l.size() << " bytes";
        return {outcome,
                clock.elapsed(),
                line.written(),
                line.expectedWrites(),
                line.scriptDone(),
                trace.all(),
                late};
    }
};

// One scripted run with its expected result and exact fake time; the defaulted fields mean nothing
// pending, no code check beyond Accepted, and any detail.
struct Case {
    const char *name;
    std::vector<Exchange> script;
    TransactionResult result;
    Duration elapsed;
    // Compared only when the result is Accepted.
    char paymentMode = '1';
    std::vector<Say> pending = {};
    std::optional<OutcomeCode> code = {}; // unset: Accepted when accepted, else unchecked
    std::string detail = {};              // a part of the outcome's detail
};

void check(const Case &c, const RunRecord &r) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.outcome.result, c.result) << r.trace;
    // Both sides go through describeBytes, so a mismatch prints control codes by name.
    EXPECT_EQ(describeBytes(r.written), describeBytes(r.expected)) << r.trace;
    // Every scripted exchange must have been used: a session that stopped early or skipped a write
    // fails here.
    EXPECT_TRUE(r.scriptDone) << r.trace;
    // Fake time is exact, so elapsed is compared for equality, not within a margin.
    EXPECT_EQ(r.elapsed, c.elapsed) << r.trace;
    if (c.result == TransactionResult::Accepted) {
        EXPECT_EQ(r.outcome.paymentMode, c.paymentMode);
    }
    // The code to check is the case's own; failing that, Accepted for an accepted result;
    // otherwise no code is checked.
    const auto code = c.code ? c.code
                      : c.result == TransactionResult::Accepted
                          ? std::optional<OutcomeCode>(OutcomeCode::Accepted)
                          : std::nullopt;
    if (code) {
        EXPECT_EQ(r.outcome.code, *code) << r.outcome.detail;
    }
    // An empty detail is found at position 0, so cases without one pass this check.
    EXPECT_NE(r.outcome.detail.find(c.detail), std::string::npos) << r.outcome.detail;
}

void runCases(const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        // A fresh fixture per case, so clock, line and trace start empty each time.
        SessionFixture f(c.script, c.pending);
        check(c, f.run());
    }
}

} // namespace

TEST(Session, ExchangesWithAWellBehavedOrSlowTerminal) {
    // The answer's ENQ comes at 5 s; a missing final EOT costs a 1 s wait (6 s); a frame sent in
    // two pieces 900 ms apart ends at 5 + 0.9 + 0.9 = 6.8 s, so such gaps do not cut it; check
    // bytes equal to ETX or ENQ are read as check bytes.
    runCases({
        {"accepted", answeredWith(answerFrame()), TransactionResult::Accepted, 5s},
        {"card type written back", answeredWith(answerFrame(1, kStatusAccepted, 'M')),
         TransactionResult::Accepted, 5s, 'M'},
        {"not completed",
         answeredWith(answerFrame(1, kStatusNotCompleted)),
         TransactionResult::NotCompleted,
         5s,
         '1',
         {},
         OutcomeCode::Refused,
         "status 7"},
        {"unknown status",
         answeredWith(answerFrame(1, 'X')),
         TransactionResult::NotCompleted,
         5s,
         '1',
         {},
         OutcomeCode::Refused,
         "status X"},
        {"check byte equal to ETX", answeredWith(answerWithCheckByte(0x03)),
         TransactionResult::Accepted, 5s},
        {"check byte equal to ENQ", answeredWith(answerWithCheckByte(0x05)),
         TransactionResult::Accepted, 5s},
        {"long answer", answeredWith(longAnswerFrame('A')), TransactionResult::Accepted, 5s, 'A'},
        {"answer for another till: acknowledged, not taken",
         answeredWith(answerFrame(2)),
         TransactionResult::NotCompleted,
         5s,
         '1',
         {},
         OutcomeCode::OtherTill,
         "till 2"},
        {"no EOT after the answer",
         requestSent({{5s, ENQ}}) + std::vector<Exchange>{{ACK, {{0ms, answerFrame()}}}, {ACK, {}}},
         TransactionResult::Accepted, 6s},
        {"answer frame with 900 ms gaps",
         requestSent({{5s, ENQ}}) +
             std::vector<Exchange>{
                 {ACK, {{900ms, answerFrame().substr(0, 10)}, {900ms, answerFrame().substr(10)}}},
                 {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 6800ms},
    });
}

// Our EOT goes out at 0 s and the terminal's ENQ comes 10 s later, so a timeout 1 ms shorter
// expires first, at exactly 10 s - 1 ms.
TEST(Session, AnswerTimeoutCountsFromTheEot) {
    SessionFixture late(requestSent({{10s, ENQ}}));
    const RunRecord r = late.run(10s - 1ms);
    EXPECT_EQ(r.outcome.result, TransactionResult::NotCompleted);
    EXPECT_EQ(r.outcome.code, OutcomeCode::NoAnswer);
    EXPECT_EQ(r.elapsed, 10s - 1ms);

    // The usual answer at 5 s still counts with a 5 s timeout: an ENQ arriving on the deadline is
    // taken.
    SessionFixture inTime(answeredWith(answerFrame()));
    EXPECT_EQ(inTime.run(5s).outcome.result, TransactionResult::Accepted);

    // With no answer at all, the run ends at exactly T_ANSWER.
    SessionFixture never(requestSent({}));
    const RunRecord d = never.run();
    EXPECT_EQ(d.outcome.result, TransactionResult::NotCompleted);
    EXPECT_EQ(d.elapsed, T_ANSWER);
}

TEST(Session, OpeningAndRequestTries) {
    // The common tail after an acknowledged ENQ; answer below is the tail after an acknowledged
    // request.
    const std::vector<Exchange> rest = std::vector<Exchange>{{REQ, {{0ms, ACK}}},
                                                             {EOT, {{5s, ENQ}}},
                                                             {ACK, {{0ms, answerFrame()}}},
                                                             {ACK, {{0ms, EOT}}}};
    const std::vector<Exchange> answer = {
        {EOT, {{5s, ENQ}}}, {ACK, {{0ms, answerFrame()}}}, {ACK, {{0ms, EOT}}}};
    // An unanswered try costs 1 s, so three give 3 s and two before an ACK give 2 + 5 = 7 s; a NAK
    // retries at once. A wrong byte ends an ENQ try after its 10 ms (3 × 10 ms = 30 ms) but is
    // ignored while waiting for the request's ACK. Failed ENQ tries end with no EOT; failed
    // request tries end with one.
    runCases({
        {"ENQ never acknowledged",
         {{ENQ, {}}, {ENQ, {}}, {ENQ, {}}},
         TransactionResult::RequestFailed,
         3s,
         '1',
         {},
         OutcomeCode::NotDelivered,
         "ENQ"},
        {"ENQ acknowledged on the third try",
         std::vector<Exchange>{{ENQ, {}}, {ENQ, {}}, {ENQ, {{0ms, ACK}}}} + rest,
         TransactionResult::Accepted, 7s},
        {"ENQ answered by NAK, then by ACK",
         std::vector<Exchange>{{ENQ, {{0ms, NAK}}}, {ENQ, {{0ms, ACK}}}} + rest,
         TransactionResult::Accepted, 5s},
        {"ENQ answered by noise three times",
         {{ENQ, {{10ms, "x"}}}, {ENQ, {{10ms, EOT}}}, {ENQ, {{10ms, STX}}}},
         TransactionResult::RequestFailed,
         30ms},
        {"request never acknowledged: EOT",
         {{ENQ, {{0ms, ACK}}}, {REQ, {}}, {REQ, {}}, {REQ, {}}, {EOT, {}}},
         TransactionResult::RequestFailed,
         3s,
         '1',
         {},
         OutcomeCode::NotDelivered,
         "request"},
        {"request refused three times: EOT",
         {{ENQ, {{0ms, ACK}}},
          {REQ, {{0ms, NAK}}},
          {REQ, {{0ms, NAK}}},
          {REQ, {{0ms, NAK}}},
          {EOT, {}}},
         TransactionResult::RequestFailed,
         0s},
        {"request acknowledged on the third try",
         std::vector<Exchange>{
             {ENQ, {{0ms, ACK}}}, {REQ, {{0ms, NAK}}}, {REQ, {}}, {REQ, {{0ms, ACK}}}} +
             answer,
         TransactionResult::Accepted, 6s},
        {"noise before the request's ACK is ignored",
         std::vector<Exchange>{{ENQ, {{0ms, ACK}}}, {REQ, {{10ms, "?"}, {10ms, ACK}}}} + answer,
         TransactionResult::Accepted, 5020ms},
    });
}

TEST(Session, AnswerFrameTries) {
    const auto sent = requestSent({{5s, ENQ}});
    const std::string good = answerFrame();
    std::string nonPrintable = good;
    // 0x7F lies outside 0x20-0x7E; the check byte is recomputed, so the character range is the
    // only fault.
    nonPrintable[5] = '\x7F';
    nonPrintable.back() = static_cast<char>(checkByte(nonPrintable.substr(1, 25)));
    // The first 24 characters of the message, framed with a good check byte, so only the length is
    // wrong.
    const std::string shortFrame = frame(answerMessage().substr(0, 24));
    // An STX and the message with no ETX or check byte, then silence, so only the gap between
    // characters can end the frame.
    const std::string withoutEtx = STX + answerMessage(); // then silence
    // 90 characters after an STX with no ETX: the length alone must end the frame, with no wait
    // for a gap.
    const std::string tooLong = STX + std::string(90, '1');
    // A frame cut by silence costs a 1 s gap (6 s; three such frames take 5 + 3 = 8 s), while a
    // frame that is too long costs nothing; an ENQ repeated 300 ms later is ACKed again (5.3 s);
    // an EOT after our NAK ends the exchange with BadAnswer.
    runCases({
        {"bad check byte, then good",
         sent + std::vector<Exchange>{{ACK, {{0ms, withBadCheck(good)}}},
                                      {NAK, {{0ms, good}}},
                                      {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 5s},
        {"character outside 0x20-0x7E, then good",
         sent + std::vector<Exchange>{{ACK, {{0ms, nonPrintable}}},
                                      {NAK, {{0ms, good}}},
                                      {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 5s},
        {"wrong length, then good",
         sent + std::vector<Exchange>{{ACK, {{0ms, shortFrame}}},
                                      {NAK, {{0ms, good}}},
                                      {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 5s},
        {"no ETX: the gap ends the frame, then good",
         sent + std::vector<Exchange>{{ACK, {{0ms, withoutEtx}}},
                                      {NAK, {{0ms, good}}},
                                      {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 6s},
        {"too long without ETX, then good",
         sent + std::vector<Exchange>{{ACK, {{0ms, tooLong}}},
                                      {NAK, {{0ms, good}}},
                                      {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 5s},
        {"no frame after the ENQ is acknowledged, then good",
         sent + std::vector<Exchange>{{ACK, {}}, {NAK, {{0ms, good}}}, {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 6s},
        {"three bad frames",
         sent + std::vector<Exchange>{{ACK, {{0ms, withBadCheck(good)}}},
                                      {NAK, {{0ms, withBadCheck(good)}}},
                                      {NAK, {{0ms, withBadCheck(good)}}},
                                      {NAK, {}}},
         TransactionResult::NotCompleted,
         5s,
         '1',
         {},
         OutcomeCode::BadAnswer,
         "check byte"},
        {"three frames cut short",
         sent + std::vector<Exchange>{{ACK, {{0ms, withoutEtx}}},
                                      {NAK, {{0ms, withoutEtx}}},
                                      {NAK, {{0ms, withoutEtx}}},
                                      {NAK, {}}},
         TransactionResult::NotCompleted,
         8s,
         '1',
         {},
         OutcomeCode::BadAnswer,
         "timeout between characters"},
        {"three frames of the wrong length",
         sent + std::vector<Exchange>{{ACK, {{0ms, shortFrame}}},
                                      {NAK, {{0ms, shortFrame}}},
                                      {NAK, {{0ms, shortFrame}}},
                                      {NAK, {}}},
         TransactionResult::NotCompleted,
         5s,
         '1',
         {},
         OutcomeCode::BadAnswer,
         "length"},
        {"the terminal repeats its ENQ: acknowledged again",
         sent + std::vector<Exchange>{{ACK, {{300ms, ENQ}}},
                                      {ACK, {{0ms, good}}},
                                      {ACK, {{0ms, EOT}}}},
         TransactionResult::Accepted, 5300ms},
        {"the terminal gives up with EOT",
         sent + std::vector<Exchange>{{ACK, {{0ms, withBadCheck(good)}}}, {NAK, {{0ms, EOT}}}},
         TransactionResult::NotCompleted,
         5s,
         '1',
         {},
         OutcomeCode::BadAnswer,
         "check byte"},
    });
}

TEST(Session, LateAnswerOfAnEarlierRequestIsAcknowledgedAndKept) {
    // The earlier answer is a refusal with card 'X' (it holds nothing back);
    // the new one is accepted with card '1'.
    const std::string old = answerFrame(1, kStatusNotCompleted, 'X');
    // A late answer of an earlier request, met in its various states, is acknowledged, read and
    // handed to onLateAnswer before the new request goes on.
    const auto fresh = answeredWith(answerFrame());
    // The terminal meets each of our ENQ with its own, each time with a good answer.
    std::vector<Exchange> alwaysEnq;
    // kTries + 1 rounds, each with our ENQ met by the terminal's, which we ACK and read to its
    // EOT.
    for (int i = 0; i < kTries + 1; ++i)
        alwaysEnq = alwaysEnq + std::vector<Exchange>{
                                    {ENQ, {{0ms, ENQ}}}, {ACK, {{0ms, old}}}, {ACK, {{0ms, EOT}}}};
    const struct {
        Case c;
        std::size_t kept;
    } cases[] = {
        {{"its ENQ waiting",
          std::vector<Exchange>{{ACK, {{0ms, old}}}, {ACK, {{0ms, EOT}}}} + fresh,
          TransactionResult::Accepted,
          5s,
          '1',
          {{0ms, ENQ}}},
         1},
        {{"its frame waiting for the ACK",
          std::vector<Exchange>{{ACK, {{0ms, EOT}}}} + fresh,
          TransactionResult::Accepted,
          5s,
          '1',
          {{0ms, ENQ + old}}},
         1},
        {{"its frame half received",
          std::vector<Exchange>{{ACK, {{0ms, EOT}}}} + fresh,
          TransactionResult::Accepted,
          5300ms,
          '1',
          {{0ms, ENQ + old.substr(0, 12)}, {300ms, old.substr(12)}}},
         1},
        {{"its bad frame waiting for the reply",
          std::vector<Exchange>{{NAK, {{0ms, old}}}, {ACK, {{0ms, EOT}}}} + fresh,
          TransactionResult::Accepted,
          5s,
          '1',
          {{0ms, ENQ + withBadCheck(old)}}},
         1},
        // Never acknowledged by us: the terminal knows the answer did not arrive.
        {{"a finished exchange is just discarded",
          fresh,
          TransactionResult::Accepted,
          5s,
          '1',
          {{0ms, ENQ + old + EOT}}},
         0},
        // Its ENQ crossing ours: it goes first, and costs the request no try, so
        // two unanswered ENQ after it still leave the third.
        {{"its ENQ crossing ours",
          std::vector<Exchange>{
              {ENQ, {{0ms, ENQ}}}, {ACK, {{0ms, old}}}, {ACK, {{0ms, EOT}}}, {ENQ, {}}, {ENQ, {}}} +
              fresh,
          TransactionResult::Accepted, 5s + 2 * T_ACK},
         1},
        // A terminal that always answers ENQ with ENQ: given way each time (its
        // answers are kept), but only the first is free: 6 in bounded time.
        {{"every ENQ met by the terminal's",
          alwaysEnq,
          TransactionResult::RequestFailed,
          0s,
          '1',
          {},
          OutcomeCode::NotDelivered},
         static_cast<std::size_t>(kTries + 1)},
    };
    // Each kept late answer must be the old refusal for card X and 1250 cents; the half-received
    // frame costs 300 ms for its tail (5.3 s), and an ENQ, frame and EOT already complete are
    // dropped as stale, keeping none.
    for (const auto &[c, kept] : cases) {
        SessionFixture f(c.script, c.pending);
        const RunRecord r = f.run();
        check(c, r);
        ASSERT_EQ(r.late.size(), kept) << c.name << "\n" << r.trace;
        for (const auto &a : r.late) {
            EXPECT_EQ(a.paymentMode, 'X') << c.name;
            EXPECT_EQ(a.amountCents, 1250) << c.name;
        }
        if (kept > 0) {
            // A kept late answer is also written to the trace with its till, status, amount,
            // currency and card type.
            EXPECT_NE(r.trace.find("late answer kept: till 1, status 7, 1250 cents, currency 978, "
                                   "card type X"),
                      std::string::npos)
                << r.trace;
        }
    }
}

// A stop after we acknowledged the terminal's ENQ does not leave its frame
// unread: the terminal has its answer, and a frame left unread would come
// again in the middle of the next request's ENQ.
TEST(Session, AStopWaitsForTheFrameWhoseEnqWasAcknowledged) {
    const std::string old = answerFrame(1, kStatusAccepted, 'X');
    const struct {
        Case c;
        Duration stopAt;
        std::size_t kept;
    } cases[] = {
        {{"a late answer's frame, after its ENQ at the request's start",
          {{ACK, {{300ms, old}}}, {ACK, {{0ms, EOT}}}},
          TransactionResult::NotCompleted,
          300ms,
          '1',
          {{0ms, ENQ}},
          OutcomeCode::HeldBack}, // the acceptance read holds the request back
         100ms,
         1},
        {{"the request's own answer",
          requestSent({{5s, ENQ}}) +
              std::vector<Exchange>{{ACK, {{300ms, answerFrame(1, kStatusAccepted, 'X')}}},
                                    {ACK, {{0ms, EOT}}}},
          TransactionResult::Accepted,
          5300ms,
          'X'},
         5100ms,
         0},
    };
    // First case: the stop comes at 100 ms, but the frame whose ENQ we ACKed at the start is read
    // until 300 ms, and as an acceptance it holds the request back. Second case: the stop at 5.1 s
    // falls after we ACKed the answer's ENQ, so the answer arriving at 5.3 s is read and stands.
    for (const auto &[c, stopAt, kept] : cases) {
        SessionFixture f(c.script, c.pending);
        f.stopAt = stopAt;
        const RunRecord r = f.run();
        check(c, r);
        EXPECT_EQ(r.late.size(), kept) << c.name << "\n" << r.trace;
    }
}

TEST(Session, AFrameEndsWithinTFrameHoweverItDrips) {
    // One printable byte every 0.99 s after the STX: T_CHAR never runs out,
    // T_FRAME does; then no STX in the next two tries. 5 s for the answer's ENQ.
    std::vector<Say> drip{{0ms, STX}};
    // An STX, then 40 bytes of '0' 990 ms apart, 39.6 s in all: each gap stays under the character
    // wait, so only the frame limit can end it.
    for (int i = 0; i < 40; ++i)
        drip.push_back({990ms, "0"});
    const auto sent = requestSent({{5s, ENQ}});
    // Runs once with no line time and once with 1 ms a byte, so frameTime's dependence on line
    // time is exercised.
    for (const Duration perByte : {Duration{}, Duration(1ms)}) {
        SCOPED_TRACE(perByte.count());
        SessionFixture f(sent +
                         std::vector<Exchange>{{ACK, drip}, {NAK, {}}, {NAK, {}}, {NAK, {}}});
        f.line.setLineTimePerByte(perByte);
        const auto lineTime = [&](std::size_t n) { return f.line.lineTime(n); };
        const RunRecord r = f.run();
        EXPECT_EQ(r.outcome.result, TransactionResult::NotCompleted) << r.trace;
        // The trace must give the frame limit in milliseconds, computed from the same line time.
        EXPECT_NE(r.trace.find("not ended within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  frameTime(lineTime))
                                                  .count())),
                  std::string::npos)
            << r.trace;
        // The request's own line time, the answer wait, then one T_FRAME and two
        // first-byte waits.
        const Duration expected = 5s + frameTime(lineTime) + 2 * (lineTime(1) + T_ACK);
        EXPECT_LE(r.elapsed, expected + lineTime(200)) << r.trace;
        EXPECT_GE(r.elapsed, 5s + frameTime(lineTime) + 2 * T_ACK) << r.trace;
        // However the bytes drip, the whole run stays within requestBound at the default answer
        // timeout.
        EXPECT_LE(r.elapsed, requestBound(lineTime, T_ANSWER));
    }
}

TEST(Session, AnAcceptanceForAnotherAmountOrCurrencyStandsWithItsOwnOutcome) {
    Answer otherCurrency;
    otherCurrency.amountCents = 1250;
    otherCurrency.currency = "840";
    const struct {
        const char *name;
        std::string answer;
        OutcomeCode code;
        std::int64_t cents;
        std::string currency;
        const char *detail;
    } cases[] = {
        {"the amount asked", answerFrame(), OutcomeCode::Accepted, 1250, "978", ""},
        {"another amount", frame(answerMessage(1, kStatusAccepted, '1', 100)),
         OutcomeCode::AcceptedOtherAmount, 100, "978",
         "asked 12.50 in currency 978, answered 1.00 in currency 978"},
        {"another currency", frame(encodeAnswer(otherCurrency)), OutcomeCode::AcceptedOtherAmount,
         1250, "840", "answered 12.50 in currency 840"},
        // Refused for another amount: nothing was charged, the refusal stands.
        {"refused for another amount", frame(answerMessage(1, kStatusNotCompleted, '1', 100)),
         OutcomeCode::Refused, 100, "978", "status 7"},
    };
    // Another amount or currency turns an acceptance into AcceptedOtherAmount, with both sides in
    // the detail; a refusal for another amount stays Refused; each outcome returns the answer with
    // its own amount and currency.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(answeredWith(c.answer));
        const RunRecord r = f.run();
        EXPECT_EQ(r.outcome.code, c.code) << r.trace;
        EXPECT_NE(r.outcome.detail.find(c.detail), std::string::npos) << r.outcome.detail;
        ASSERT_TRUE(r.outcome.answer);
        EXPECT_EQ(r.outcome.answer->amountCents, c.cents);
        EXPECT_EQ(r.outcome.answer->currency, c.currency);
    }
}

TEST(Session, BetweenRequestsTheLineIsServed) {
    const std::string late = answerFrame(1, kStatusAccepted, 'M');
    const struct {
        const char *name;
        std::vector<Say> pending;
        std::vector<Exchange> script;
        IdleEnd end;
        std::size_t kept;
        std::string written;
    } cases[] = {
        {"a late answer",
         {{0ms, ENQ}},
         {{ACK, {{0ms, late}}}, {ACK, {{0ms, EOT}}}},
         IdleEnd::Served,
         1,
         ACK + ACK},
        {"a late answer sent again after a NAK",
         {{0ms, ENQ}},
         {{ACK, {{0ms, withBadCheck(late)}}}, {NAK, {{0ms, late}}}, {ACK, {{0ms, EOT}}}},
         IdleEnd::Served,
         1,
         ACK + NAK + ACK},
        {"its frame with its ENQ missed",
         {{0ms, late}},
         {{ACK, {{0ms, EOT}}}},
         IdleEnd::Served,
         1,
         ACK},
        {"noise", {{0ms, "zz" + NAK}}, {}, IdleEnd::Served, 0, ""},
        {"three bad frames",
         {{0ms, ENQ}},
         {{ACK, {{0ms, withBadCheck(late)}}},
          {NAK, {{0ms, withBadCheck(late)}}},
          {NAK, {{0ms, withBadCheck(late)}}},
          {NAK, {}}},
         IdleEnd::Served,
         0,
         ACK + NAK + NAK + NAK},
    };
    // A frame whose ENQ was missed is still read and ACKed; noise draws no reply; three bad frames
    // get three NAKs and keep nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedLine line(clock, c.script, c.pending);
        CapturedTrace trace;
        std::vector<Answer> kept;
        SessionHooks hooks;
        hooks.trace = &trace;
        hooks.onLateAnswer = [&kept](const Answer &a) { kept.push_back(a); };
        Session session(line, clock, hooks);
        EXPECT_EQ(session.serveLine(), c.end) << trace.all();
        EXPECT_EQ(describeBytes(line.written()), describeBytes(c.written)) << trace.all();
        ASSERT_EQ(kept.size(), c.kept) << trace.all();
        if (c.kept > 0) {
            EXPECT_EQ(kept[0].paymentMode, 'M');
        }
        // However the terminal behaves, the exchange is over within its bound.
        EXPECT_LE(clock.elapsed(), lateAnswerTime([&](std::size_t n) { return line.lineTime(n); }));
    }
    // A wake ends the wait with nothing read; a failed port says so.
    FakeClock clock;
    // An empty line: a wake at 3 s ends serveLine with Woken, and with reads failing from 4 s the
    // next call gives LineLost.
    ScriptedLine line(clock, {});
    line.wakeAt(3s);
    Session session(line, clock, {});
    EXPECT_EQ(session.serveLine(), IdleEnd::Woken);
    line.failReadsFrom(4s);
    EXPECT_EQ(session.serveLine(), IdleEnd::LineLost);
}

TEST(Session, PortFailures) {
    struct Failure {
        const char *name;
        std::vector<Exchange> script;
        // Index of the first write to fail, counting from 0: the ENQ is 0, the request 1 and our
        // EOT 2, so 3 is our ACK to the terminal's ENQ.
        std::optional<int> failWrite;
        std::optional<Duration> failReadsFrom;
        TransactionResult result;
    };
    const Failure failures[] = {
        {"writing ENQ", {}, 0, {}, TransactionResult::RequestFailed},
        {"writing the request", {{ENQ, {{0ms, ACK}}}}, 1, {}, TransactionResult::RequestFailed},
        {"reading the ENQ's ACK", {{ENQ, {}}}, {}, 500ms, TransactionResult::RequestFailed},
        {"reading the request's ACK",
         {{ENQ, {{0ms, ACK}}}, {REQ, {}}},
         {},
         500ms,
         TransactionResult::RequestFailed},
        {"waiting for the answer", requestSent({}), {}, 10s, TransactionResult::NotCompleted},
        {"acknowledging the terminal's ENQ",
         requestSent({{1s, ENQ}}),
         3,
         {},
         TransactionResult::NotCompleted},
        {"reading the answer frame",
         requestSent({{1s, ENQ}}) + std::vector<Exchange>{{ACK, {{0ms, STX + "0100"}}}},
         {},
         1500ms,
         TransactionResult::NotCompleted},
    };
    // Failures before the request is acknowledged give RequestFailed, later ones NotCompleted, and
    // all of them LineLost, with nothing written beyond the script.
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        SessionFixture fixture(f.script);
        if (f.failWrite)
            fixture.line.failWritesFrom(*f.failWrite);
        if (f.failReadsFrom)
            fixture.line.failReadsFrom(*f.failReadsFrom);
        const RunRecord r = fixture.run();
        EXPECT_EQ(r.outcome.result, f.result) << r.trace;
        EXPECT_EQ(r.outcome.code, OutcomeCode::LineLost) << r.trace;
        EXPECT_EQ(describeBytes(r.written), describeBytes(r.expected)) << r.trace;
        // A write failure must end the run within 1 s, a read failure no later than the time reads
        // begin to fail.
        EXPECT_LE(r.elapsed, f.failReadsFrom.value_or(1s)) << r.trace;
    }
}

TEST(Session, StopRequestAtEachStep) {
    struct Stop {
        const char *name;
        std::vector<Exchange> script;
        Duration stopAt; // fake time at which a stop comes, waking the line's wait
        TransactionResult result;
        Duration elapsed;
    };
    const std::string good = answerFrame();
    const Stop stops[] = {
        {"waiting for the ENQ's ACK: EOT",
         {{ENQ, {}}, {EOT, {}}},
         500ms,
         TransactionResult::NotCompleted,
         500ms},
        {"between ENQ tries: EOT",
         {{ENQ, {{20ms, NAK}}}, {EOT, {}}},
         20ms,
         TransactionResult::NotCompleted,
         20ms},
        {"waiting for the request's ACK: EOT",
         {{ENQ, {{0ms, ACK}}}, {REQ, {}}, {EOT, {}}},
         500ms,
         TransactionResult::NotCompleted,
         500ms},
        {"waiting for the answer: at once, nothing more sent", requestSent({{60s, ENQ}}), 2s,
         TransactionResult::NotCompleted, 2s},
        // The terminal has done the transaction: its good answer stands.
        {"in the middle of a good answer frame: finished, acknowledged",
         requestSent({{5s, ENQ}}) +
             std::vector<Exchange>{{ACK, {{0ms, good.substr(0, 10)}, {500ms, good.substr(10)}}},
                                   {ACK, {{0ms, EOT}}}},
         5200ms, TransactionResult::Accepted, 5500ms},
        {"in the middle of a bad answer frame: finished, no NAK",
         requestSent({{5s, ENQ}}) +
             std::vector<Exchange>{
                 {ACK, {{0ms, good.substr(0, 10)}, {500ms, withBadCheck(good).substr(10)}}}},
         5200ms, TransactionResult::NotCompleted, 5500ms},
        {"waiting for the EOT: the answer stands",
         requestSent({{5s, ENQ}}) + std::vector<Exchange>{{ACK, {{0ms, good}}}, {ACK, {}}}, 5200ms,
         TransactionResult::Accepted, 5200ms},
    };
    // Before delivery a stop sends EOT; in the answer wait it ends the run with nothing more sent.
    // A frame under way is read to its end at 5.5 s: a good one is ACKed and stands, a bad one
    // gets no NAK. During the wait for the terminal's EOT the answer stands at 5.2 s.
    for (const auto &s : stops) {
        SCOPED_TRACE(s.name);
        SessionFixture f(s.script);
        // As StopTransac does: the flag, then the wake.
        f.stopAt = s.stopAt;
        // The wake ends the waiting read at the stop time, so elapsed equals stopAt unless a frame
        // is being finished.
        f.line.wakeAt(s.stopAt);
        const RunRecord r = f.run();
        EXPECT_EQ(r.outcome.result, s.result) << r.trace;
        EXPECT_EQ(r.outcome.code, s.result == TransactionResult::Accepted ? OutcomeCode::Accepted
                                                                          : OutcomeCode::Stopped)
            << r.trace;
        EXPECT_EQ(describeBytes(r.written), describeBytes(r.expected)) << r.trace;
        EXPECT_EQ(r.elapsed, s.elapsed) << r.trace;
    }
}

TEST(Session, StopBeforeTheRequestSendsNothing) {
    // With the stop set before the run, nothing is written, no fake time passes, and the waiting
    // ENQ is not answered.
    SessionFixture f({}, {{0ms, ENQ}}); // even a late answer waiting is left alone
    f.stop = true;
    const RunRecord r = f.run();
    EXPECT_EQ(r.outcome.result, TransactionResult::NotCompleted);
    EXPECT_EQ(r.outcome.code, OutcomeCode::Stopped);
    EXPECT_EQ(r.written, "");
    EXPECT_EQ(r.elapsed, 0s);
}

TEST(Session, AckDeadlinesAllowForTheLineTime) {
    // At 110 bauds a request frame takes about 2.6 s on the line.
    SessionFixture f(answeredWith(answerFrame()));
    // 100 ms of fake line time a byte: the ACK waits must allow for the frame's own line time, or
    // they would run out while it is still being sent.
    f.line.setLineTimePerByte(100ms);
    EXPECT_EQ(f.run().outcome.result, TransactionResult::Accepted);
}

TEST(Session, TraceNeverShowsTheCardField) {
    const std::string longGood = longAnswerFrame();
    // The bad long frame is NAKed; its resend arrives without the STX, so its bytes are noise
    // until the whole frame comes 200 ms later.
    std::string longBad = withBadCheck(longGood);
    // A long answer whose STX was lost: its characters arrive as noise.
    const std::string noSTX = longGood.substr(1);
    SessionFixture f(requestSent({{5s, ENQ}}) +
                     std::vector<Exchange>{{ACK, {{0ms, longBad}}},
                                           {NAK, {{0ms, noSTX}, {200ms, longGood}}},
                                           {ACK, {{0ms, EOT}}}});
    const RunRecord r = f.run();
    ASSERT_EQ(r.outcome.result, TransactionResult::Accepted) << r.trace;
    // The card field appears as a byte count instead of its characters.
    EXPECT_NE(r.trace.find("<55 bytes dropped>"), std::string::npos) << r.trace;
    // None of these card number fragments may appear anywhere in the trace.
    for (const std::string piece : {"4970", "0154", "1228", "VISA"})
        EXPECT_EQ(r.trace.find(piece), std::string::npos) << piece << "\n" << r.trace;
    // The rest of the long answer is shown.
    EXPECT_NE(r.trace.find("<STX>010000012501<55 bytes dropped>978"), std::string::npos) << r.trace;
}

// The trace shows each byte sent and received exactly once, in the order of the exchange.
TEST(Session, TraceShowsEachEventOnce) {
    SessionFixture f(answeredWith(answerFrame()));
    const RunRecord r = f.run();
    ASSERT_EQ(r.outcome.result, TransactionResult::Accepted);
    const std::vector<std::string> expected = {
        "-> <ENQ>", "<- <ACK>", "-> " + describeBytes(REQ),           "<- <ACK>", "-> <EOT>",
        "<- <ENQ>", "-> <ACK>", "<- " + describeBytes(answerFrame()), "-> <ACK>", "<- <EOT>"};
    std::vector<std::string> lineEvents;
    // Lines starting "-- " are notes, not line events, and are left out of the comparison.
    for (const auto &l : f.trace.lines)
        if (!l.starts_with("-- "))
            lineEvents.push_back(l);
    EXPECT_EQ(lineEvents, expected) << r.trace;
}

TEST(Session, AnswerTimeoutFromTheEnvironmentInEveryLocale) {
    // Seconds with a point or a single comma are read; zero, negatives, units, spaces, nan, 1e9,
    // two commas and anything under 1 ms fall back to T_ANSWER with a note.
    struct {
        const char *value;
        Duration expected;
        bool read = true; // false: a note for the trace names the value
    } const cases[] = {
        {nullptr, T_ANSWER},
        {"", T_ANSWER},
        {"30", 30s},
        {"0.5", 500ms},
        {"2.25", 2250ms},
        {"0,5", 500ms},
        {"0", T_ANSWER, false},
        {"-5", T_ANSWER, false},
        {"12s", T_ANSWER, false},
        {"nan", T_ANSWER, false},
        {"1e9", T_ANSWER, false},
        {" 5", T_ANSWER, false},
        {"abc", T_ANSWER, false},
        {"1,5,0", T_ANSWER, false},
        // Under 1 ms nothing could answer in time: refused as 0 is.
        {"0.001", 1ms},
        {"1e-9", T_ANSWER, false},
        {"0,0009", T_ANSWER, false},
        {"4.9e-324", T_ANSWER, false},
    };
    // Sets or removes VANTELO_ANSWER_TIMEOUT; a null value removes it.
    const auto set = [](const char *value) {
#if defined(_WIN32)
        _putenv_s("VANTELO_ANSWER_TIMEOUT", value ? value : ""); // empty removes it
#else
        value ? setenv("VANTELO_ANSWER_TIMEOUT", value, 1) : unsetenv("VANTELO_ANSWER_TIMEOUT");
#endif
    };
    // The tool's toolkit sets the user's locale, where the decimal point may be
    // a comma; scripts/install-deps.sh generates this one.
#if defined(_WIN32)
    const char *const locales[] = {"C", "French_France.1252"};
#else
    const char *const locales[] = {"C", "fr_FR.UTF-8"};
#endif
    for (const char *locale : locales) {
        SCOPED_TRACE(locale);
        // A missing locale fails the test outright rather than letting the C locale be tested
        // twice.
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr)
            << "locale " << locale << " missing: scripts/install-deps.sh generates it";
        for (const auto &c : cases) {
            SCOPED_TRACE(c.value ? c.value : "(unset)");
            set(c.value);
            std::string note;
            // The note stays empty when the value is used; otherwise it names the value and the
            // 180 s used instead.
            EXPECT_EQ(answerTimeoutFromEnvironment(&note), c.expected);
            if (c.read)
                EXPECT_EQ(note, "");
            else
                EXPECT_EQ(note,
                          "VANTELO_ANSWER_TIMEOUT '" + std::string(c.value) + "' not read: 180 s");
        }
    }
    // Restores the C locale and removes the variable, so later tests see neither.
    std::setlocale(LC_ALL, "C");
    set(nullptr);
}

namespace {

// A terminal that floods the line: 1 KiB of these bytes every millisecond.
constexpr Duration kFloodEvery = 1ms;
constexpr std::size_t kFloodChunk = 1024;
// Gives length / 1 ms chunks of 1 KiB, each the pattern repeated and cut, each after a 1 ms delay:
// flood(3500ms, ...) gives 3,500 chunks, 3,584,000 bytes.
std::vector<Say> flood(Duration length, std::string_view pattern) {
    std::string chunk;
    while (chunk.size() < kFloodChunk)
        chunk += pattern;
    chunk.resize(kFloodChunk);
    return std::vector<Say>(static_cast<std::size_t>(length / kFloodEvery),
                            Say{kFloodEvery, chunk});
}

} // namespace

// Every step keeps its deadline while the line never falls silent, and the
// noise is only counted: one short trace line per run of it.
TEST(Session, DeadlinesHoldUnderAFlood) {
    // Each pattern leaves out the bytes its step waits for: ACK and NAK, ENQ, or EOT.
    const std::string notAckOrNak = "\x04\x02\x03\x05\x11\x13\x00\xff x";
    const std::string notEnq = "\x04\x02\x03\x06\x15\x11\x13\x00\xff";
    const std::string notEot = "\x05\x02\x03\x06\x15\x11\x13\x00\xff";
    const std::string good = answerFrame();
    const struct {
        const char *name;
        std::vector<Exchange> script;
        Duration answerTimeout;
        TransactionResult result;
        OutcomeCode code;
        Duration elapsed;
        Duration flooded; // how long the session reads the flood
    } cases[] = {
        {"waiting for the request's ACK",
         {{ENQ, {{0ms, ACK}}}, {REQ, flood(3500ms, notAckOrNak)}, {REQ, {}}, {REQ, {}}, {EOT, {}}},
         T_ANSWER,
         TransactionResult::RequestFailed,
         OutcomeCode::NotDelivered,
         3s,
         3s},
        {"waiting for the answer", requestSent(flood(2500ms, notEnq)), 2s,
         TransactionResult::NotCompleted, OutcomeCode::NoAnswer, 2s, 2s},
        {"waiting for the EOT",
         requestSent({{5s, ENQ}}) +
             std::vector<Exchange>{{ACK, {{0ms, good}}}, {ACK, flood(1500ms, notEot)}},
         T_ANSWER, TransactionResult::Accepted, OutcomeCode::Accepted, 6s, 1s},
        {"then a good answer",
         requestSent(flood(2s, notEnq) + std::vector<Say>{{0ms, ENQ}}) +
             std::vector<Exchange>{{ACK, {{0ms, good}}}, {ACK, {{0ms, EOT}}}},
         5s, TransactionResult::Accepted, OutcomeCode::Accepted, 2s, 2s},
    };
    // Under a 3.5 s flood the request's ACK is still given up after three 1 s tries; a 2 s answer
    // wait ends on time under a 2.5 s flood; the EOT wait still ends 1 s after the answer, at 6 s;
    // a good answer right after 2 s of flood is taken.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(c.script);
        // One extra read per 1 ms of flood read, plus a margin of 10, is added to the fixture's
        // read limit.
        f.floodReads = static_cast<int>(c.flooded / kFloodEvery) + 10;
        // Each read costs 1 ms of fake time, so reading the flood advances the clock.
        f.line.setReadCost(kFloodEvery);
        const RunRecord r = f.run(c.answerTimeout);
        EXPECT_EQ(r.outcome.result, c.result) << r.outcome.detail;
        EXPECT_EQ(r.outcome.code, c.code) << r.outcome.detail;
        EXPECT_GE(r.elapsed, c.elapsed);
        EXPECT_LE(r.elapsed, c.elapsed + 10 * kFloodEvery); // a few reads of the answer
        // All of the flood read within the wait was counted, nothing more kept.
        EXPECT_GE(f.ignoredBytes, (c.flooded / kFloodEvery - 2) * kFloodChunk);
        EXPECT_LE(f.ignoredBytes, (c.flooded / kFloodEvery + 1) * kFloodChunk);
        // The noise appears in the trace as a count, not as its bytes.
        EXPECT_NE(r.trace.find("bytes ignored: "), std::string::npos);
    }
}

// The session sleeps to its deadlines; a wake from another thread ends the
// wait only when it brings a stop request.
TEST(Session, AWokenWaitChecksTheStopRequestAndKeepsItsDeadline) {
    // A wake at 2 s, with the stop already due, ends the answer wait at exactly 2 s with nothing
    // more written.
    SessionFixture stopped(requestSent({{60s, ENQ}}));
    stopped.stopAt = 2s;
    stopped.line.wakeAt(2s);
    const RunRecord s = stopped.run();
    EXPECT_EQ(s.outcome.code, OutcomeCode::Stopped) << s.trace;
    EXPECT_EQ(s.elapsed, 2s);
    EXPECT_EQ(describeBytes(s.written), describeBytes(s.expected));

    // Two wakes and no stop: the wait resumes toward its original deadline and ends with NoAnswer
    // at exactly 5 s, after few reads.
    SessionFixture woken(requestSent({}));
    woken.line.wakeAt(1s);
    woken.line.wakeAt(1500ms);
    const RunRecord w = woken.run(5s);
    EXPECT_EQ(w.outcome.code, OutcomeCode::NoAnswer) << w.trace;
    EXPECT_EQ(w.elapsed, 5s) << "a wake moved the deadline";
    EXPECT_LE(woken.line.reads(), 10);

    // While the cash register holds the line, a woken stop still gives it back.
    SessionFixture holding({{ENQ, {}}, {EOT, {}}});
    holding.stopAt = 300ms;
    holding.line.wakeAt(300ms);
    const RunRecord h = holding.run();
    EXPECT_EQ(h.outcome.code, OutcomeCode::Stopped) << h.trace;
    EXPECT_EQ(h.elapsed, 300ms);
    EXPECT_EQ(describeBytes(h.written), describeBytes(h.expected));
}

// What an earlier request left in the input costs the next one nothing, except
// a late answer that is really under way (see the late-answer test above).
TEST(Session, StaleInputIsDroppedBeforeTheEnq) {
    const auto fresh = answeredWith(answerFrame());
    // 100,000 ENQ bytes waiting; only 4,096 of them are read before the rest is flushed.
    const std::string flood(100'000, '\x05');
    const struct {
        const char *name;
        std::vector<Say> pending;
        std::vector<Exchange> script;
        Duration elapsed;
        std::string traced;
    } cases[] = {
        {"the terminal's three unanswered ENQ",
         {{0ms, ENQ + ENQ + ENQ}},
         fresh,
         5s,
         "3 bytes of stale input dropped: 3 <ENQ>"},
        {"noise, then ENQs",
         {{0ms, "zz" + NAK + EOT + ENQ + ENQ + ENQ + ENQ + "\x7f"}},
         fresh,
         5s,
         "9 bytes of stale input dropped: 2 printable, 1 <EOT>, 4 <ENQ>, 1 <NAK>, 1 above 0x7E"},
        {"a line that keeps sending: read so far, then flushed",
         {{0ms, flood}},
         fresh,
         5s,
         "4096 bytes of stale input dropped: 4096 <ENQ>"},
        // Fewer ENQ than the terminal's tries: it may still be trying. It is
        // answered; a terminal that has given up is waited for one T_ACK only.
        {"one ENQ of a terminal that gave up",
         {{0ms, ENQ}},
         std::vector<Exchange>{{ACK, {}}} + fresh,
         6s,
         "the late answer never came"},
    };
    // Stale input is dropped before our ENQ and summed up in the trace by kind; a single ENQ is
    // answered with ACK, and when no frame follows it costs 1 s, 6 s in all.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(c.script, c.pending);
        const RunRecord r = f.run();
        EXPECT_EQ(r.outcome.code, OutcomeCode::Accepted) << r.trace;
        EXPECT_EQ(describeBytes(r.written), describeBytes(r.expected)) << r.trace;
        EXPECT_EQ(r.elapsed, c.elapsed) << r.trace;
        EXPECT_NE(r.trace.find(c.traced), std::string::npos) << r.trace;
    }
}

// An answer frame with a good check byte and length but a number field that
// is not all digits: two errors in one bit position pass the check byte.
std::string unreadableFrame(std::size_t at, char c) {
    std::string message = answerMessage();
    // Framing after the change gives the message a matching check byte and the right length, so
    // only the field's content is wrong.
    message[at] = c;
    return frame(message);
}

// A late acceptance met while opening a request is kept and the request is never sent; the outcome
// is HeldBack with the late amount in the detail, while a refusal lets the request go on.
TEST(Session, ALateAcceptanceInTheOpeningHoldsTheRequestBack) {
    const std::string accepted = answerFrame(1, kStatusAccepted, 'X');
    const std::string refused = answerFrame(1, kStatusNotCompleted, 'X');
    const std::string otherTill = answerFrame(2, kStatusAccepted, 'X');
    const struct {
        const char *name;
        std::vector<Say> pending;
        std::vector<Exchange> script;
        OutcomeCode code;
        std::string afterSilentPoll = {}; // comes in once the line was found silent
    } cases[] = {
        {"its ENQ waiting",
         {{0ms, ENQ}},
         {{ACK, {{0ms, accepted}}}, {ACK, {{0ms, EOT}}}},
         OutcomeCode::HeldBack},
        {"its frame waiting for the ACK",
         {{0ms, ENQ + accepted}},
         {{ACK, {{0ms, EOT}}}},
         OutcomeCode::HeldBack},
        {"its ENQ meeting ours",
         {},
         {{ENQ, {{0ms, ENQ}}}, {ACK, {{0ms, accepted}}}, {ACK, {{0ms, EOT}}}},
         OutcomeCode::HeldBack},
        // Its ENQ comes just after the line was found silent: met by our
        // ENQ's wait, never flushed away.
        {"its ENQ coming as the line falls silent",
         {},
         {{ENQ, {}}, {ACK, {{0ms, accepted}}}, {ACK, {{0ms, EOT}}}},
         OutcomeCode::HeldBack,
         ENQ},
        {"its ENQ meeting ours, an acceptance for another till",
         {},
         {{ENQ, {{0ms, ENQ}}}, {ACK, {{0ms, otherTill}}}, {ACK, {{0ms, EOT}}}},
         OutcomeCode::HeldBack},
        // A refusal moved no money: the request goes on.
        {"a refusal meeting ours",
         {},
         std::vector<Exchange>{{ENQ, {{0ms, ENQ}}}, {ACK, {{0ms, refused}}}, {ACK, {{0ms, EOT}}}} +
             answeredWith(answerFrame()),
         OutcomeCode::Accepted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(c.script, c.pending);
        // The bytes are queued to arrive only once the line has been found silent.
        if (!c.afterSilentPoll.empty())
            f.line.arriveAfterSilentPoll(c.afterSilentPoll);
        const RunRecord r = f.run();
        EXPECT_EQ(r.outcome.code, c.code) << r.trace;
        EXPECT_EQ(describeBytes(r.written), describeBytes(r.expected)) << r.trace;
        EXPECT_TRUE(r.scriptDone) << r.trace;
        // Held back or not, each case hands over exactly one late answer, the one with card X.
        ASSERT_EQ(r.late.size(), 1u) << r.trace;
        EXPECT_EQ(r.late[0].paymentMode, 'X');
        if (c.code == OutcomeCode::HeldBack) {
            EXPECT_EQ(r.outcome.result, TransactionResult::NotCompleted);
            // Held back means the request frame never reached the line.
            EXPECT_EQ(r.written.find(REQ), std::string::npos) << "the request was sent";
            EXPECT_NE(r.outcome.detail.find("late acceptance of 12.50"), std::string::npos)
                << r.outcome.detail;
        }
    }
}

TEST(Session, AFrameWithANumberFieldNotAllDigitsIsRefusedAndReadAgain) {
    const std::string good = answerFrame();
    // A blank or a letter put at message offsets 0, 5 and 12, named by the fields they hit.
    const std::string tillBlank = unreadableFrame(0, ' ');
    const std::string amountBlank = unreadableFrame(5, ' ');
    const std::string currencyLetter = unreadableFrame(12, 'E');
    const auto sent = requestSent({{5s, ENQ}});
    // Each unreadable frame is NAKed and the good resend taken; three of them end with BadAnswer.
    for (const std::string &bad : {tillBlank, amountBlank, currencyLetter}) {
        SCOPED_TRACE(describeBytes(bad));
        runCases({
            {"unreadable, then good",
             sent + std::vector<Exchange>{{ACK, {{0ms, bad}}},
                                          {NAK, {{0ms, good}}},
                                          {ACK, {{0ms, EOT}}}},
             TransactionResult::Accepted, 5s},
            // Never acknowledged: the terminal knows the answer did not arrive.
            {"three unreadable frames",
             sent +
                 std::vector<Exchange>{
                     {ACK, {{0ms, bad}}}, {NAK, {{0ms, bad}}}, {NAK, {{0ms, bad}}}, {NAK, {}}},
             TransactionResult::NotCompleted,
             5s,
             '1',
             {},
             OutcomeCode::BadAnswer,
             "not all digits"},
        });
        // Between requests too: NAK, then the good frame is kept.
        FakeClock clock;
        // Between requests the same bad frame gets a NAK, the good resend an ACK, and the answer
        // is kept.
        ScriptedLine line(clock, {{ACK, {{0ms, bad}}}, {NAK, {{0ms, good}}}, {ACK, {{0ms, EOT}}}},
                          {{0ms, ENQ}});
        std::vector<Answer> kept;
        SessionHooks hooks;
        hooks.onLateAnswer = [&kept](const Answer &a) { kept.push_back(a); };
        Session session(line, clock, hooks);
        EXPECT_EQ(session.serveLine(), IdleEnd::Served);
        EXPECT_EQ(describeBytes(line.written()), describeBytes(ACK + NAK + ACK));
        EXPECT_EQ(kept.size(), 1u);
    }
}

TEST(Session, AnAcceptanceForAnotherTillIsAlsoKeptAsALateAnswer) {
    // An answer for till 2 gives OtherTill either way, and the answer is returned; only an
    // acceptance is also handed over as a late answer.
    for (const char status : {kStatusAccepted, kStatusNotCompleted}) {
        SCOPED_TRACE(status);
        SessionFixture f(answeredWith(answerFrame(2, status, 'M')));
        const RunRecord r = f.run();
        EXPECT_EQ(r.outcome.result, TransactionResult::NotCompleted) << r.trace;
        EXPECT_EQ(r.outcome.code, OutcomeCode::OtherTill) << r.trace;
        ASSERT_TRUE(r.outcome.answer);
        if (status == kStatusAccepted) {
            ASSERT_EQ(r.late.size(), 1u) << r.trace;
            EXPECT_EQ(r.late[0].tillNumber, 2);
            EXPECT_EQ(r.late[0].paymentMode, 'M');
        } else {
            EXPECT_TRUE(r.late.empty()) << "a refusal moved no money";
        }
    }
}

TEST(Session, BetweenRequestsTheBytesOfOneReadAreServedInOrder) {
    // One answer's EOT and the next one's ENQ delivered together, as a USB
    // adapter does: the second ENQ is acknowledged and its answer kept.
    const std::string first = answerFrame(1, kStatusAccepted, 'M');
    const std::string second = answerFrame(1, kStatusNotCompleted, 'X');
    FakeClock clock;
    ScriptedLine line(clock,
                      {{ACK, {{0ms, first}}},
                       {ACK, {{0ms, EOT + ENQ}}},
                       {ACK, {{0ms, second}}},
                       {ACK, {{0ms, EOT}}}},
                      {{0ms, ENQ}});
    std::vector<Answer> kept;
    SessionHooks hooks;
    hooks.onLateAnswer = [&kept](const Answer &a) { kept.push_back(a); };
    Session session(line, clock, hooks);
    // The whole script is used: four ACKs for two ENQ and two frames, and both answers are kept in
    // order.
    EXPECT_EQ(session.serveLine(), IdleEnd::Served);
    EXPECT_TRUE(line.scriptDone());
    EXPECT_EQ(describeBytes(line.written()), describeBytes(ACK + ACK + ACK + ACK));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].paymentMode, 'M');
    EXPECT_EQ(kept[1].paymentMode, 'X');
}
