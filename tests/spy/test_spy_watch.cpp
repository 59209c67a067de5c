// concert spy's watcher, fed with scripted bytes at exact times: the events it
// gives and the notes where a side breaks the link's rules.
#include "junit.h"
#include "spy_report.h"
#include "spy_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace concert_spy;
using namespace std::chrono_literals;

namespace {

// Short aliases, so each step table row stays on one line.
constexpr auto CR = Side::CashRegister;
constexpr auto TE = Side::Terminal;

const std::string ENQ = "\x05", ACK = "\x06", NAK = "\x15", EOT = "\x04";

// The defaults (till 1, 1250 cents, debit) are the fields that answer()'s defaults echo, so a
// default request and answer make a clean case.
std::string request(int till = 1, long long cents = 1250,
                    vantelo::TransactionType type = vantelo::TransactionType::Debit) {
    return vantelo::frame(vantelo::encodeRequest({till, cents, '1', type}));
}
// Status '0' is shown as "accepted" by humanLine and in case answers.
std::string answer(int till = 1, long long cents = 1250, char status = '0') {
    vantelo::Answer a;
    a.tillNumber = till;
    a.amountCents = cents;
    a.status = status;
    return vantelo::frame(vantelo::encodeAnswer(a));
}
// XOR with a nonzero mask always changes the byte, so the frame's last byte no longer matches what
// frame() built, while its length stays the same.
std::string badCheck(std::string frame) {
    frame.back() = static_cast<char>(frame.back() ^ 0x40);
    return frame;
}

// One feed call: bytes from one side, all stamped at ms after t0.
struct Step {
    int ms;
    Side from;
    std::string bytes;
};

// Round limits: T_ACK, T_CHAR 1 s, T_FRAME 1.2 s, no byte time on top.
Timings exactTimings() {
    // Other Timings fields keep their defaults, which give the 1 s T_ACK and T_CHAR the rows below
    // count on.
    Timings t;
    t.frame = 1200ms;
    // With no byte time added, limits fall on whole milliseconds: an ACK at 1000 ms passes, while
    // one at 1001 ms is late.
    t.byteTime = Duration::zero();
    return t;
}

// Every step time and every printed note time is an offset from this default time point.
const TimePoint t0{};

struct Run {
    std::vector<SpyEvent> events;
    std::vector<SpyCase> cases;
    std::vector<std::string> notes; // "1030 eot-missing cash-register"
};

// Events are drained after each feed, so they stay in feed order. finish() then fires any timer
// still pending at endMs. For example, dropping the last EOT leaves one owed after the ACK at 530,
// noted at 1530, 530 plus T_ACK.
Run run(const std::vector<Step> &steps, int endMs) {
    SpyWatch watch(exactTimings());
    Run out;
    for (const auto &step : steps) {
        watch.feed(t0 + std::chrono::milliseconds(step.ms), step.from,
                   reinterpret_cast<const std::uint8_t *>(step.bytes.data()), step.bytes.size());
        for (auto &e : watch.takeEvents())
            out.events.push_back(std::move(e));
    }
    watch.finish(t0 + std::chrono::milliseconds(endMs));
    for (auto &e : watch.takeEvents())
        out.events.push_back(std::move(e));
    // Notes are flattened to "ms name side" strings, so a table row can list the expected notes
    // directly.
    for (const auto &e : out.events)
        if (e.kind == SpyEvent::Kind::Note)
            out.notes.push_back(
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(e.at - t0).count()) +
                " " + std::string(noteName(e.note)) + " " + std::string(sideName(e.from)));
    // Cases are read after finish, so notes raised by finish's timers are already counted in them.
    out.cases = watch.cases();
    return out;
}

// A whole debit, 10 ms a step, the answer at 500 ms.
std::vector<Step> cleanDebit(const std::string &answerFrame = answer()) {
    // Index map used by with(): 1 is the ACK of the first ENQ, 2 the request, 4 its EOT, 7 the
    // answer frame and 9 the final EOT.
    return {{0, CR, ENQ},   {10, TE, ACK},  {20, CR, request()},    {30, TE, ACK},  {40, CR, EOT},
            {500, TE, ENQ}, {510, CR, ACK}, {520, TE, answerFrame}, {530, CR, ACK}, {540, TE, EOT}};
}

// Takes the steps by value, so the shared debit table is left as it was and calls can be nested.
std::vector<Step> with(std::vector<Step> steps, std::size_t at, Step replacement) {
    steps[at] = std::move(replacement);
    return steps;
}

} // namespace

concert_cli::JUnitCase junitCase(std::string name, double seconds,
                                 std::optional<std::string> failure, std::string systemOut) {
    concert_cli::JUnitCase c;
    c.name = std::move(name);
    c.seconds = seconds;
    c.failure = std::move(failure);
    c.systemOut = std::move(systemOut);
    return c;
}

TEST(SpyWatch, DecodesAWholeDebitFieldByField) {
    // Ten steps give exactly ten events and no notes.
    const auto r = run(cleanDebit(), 2000);
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    ASSERT_EQ(r.events.size(), 10u);
    // Index 2 is the third step, the request frame fed at 20 ms.
    const auto &req = r.events[2];
    ASSERT_EQ(req.kind, SpyEvent::Kind::Frame);
    ASSERT_TRUE(req.requestFields);
    EXPECT_EQ(req.requestFields->tillNumber, 1);
    EXPECT_EQ(req.requestFields->amountCents, 1250);
    EXPECT_EQ(req.checkByte, 0x03); // the same value as ETX
    // The t field 0.020000 is the 20 ms offset. seconds is 0 because the whole frame came in a
    // single feed.
    EXPECT_EQ(
        jsonLine(req, t0),
        R"({"t":0.020000,"from":"cash-register","request":1,"event":"request","till":1,)"
        R"("amount_cents":1250,"answer_indicator":"0","payment_mode":"1","type":"0","kind":"debit",)"
        R"("currency":"978","length":26,"check_byte":"0x03","check":"good","good":true,"seconds":0.000000})");
    // The answer was fed at 520 ms, so its human line starts 0.5200.
    const auto &ans = r.events[7];
    ASSERT_TRUE(ans.answerFields);
    EXPECT_EQ(
        humanLine(ans, t0),
        "    0.5200 terminal > cash register  answer: till 1, status 0 (accepted), amount 1250 "
        "cents, card type 1, currency 978; check byte 0x33 good");
    EXPECT_EQ(humanLine(r.events[0], t0), "    0.0000 cash register > terminal  <ENQ>");
    // --time wall: the UTC time to the millisecond, from one reading of both
    // clocks at the start; in JSON a string.
    const SpyTime wall(t0, std::chrono::system_clock::time_point(
                               std::chrono::milliseconds(1'797'000'000'999)));
    // Only prefixes are compared. The wall reading ends in 999 ms, and the answer's 520 ms carries
    // into the next second, giving .519; the request's 20 ms gives .019.
    EXPECT_EQ(humanLine(ans, wall).substr(0, 50),
              "2026-12-11T14:40:01.519Z terminal > cash register ");
    EXPECT_EQ(jsonLine(req, wall).substr(0, 32), R"({"t":"2026-12-11T14:40:01.019Z",)");
    ASSERT_EQ(r.cases.size(), 1u);
    // The 1250 cents are shown as 12.50 in the case name and in its answer.
    EXPECT_EQ(r.cases[0].name, "debit 12.50 EUR, till 1");
    EXPECT_EQ(r.cases[0].answer, "accepted, 12.50 EUR, card type 1, till 1");
    EXPECT_TRUE(r.cases[0].failures.empty());
}

// Each row lists the exact notes, in order, that its steps must produce.
TEST(SpyWatch, NotesEachRuleBrokenAtItsTime) {
    const auto debit = cleanDebit();
    struct Row {
        const char *what;
        std::vector<Step> steps;
        std::vector<std::string> notes;
    };
    // Worked timings, with T_ACK and T_CHAR at 1 s and T_FRAME at 1.2 s. For the resent request,
    // the ACK at 1100 is judged from the first send at 20, which is 1080 ms and late. A char gap
    // is noted at 20+1000=1020, when the limit passes, and the rest arriving at 1021 is noise. A
    // frame begun at 20 is noted too long at 20+1200=1220. Three unanswered ENQs are noted at
    // 2000+1000=3000.
    const std::vector<Row> rows = {
        {"ACK of the ENQ at exactly T_ACK", with(debit, 1, {1000, TE, ACK}), {}},
        {"ACK of the ENQ past T_ACK", with(debit, 1, {1001, TE, ACK}), {"1001 late-ack terminal"}},
        {"slow ACK of the request frame",
         {{0, CR, ENQ}, {10, TE, ACK}, {20, CR, request()}, {1500, TE, ACK}, {1510, CR, EOT}},
         {"1500 late-ack terminal"}},
        {"the ACK of a frame's first send, after it was sent again",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request()},
          {1020, CR, request()},
          {1100, TE, ACK},
          {1110, CR, EOT}},
         {"1020 frame-resent cash-register", "1100 late-ack terminal"}},
        // Whole frames are decoded wherever they come, noted out of sequence.
        {"a frame from a side that does not hold the line",
         {{0, TE, answer()}, {10, CR, request()}},
         {"0 late-answer terminal", "0 out-of-sequence terminal",
          "10 out-of-sequence cash-register"}},
        {"request refused once and resent",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request()},
          {30, TE, NAK},
          {40, CR, request()},
          {50, TE, ACK},
          {60, CR, EOT}},
         {"40 frame-resent cash-register"}},
        {"request resent though acknowledged",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request()},
          {30, TE, ACK},
          {40, CR, request()},
          {50, TE, ACK},
          {60, CR, EOT}},
         {"40 frame-resent cash-register"}},
        {"answer with a bad check byte, then good",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request()},
          {30, TE, ACK},
          {40, CR, EOT},
          {500, TE, ENQ},
          {510, CR, ACK},
          {520, TE, badCheck(answer())},
          {530, CR, NAK},
          {540, TE, answer()},
          {550, CR, ACK},
          {560, TE, EOT}},
         {"520 bad-check-byte terminal", "540 frame-resent terminal"}},
        {"gap of exactly T_CHAR inside a frame",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request().substr(0, 10)},
          {1020, CR, request().substr(10)},
          {1030, TE, ACK},
          {1040, CR, EOT}},
         {}},
        {"gap longer than T_CHAR inside a frame",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request().substr(0, 10)},
          {1021, CR, request().substr(10)}},
         {"1020 char-gap cash-register", "1021 noise cash-register"}},
        {"frame past T_FRAME",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request().substr(0, 10)},
          {900, CR, request().substr(10, 10)},
          {1300, CR, request().substr(20)},
          {1310, TE, ACK},
          {1320, CR, EOT}},
         {"1220 frame-too-long cash-register"}},
        {"three ENQs unanswered",
         {{0, CR, ENQ}, {1000, CR, ENQ}, {2000, CR, ENQ}},
         {"3000 enq-unanswered cash-register"}},
        // An ACK after the ENQ was sent again is judged against the first ENQ.
        {"an ENQ unanswered for T_ACK, sent again, then acknowledged at once",
         {{0, CR, ENQ}, {1000, CR, ENQ}, {1010, TE, ACK}},
         {"1010 late-ack terminal"}},
        {"an ENQ sent again, acknowledged within T_ACK of the second",
         {{0, CR, ENQ}, {1000, CR, ENQ}, {1500, TE, ACK}},
         {"1500 late-ack terminal"}},
        {"an ENQ sent again early, acknowledged within T_ACK of the first",
         {{0, CR, ENQ}, {400, CR, ENQ}, {1000, TE, ACK}},
         {}},
        {"the terminal's ENQ sent again, acknowledged late",
         {debit[0],
          debit[1],
          debit[2],
          debit[3],
          debit[4],
          {500, TE, ENQ},
          {1500, TE, ENQ},
          {1700, CR, ACK}},
         {"1700 late-ack cash-register"}},
        {"a frame cut short while the other side speaks",
         {{0, CR, ENQ}, {10, TE, ACK}, {20, CR, request().substr(0, 10)}, {500, TE, NAK}},
         {"1020 char-gap cash-register"}},
        {"answer for another till",
         with(debit, 7, {520, TE, answer(2)}),
         {"520 other-till terminal"}},
        {"answer for another amount",
         with(debit, 7, {520, TE, answer(1, 1300)}),
         {"520 other-amount terminal"}},
        {"a duplicate's answer carries another amount",
         with(with(debit, 2, {20, CR, request(1, 0, vantelo::TransactionType::Duplicate)}), 7,
              {520, TE, answer(1, 1300)}),
         {}},
        {"answer after T_ANSWER",
         {{0, CR, ENQ},
          {10, TE, ACK},
          {20, CR, request()},
          {30, TE, ACK},
          {40, CR, EOT},
          {180'100, TE, ENQ},
          {180'110, CR, ACK},
          {180'120, TE, answer()},
          {180'130, CR, ACK},
          {180'140, TE, EOT}},
         {"180120 late-answer terminal"}},
        {"answer with no request waiting",
         {{0, TE, ENQ}, {10, CR, ACK}, {20, TE, answer()}, {30, CR, ACK}, {40, TE, EOT}},
         {"20 late-answer terminal"}},
        {"no EOT after the answer",
         {debit.begin(), debit.end() - 1},
         {"1530 eot-missing terminal"}},
        {"no EOT after the request: an ENQ instead",
         {{0, CR, ENQ}, {10, TE, ACK}, {20, CR, request()}, {30, TE, ACK}, {40, CR, ENQ}},
         {"40 eot-missing cash-register"}},
        {"stray bytes are counted, and noted once an exchange",
         with(debit, 4, {40, CR, "\x11\x13" + EOT}),
         {"40 noise cash-register"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // 200 s ends well after every row's last step, so finish fires all timers still pending.
        const auto r = run(row.steps, 200'000);
        // Compared as vectors, so both the order and the count of notes matter.
        EXPECT_EQ(r.notes, row.notes);
        // Events come in time order (when the bytes did).
        const bool fedInOrder =
            std::is_sorted(row.steps.begin(), row.steps.end(),
                           [](const Step &a, const Step &b) { return a.ms < b.ms; });
        for (std::size_t i = 1; fedInOrder && i < r.events.size(); ++i)
            EXPECT_LE(r.events[i - 1].at, r.events[i].at) << humanLine(r.events[i], t0);
        // A note fails the request it belongs to.
        std::size_t failures = 0;
        for (const auto &c : r.cases)
            failures += c.failures.size();
        // Each note must be counted as a failure of exactly one case, so the totals match.
        EXPECT_EQ(failures, row.notes.size());
    }
}

// Noise wherever it comes (the simulator's control-byte noise: STX and ETX
// among other codes, so it looks like frames begun) is stray bytes, noted once
// an exchange: never a frame, a bad check byte, a resend, nor an EOT missing
// that came within T_ACK after it. A whole frame out of place is decoded.
TEST(SpyWatch, NoiseIsNotedOnceAndNeverTakenForAFrame) {
    // STX, a fragment, ETX, a "check byte", then more: twice over.
    const std::string noise = "\x02\x11\x03\x12\x1b\x02\x13\x14\x03\x01\x1c";
    // Inserts before index before, shifting later steps up by one. This is why nested inserts
    // below use already-shifted indices.
    auto insert = [](std::vector<Step> steps, std::size_t before, Step extra) {
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(before), std::move(extra));
        return steps;
    };
    const auto debit = cleanDebit();
    const struct {
        const char *where;
        std::vector<Step> steps;
        std::vector<std::string> notes;
    } rows[] = {
        // After the answer's ACK, the EOT 10 ms after the noise (T_ACK is 1 s).
        {"before the EOT", insert(with(debit, 9, {545, TE, EOT}), 9, {535, TE, noise}),
         {"535 noise terminal"}},
        {"before the ACK of the request", insert(debit, 3, {25, TE, noise}),
         {"25 noise terminal"}},
        {"before the answer", insert(debit, 5, {300, TE, noise}), {"300 noise terminal"}},
        // Twice in one exchange: noted once.
        {"twice", insert(insert(debit, 5, {300, TE, noise}), 10, {535, TE, noise}),
         {"300 noise terminal"}},
        // The request frame whole with no ENQ before it: decoded, noted.
        {"a request with no ENQ",
         {{20, CR, request()}, {30, TE, ACK}, {40, CR, EOT}},
         {"20 out-of-sequence cash-register"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.where);
        const auto r = run(row.steps, 200'000);
        EXPECT_EQ(r.notes, row.notes);
        std::size_t frames = 0;
        for (const auto &e : r.events)
            frames += e.kind == SpyEvent::Kind::Frame ? 1 : 0;
        // The three-step row carries only the request frame; every other row has the request and
        // the answer.
        EXPECT_EQ(frames, row.steps.size() == 3 ? 1u : 2u);
        // Noise never starts or splits a case: each row still gives one request's case.
        EXPECT_EQ(r.cases.size(), 1u);
    }
    // The noise's bytes are all counted, none lost.
    const auto r = run(insert(debit, 9, {535, TE, noise}), 200'000);
    std::size_t stray = 0;
    for (const auto &e : r.events)
        if (e.kind == SpyEvent::Kind::Noise)
            stray += e.length;
    EXPECT_EQ(stray, noise.size());
}

// A late answer that comes during the next request belongs to the request it
// answers: that one's case fails, the next one's does not, and the next one
// still gets its own answer.
TEST(SpyWatch, ALateAnswerBelongsToTheRequestItAnswers) {
    // Request 1's answer arrives at 3520, after request 2 has gone out at 3020.
    const std::vector<Step> steps = {
        // Request 1, 12.50: no answer before the next request.
        {0, CR, ENQ}, {10, TE, ACK}, {20, CR, request(1, 1250)}, {30, TE, ACK}, {40, CR, EOT},
        // Request 2, 20.00, waiting; then request 1's answer, then its own.
        {3000, CR, ENQ}, {3010, TE, ACK}, {3020, CR, request(1, 2000)}, {3030, TE, ACK},
        {3040, CR, EOT},
        {3500, TE, ENQ}, {3510, CR, ACK}, {3520, TE, answer(1, 1250)}, {3530, CR, ACK},
        {3540, TE, EOT},
        {4000, TE, ENQ}, {4010, CR, ACK}, {4020, TE, answer(1, 2000)}, {4030, CR, ACK},
        {4040, TE, EOT}};
    const auto r = run(steps, 10'000);
    // Request 1's answer is the only one noted late; request 2's answer at 4020 is not.
    EXPECT_EQ(r.notes, (std::vector<std::string>{"3520 late-answer terminal"}));
    ASSERT_EQ(r.cases.size(), 2u);
    ASSERT_EQ(r.cases[0].failures.size(), 1u);
    // The failure text names the request that was waiting when the late answer came.
    EXPECT_NE(r.cases[0].failures[0].find("during request 2"), std::string::npos)
        << r.cases[0].failures[0];
    EXPECT_EQ(r.cases[0].answer, "accepted, 12.50 EUR, card type 1, till 1");
    EXPECT_TRUE(r.cases[1].failures.empty()) << r.cases[1].failures.front();
    EXPECT_EQ(r.cases[1].answer, "accepted, 20.00 EUR, card type 1, till 1");
}

TEST(SpyWatch, AGoodAnswerSentAgainAfterABadOneIsTheAnswer) {
    // Two kinds of bad first answer: a flipped check byte, and an 8-byte cut-short frame.
    for (const auto &[what, first] :
         {std::pair<const char *, std::string>{"bad check byte", badCheck(answer())},
          {"cut short", answer().substr(0, 8)}}) {
        SCOPED_TRACE(what);
        // The resent answer carries till 2 while the request had till 1, so it is still compared
        // against its request.
        const auto r = run({{0, CR, ENQ},
                            {10, TE, ACK},
                            {20, CR, request()},
                            {30, TE, ACK},
                            {40, CR, EOT},
                            {500, TE, ENQ},
                            {510, CR, ACK},
                            {520, TE, first},
                            {1600, CR, NAK},
                            {1610, TE, answer(2)},
                            {1620, CR, ACK},
                            {1630, TE, EOT}},
                           3000);
        ASSERT_EQ(r.cases.size(), 1u);
        // The case answer is taken from the good resend, which reports till 2.
        EXPECT_EQ(r.cases[0].answer, "accepted, 12.50 EUR, card type 1, till 2");
        // The resent answer is compared with its request too.
        ASSERT_FALSE(r.cases[0].failures.empty());
        EXPECT_EQ(r.cases[0].failures.back().substr(0, 10), "other-till");
        // The case's first note, for the JUnit failure's type.
        const auto firstNote =
            std::find_if(r.events.begin(), r.events.end(),
                         [](const SpyEvent &e) { return e.kind == SpyEvent::Kind::Note; });
        ASSERT_NE(firstNote, r.events.end());
        // firstNote keeps the earliest note, so the later other-till note does not replace it.
        EXPECT_EQ(r.cases[0].firstNote, firstNote->note);
        EXPECT_NE(r.cases[0].firstNote, NoteKind::OtherTill);
    }
}

TEST(SpyWatch, ACutShortFrameIsStampedWhenJudgedAndBeforeItsNote) {
    // The first 10 bytes of the request come at 20 ms, and nothing follows.
    const auto r = run({{0, CR, ENQ}, {10, TE, ACK}, {20, CR, request().substr(0, 10)}}, 5000);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[2].kind, SpyEvent::Kind::Frame);
    // The cut frame is stamped at 20 + T_CHAR = 1020 ms, when it is judged, not at 20 ms when its
    // bytes came; took is the 1000 ms between the two.
    EXPECT_EQ(r.events[2].at, t0 + 1020ms);
    EXPECT_EQ(r.events[2].took, 1000ms);
    // The frame event comes before the char-gap note that it causes.
    EXPECT_EQ(r.events[3].kind, SpyEvent::Kind::Note);
    EXPECT_EQ(r.events[3].note, NoteKind::CharGap);
    EXPECT_EQ(
        jsonLine(r.events[2], t0),
        R"({"t":1.020000,"from":"cash-register","request":1,"event":"request","length":9,)"
        R"("good":false,"fault":"cut short: nothing for more than T_CHAR","seconds":1.000000})");
}

TEST(SpyWatch, WaitsWithNoDeadlineWhileIdle) {
    SpyWatch watch(exactTimings());
    // deadline() is empty when no timer is running.
    EXPECT_FALSE(watch.deadline());
    const auto feed = [&](int ms, Side from, const std::string &bytes) {
        watch.feed(t0 + std::chrono::milliseconds(ms), from,
                   reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    };
    feed(0, CR, ENQ);
    feed(10, TE, ACK);
    feed(20, CR, request().substr(0, 5));
    ASSERT_TRUE(watch.deadline()); // the frame's T_CHAR
    // One tick past 20 + T_CHAR: a gap of exactly T_CHAR is allowed, so the timer fires at the
    // first instant past it.
    EXPECT_EQ(*watch.deadline(), t0 + 1020ms + Duration(1));
    feed(25, CR, request().substr(5));
    feed(30, TE, ACK);
    // After the ACK of the request, an EOT is owed, and that keeps a timer running.
    ASSERT_TRUE(watch.deadline()); // the EOT owed
    feed(40, CR, EOT);
    EXPECT_FALSE(watch.deadline()); // waiting for the answer: no timer
    // A tick long after the EOT adds no event, so only the five fed events are drained.
    watch.tick(t0 + 100s);
    EXPECT_EQ(watch.takeEvents().size(), 5u); // ENQ ACK request ACK EOT, no note
}

TEST(SpyWatch, TheLongAnswersCardFieldIsNeverShown) {
    // A default Answer has amount 0, which is what the fields checked below expect.
    vantelo::Answer a;
    const std::string card = "4970123456789012";
    const auto long80 = vantelo::frame(vantelo::encodeAnswer(a, card + " 1229"));
    ASSERT_EQ(long80.size(), 83u);
    auto steps = cleanDebit(long80);
    // Index 8 puts the same long frame again at 525, before the cash register's ACK at 530.
    steps.insert(steps.begin() + 8, {525, TE, long80}); // sent twice: a resend is compared too
    const auto r = run(steps, 2000);
    std::string everything;
    bool sawLong = false;
    for (const auto &e : r.events) {
        // Human lines, JSON lines and, below, the JUnit XML all go into one string, so a single
        // search covers every output.
        everything += humanLine(e, t0) + "\n" + jsonLine(e, t0) + "\n";
        if (e.answerFields) {
            sawLong = sawLong || e.longAnswer;
            EXPECT_EQ(e.answerFields->amountCents, 0);
            EXPECT_EQ(e.answerFields->currency, "978");
        }
    }
    concert_cli::JUnitSuite suite;
    suite.name = "spy";
    for (const auto &c : r.cases)
        suite.cases.push_back(junitCase(c.name, 0, std::nullopt, c.answer));
    everything += concert_cli::junitXml(suite);
    EXPECT_TRUE(sawLong);
    EXPECT_NE(everything.find("long form (card field not shown)"), std::string::npos);
    // Checks the whole card field, an 8-character middle slice of it, and the 4 characters that
    // follow the space; none may appear anywhere.
    for (const auto &piece : {card, card.substr(4, 8), std::string("1229")})
        EXPECT_EQ(everything.find(piece), std::string::npos) << piece;
}

TEST(SpyJUnit, EscapesAndCountsFailures) {
    concert_cli::JUnitSuite suite;
    suite.name = "concert spy";
    suite.seconds = 1.5;
    suite.timestamp = "2026-01-01T00:00:00";
    suite.cases.push_back(
        junitCase("1: debit 12.50 EUR, till 1", 0.25, std::nullopt, "answer: accepted"));
    suite.cases.push_back(
        junitCase("2: <odd> & \"name\"", 0.5, "late-ack (terminal): ACK\x01 late", ""));
    // One of the two cases has a failure, so the suite reports failures="1" and tests="2".
    const auto xml = concert_cli::junitXml(suite);
    EXPECT_NE(xml.find(R"(<testsuite name="concert spy" tests="2" failures="1" errors="0")"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(name="2: &lt;odd&gt; &amp; &quot;name&quot;")"), std::string::npos);
    EXPECT_NE(xml.find("ACK\\u0001 late</failure>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<system-out>answer: accepted</system-out>"), std::string::npos);
}
