// Money the terminal moved that the request did not report as asked: late
// answers (kept, taken once), an acceptance for another amount or currency,
// a read-only card type, a dripping line held to the link's deadlines, and a
// fork during a request. Each time bound comes from the link's own timeouts.
#include "test_library_fixture.h"

#include "serial_port.h"
#include "session.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Room for a loaded machine and the sanitizer build above each bound.
constexpr milliseconds kSlack = 1500ms;

// The fixture's line: 9600 bauds, 8 data bits, even parity, one stop bit.
vantelo::Duration lineTimeOf(std::size_t n) {
    return vantelo::lineTime(vantelo::lineSettings(1, 9600, 8, 1, 1), n);
}

milliseconds ms(vantelo::Duration d) {
    return std::chrono::ceil<milliseconds>(d);
}

const milliseconds kFrameTime = ms(vantelo::frameTime(lineTimeOf));
const milliseconds kLateAnswerTime = ms(vantelo::lateAnswerTime(lineTimeOf));
milliseconds requestBound(milliseconds answerTimeout) {
    return ms(vantelo::requestBound(lineTimeOf, answerTimeout));
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Condition> bool waitUntil(Condition condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct AnswerFields {
    int64_t receivedAt = 0;
    int32_t till = 0;
    char status = 0;
    int32_t cents = -1;
    char currency[4] = {};
    char card = 0;
};

std::optional<AnswerFields> takeLate() {
    AnswerFields a;
    if (TakeLateAnswer(&a.receivedAt, &a.till, &a.status, &a.cents, a.currency, &a.card) != 1)
        return std::nullopt;
    return a;
}

std::optional<AnswerFields> lastAnswer() {
    AnswerFields a;
    if (GetLastAnswer(&a.till, &a.status, &a.cents, a.currency, &a.card) != 1)
        return std::nullopt;
    return a;
}

std::string outcomeText() {
    char text[512];
    GetLastOutcomeText(text, sizeof text);
    return text;
}

// The wait callback: stops the request once the simulator has received
// stopAtRequest requests, and notes when.
concert_test::SimulatorProcess *watched = nullptr;
std::atomic<std::size_t> stopAtRequest{1};
std::atomic<bool> stopOnAnswer{false}; // stop once the answer has begun instead
std::atomic<Clock::rep> stoppedAt{0};
void VANTELO_CALL stopWhenSeen() {
    if (!watched || stoppedAt.load() != 0)
        return;
    const bool now = stopOnAnswer ? watched->waitForEvents("answer", 1, 0ms)
                                  : watched->requests().size() >= stopAtRequest;
    if (now) {
        stoppedAt = Clock::now().time_since_epoch().count();
        StopTransac();
    }
}

class LibraryLate : public LibraryEndToEnd {
protected:
    void SetUp() override {
        watched = nullptr;
        stopOnAnswer = false;
        stoppedAt = 0;
        while (takeLate()) {
        }
    }
    void TearDown() override {
        watched = nullptr;
        LibraryEndToEnd::TearDown();
    }
    void stopEachRequestAt(std::size_t n) {
        watched = &sim();
        stopAtRequest = n;
        stoppedAt = 0;
        SetWaitCallback(stopWhenSeen);
    }
};

// How the request that the late answer belongs to ends.
enum class GivesUp { Stopped, TimedOut };

struct LateRow {
    const char *name;
    GivesUp givesUp;
    const char *answerTimeout; // VANTELO_ANSWER_TIMEOUT
    milliseconds lateBy;       // the terminal's answer, from the request
    int32_t outcome;
};

void PrintTo(const LateRow &r, std::ostream *os) {
    *os << r.name;
}

class LateAnswerRow : public LibraryLate, public testing::WithParamInterface<LateRow> {};

const LateRow kLateRows[] = {
    {"afterAStop", GivesUp::Stopped, "5", 500ms, VANTELO_OUTCOME_STOPPED},
    {"afterTheAnswerTimeout", GivesUp::TimedOut, "1", 1500ms, VANTELO_OUTCOME_NO_ANSWER},
};

} // namespace

TEST_P(LateAnswerRow, IsKeptTakenOnceAndNeverTheNextRequestsAnswer) {
    const LateRow &row = GetParam();
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", row.answerTimeout);
    start({"--late-answers", "1:" + std::to_string(row.lateBy.count())});
    if (row.givesUp == GivesUp::Stopped)
        stopEachRequestAt(1);
    char card = '1';
    const auto begin = Clock::now();
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(GetLastOutcome(), row.outcome) << outcomeText();
    EXPECT_EQ(lastAnswer(), std::nullopt) << "no answer came for the request itself";
    SetWaitCallback(nullptr);

    // The line thread acknowledges and keeps it while no request runs.
    std::optional<AnswerFields> late;
    const auto systemBefore = std::chrono::duration_cast<milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    ASSERT_TRUE(waitUntil([&] { return (late = takeLate()).has_value(); },
                          row.lateBy + kLateAnswerTime + kSlack))
        << "the late answer was not kept";
    EXPECT_GE(Clock::now() - begin, row.lateBy - 100ms);
    EXPECT_EQ(late->till, 1);
    EXPECT_EQ(late->status, '0');
    EXPECT_EQ(late->cents, 1250);
    EXPECT_STREQ(late->currency, "978");
    EXPECT_EQ(late->card, '1');
    const auto systemAfter = std::chrono::duration_cast<milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    EXPECT_GE(late->receivedAt, systemBefore - 1000) << "not the time it came";
    EXPECT_LE(late->receivedAt, systemAfter) << "not the time it came";
    EXPECT_EQ(takeLate(), std::nullopt) << "taken twice";

    // The next request is answered for itself, and is no late answer.
    card = '1';
    EXPECT_EQ(DebitCB(1, 3.0, &card), VANTELO_TR_ACCEPTED) << outcomeText();
    EXPECT_EQ(lastAnswer().value_or(AnswerFields{}).cents, 300);
    EXPECT_EQ(takeLate(), std::nullopt);
    // Still readable after the link is closed, and after it is opened again.
    FinaliseConcert();
}

INSTANTIATE_TEST_SUITE_P(Rows, LateAnswerRow, testing::ValuesIn(kLateRows),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(LibraryLate, SeventeenLateAnswersKeepTheSixteenNewestAndCountTheOldest) {
    const std::string tracePath = testing::TempDir() + "e2e-seventeen-" + std::to_string(getpid());
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    // Each answer comes 300 ms late, between requests: the next request
    // starts once it is kept (one met by the next ENQ would hold that request
    // back).
    start({"--late-answers", "17:300"});
    const auto keptSoFar = [&tracePath] {
        const std::string text = readFile(tracePath);
        std::size_t n = 0;
        for (auto at = text.find("late answer kept"); at != std::string::npos;
             at = text.find("late answer kept", at + 1))
            ++n;
        return n;
    };
    for (int i = 1; i <= 17; ++i) {
        stopEachRequestAt(static_cast<std::size_t>(i));
        char card = '1';
        const auto begin = Clock::now();
        ASSERT_EQ(DebitCB(1, 1.0 + i / 100.0, &card), VANTELO_TR_NOT_COMPLETED)
            << "request " << i << ": " << outcomeText();
        EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_STOPPED) << outcomeText();
        EXPECT_LE(Clock::now() - begin, requestBound(5s)) << "request " << i;
        ASSERT_TRUE(waitUntil([&] { return keptSoFar() >= static_cast<std::size_t>(i); },
                              300ms + kLateAnswerTime + kSlack))
            << "late answer " << i << " not kept: " << readFile(tracePath);
    }
    SetWaitCallback(nullptr);
    ASSERT_TRUE(waitUntil(
        [&] {
            return readFile(tracePath).find("1 dropped so far") !=
                   std::string::npos;
        },
        300ms + kLateAnswerTime + kSlack))
        << readFile(tracePath);
    FinaliseConcert(); // kept answers outlive the link
    int64_t previous = 0;
    for (int i = 2; i <= 17; ++i) {
        const auto late = takeLate();
        ASSERT_TRUE(late) << "late answer " << i << " missing";
        EXPECT_EQ(late->cents, 100 + i) << "not the oldest first";
        EXPECT_GE(late->receivedAt, previous);
        previous = late->receivedAt;
    }
    EXPECT_EQ(takeLate(), std::nullopt);
    const std::string text = readFile(tracePath);
    unlink(tracePath.c_str());
    EXPECT_NE(text.find("late answer kept: till 1, status 0, 101 cents"), std::string::npos)
        << "the first one was read and kept before it was dropped";
}

TEST_F(LibraryLate, KeptAnswersOutliveTheLinkOpenedAgain) {
    const std::string tracePath = testing::TempDir() + "e2e-forgotten-" + std::to_string(getpid());
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    start({"--late-answers", "1:200"});
    stopEachRequestAt(1);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    SetWaitCallback(nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return readFile(tracePath).find("late answer kept") != std::string::npos; },
                  200ms + kLateAnswerTime + kSlack));
    FinaliseConcert();
#if defined(_WIN32)
    // Under Wine, the pseudo-terminal opened again after a stopped request
    // and its late answer refuses the same settings (SetCommState: invalid
    // parameter); other settings are taken.
    ASSERT_EQ(InitialiseConcert(1, 19200, 7, 2, 3), VANTELO_INIT_OK) << outcomeText();
#else
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK) << outcomeText();
#endif
    const auto late = takeLate();
    ASSERT_TRUE(late) << "forgotten by the opening";
    EXPECT_EQ(late->cents, 1250);
    EXPECT_EQ(takeLate(), std::nullopt);
    unlink(tracePath.c_str());
}

namespace {

using Call = int32_t (*)(char *card);

struct AmountRow {
    const char *name;
    std::vector<std::string> arguments;
    Call call;
    int32_t outcome;
    int32_t cents;
    const char *currency;
    const char *text; // a part of the outcome's text
};

void PrintTo(const AmountRow &r, std::ostream *os) {
    *os << r.name;
}

class AmountCheck : public LibraryLate, public testing::WithParamInterface<AmountRow> {};

const AmountRow kAmountRows[] = {
    {"debitForAnotherAmount",
     {"--other-amount", "1:100"},
     [](char *card) { return DebitCB(1, 12.5, card); },
     VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT,
     100,
     "978",
     "accepted for another amount or currency (asked 12.50 in currency 978, answered 1.00 in "
     "currency 978)"},
    {"debitInAnotherCurrency",
     {"--other-currency", "1:840"},
     [](char *card) { return DebitCB(1, 12.5, card); },
     VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT,
     1250,
     "840",
     "answered 12.50 in currency 840"},
    {"creditForAnotherAmount",
     {"--other-amount", "1:1300"},
     [](char *card) { return CreditCB(1, 12.5, card); },
     VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT,
     1300,
     "978",
     "answered 13.00"},
    {"chequeForAnotherAmount",
     {"--other-amount", "1:5"},
     [](char *) { return Cheque(1, 12.5); },
     VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT,
     5,
     "978",
     "answered 0.05"},
    // A duplicate's answer gives the reprinted receipt's amount.
    {"duplicateWithAnotherAmount",
     {"--other-amount", "1:100"},
     [](char *card) { return DuplicataCB(1, 0.0, card); },
     VANTELO_OUTCOME_ACCEPTED,
     100,
     "978",
     "accepted"},
};

} // namespace

TEST_P(AmountCheck, AcceptedForWhatTheTerminalDidAndTheAnswerReadable) {
    const AmountRow &row = GetParam();
    start(row.arguments);
    char card = '1';
    EXPECT_EQ(row.call(&card), VANTELO_TR_ACCEPTED) << outcomeText();
    EXPECT_EQ(GetLastOutcome(), row.outcome) << outcomeText();
    EXPECT_NE(outcomeText().find(row.text), std::string::npos) << outcomeText();
    const auto answer = lastAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->till, 1);
    EXPECT_EQ(answer->status, '0');
    EXPECT_EQ(answer->cents, row.cents);
    EXPECT_STREQ(answer->currency, row.currency);
    // Another thread never sees this thread's answer.
    int32_t other = 0;
    std::thread([&other] {
        other = GetLastAnswer(nullptr, nullptr, nullptr, nullptr, nullptr);
    }).join();
    EXPECT_EQ(other, 0);

    // The next request is compared afresh; a refused call clears the answer.
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_ACCEPTED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_ACCEPTED) << outcomeText();
    EXPECT_EQ(lastAnswer().value_or(AnswerFields{}).cents, 200);
    EXPECT_EQ(DebitCB(0, 2.0, &card), VANTELO_TR_BAD_TILL);
    EXPECT_EQ(lastAnswer(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, AmountCheck, testing::ValuesIn(kAmountRows),
                         [](const auto &test) { return std::string(test.param.name); });

// A request posted while the line is still reading a late acceptance (its
// ENQ acknowledged, the frame coming a byte at a time) is held back once that
// acceptance is kept, as one met on the line at its start would be: the
// terminal gets no second request.
TEST_F(LibraryLate, ARequestPostedWhileALateAcceptanceIsReadIsHeldBack) {
    const std::string tracePath = testing::TempDir() + "e2e-held-" + std::to_string(getpid());
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "0.5");
    // The answer's ENQ 1.5 s after the request, then its frame over about 0.85 s.
    start({"--think", "1500", "--drip-answers", "1:30"});
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_NO_ANSWER);
    // The next request is posted once the idle line has acknowledged the ENQ
    // and reads the frame. (The simulator's word that it sent the ENQ is not
    // enough: the ENQ may still be on its way to us, and a request posted
    // then sends an ENQ of its own that crosses it.)
    const auto enquiryAcknowledged = [&tracePath] {
        const std::string text = readFile(tracePath);
        const auto enquiry = text.find("<- <ENQ>");
        return enquiry != std::string::npos &&
               text.find("-> <ACK>", enquiry) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(enquiryAcknowledged, 1500ms + kLateAnswerTime + kSlack))
        << "the late answer's ENQ was not acknowledged: " << readFile(tracePath);
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED) << outcomeText();
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_HELD_BACK) << outcomeText();
    const auto late = takeLate();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->cents, 1250);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sim().requests().size(), 1u) << "the terminal got the request held back";
    unlink(tracePath.c_str());
}

TEST_F(LibraryLate, AReadOnlyCardTypeOfTheSameTypeIsNeverWritten) {
    start({});
    // A string literal, as C passes "1" without a warning.
    char *literal = const_cast<char *>("1");
    EXPECT_EQ(DebitCB(1, 12.5, literal), VANTELO_TR_ACCEPTED) << outcomeText();
    // And a page that cannot be written at all.
#if defined(_WIN32)
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    void *page = VirtualAlloc(nullptr, system.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    static_cast<char *>(page)[0] = '1';
    DWORD previous = 0;
    ASSERT_TRUE(VirtualProtect(page, system.dwPageSize, PAGE_READONLY, &previous));
    EXPECT_EQ(DebitCB(1, 12.5, static_cast<char *>(page)), VANTELO_TR_ACCEPTED) << outcomeText();
    EXPECT_EQ(static_cast<char *>(page)[0], '1');
    VirtualFree(page, 0, MEM_RELEASE);
#else
    const long pageSize = sysconf(_SC_PAGESIZE);
    void *page = mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    static_cast<char *>(page)[0] = '1';
    ASSERT_EQ(mprotect(page, static_cast<std::size_t>(pageSize), PROT_READ), 0);
    EXPECT_EQ(DebitCB(1, 12.5, static_cast<char *>(page)), VANTELO_TR_ACCEPTED) << outcomeText();
    EXPECT_EQ(static_cast<char *>(page)[0], '1');
    munmap(page, static_cast<std::size_t>(pageSize));
#endif
}

namespace {

struct DripRow {
    const char *name;
    std::vector<std::string> arguments;
    const char *answerTimeout;
    milliseconds answerTimeoutMs;
    bool stopDuringTheDrip;
};

void PrintTo(const DripRow &r, std::ostream *os) {
    *os << r.name;
}

class DrippingLine : public LibraryLate, public testing::WithParamInterface<DripRow> {};

const DripRow kDripRows[] = {
    {"inTheAnswer", {"--drip-answers", "1:990"}, "2", 2000ms, false},
    // The dripped frame begins after the answer timeout: the next request
    // meets it, in the line thread's hands or in its own.
    {"beforeTheEnq",
     {"--late-answers", "1:500", "--drip-before-enq", "1:990"},
     "0.3",
     300ms,
     false},
    {"stoppedDuringTheAnswer", {"--drip-answers", "1:990"}, "5", 5000ms, true},
};

} // namespace

TEST_P(DrippingLine, EndsWithinTheRequestBoundAndAStopWithinAFrame) {
    const DripRow &row = GetParam();
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", row.answerTimeout);
    start(row.arguments);
    if (row.stopDuringTheDrip) {
        watched = &sim();
        stopOnAnswer = true;
        SetWaitCallback(stopWhenSeen);
    }
    for (int request = 1; request <= 2; ++request) {
        char card = '1';
        const auto begin = Clock::now();
        const int32_t result = DebitCB(1, 12.5, &card);
        const auto end = Clock::now();
        EXPECT_NE(result, VANTELO_TR_ACCEPTED) << outcomeText();
        EXPECT_LE(end - begin, requestBound(row.answerTimeoutMs) + kSlack)
            << "request " << request << ": " << outcomeText();
        if (row.stopDuringTheDrip && request == 1) {
            ASSERT_NE(stoppedAt.load(), 0) << "never stopped";
            const Clock::time_point stopped{Clock::duration(stoppedAt.load())};
            EXPECT_LE(end - stopped, kFrameTime + kSlack) << outcomeText();
            EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_STOPPED) << outcomeText();
            SetWaitCallback(nullptr);
        }
    }
    // The bounds themselves: far below the minutes a dripping line held before.
    EXPECT_LT(requestBound(row.answerTimeoutMs), row.answerTimeoutMs + 70s);
}

INSTANTIATE_TEST_SUITE_P(Rows, DrippingLine, testing::ValuesIn(kDripRows),
                         [](const auto &test) { return std::string(test.param.name); });

