// The fault matrix: each terminal fault, the result the library gives for it
// and how long the call may take (derived from the link's timeouts), then the
// next request on the same link.
#include "test_library_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The link's timeouts, as the library must apply them.
constexpr milliseconds kAck = 1s; // for each ACK, and for the EOT after an answer
constexpr int kTries = 3;
constexpr milliseconds kAnswer = 2s; // VANTELO_ANSWER_TIMEOUT for the rows that wait for it
// Room for a loaded machine and the sanitizer build above each bound; below a
// bound that the fault must cost, only the timer's own slack.
constexpr milliseconds kSlack = 1500ms;
constexpr milliseconds kEarly = 100ms;

struct Bound {
    milliseconds atLeast;
    milliseconds atMost;
};
// Costs no wait: answered, refused or failed at once.
constexpr Bound kPrompt{0ms, kSlack};
// Costs exactly this much waiting.
constexpr Bound costs(milliseconds wait) {
    return {wait - kEarly, wait + kSlack};
}

// What happens between the faulty request and the next one.
enum class Between {
    Nothing,
    // The line closes: the next request opens the link again (same name, new line).
    NewLine,
    // The faulty request is stopped from the wait callback once the terminal has
    // its request; the next one starts when the late answer's ENQ has arrived.
    StopThenLateAnswer,
};

// What the faulty request is watched for beyond its result and time.
enum class Watch {
    Nothing,
    // A noisy line: the process's peak memory grows by kNoiseMemory at most,
    // every trace line is short, and the noise is traced as counts.
    NoiseCosts,
};
constexpr long kNoiseMemory = 4L << 20;
constexpr std::size_t kLongestTraceLine = 300;

constexpr milliseconds kThink = 1s; // the terminal's think time in the stop row

// What the cash register side does differently in a row.
enum class Register {
    Usual,
    // The wait callback blocks 4 s at its first call (a modal box in the
    // message pump) while the terminal answers: the line must not notice.
    CallbackBlocks,
    // VANTELO_TRACE names a FIFO that nobody reads.
    TraceToFifo,
};

constexpr milliseconds kCallbackBlock = 4s;

struct Fault {
    const char *name;
    std::vector<std::string> arguments;
    int32_t expected;
    Bound took;
    // The next request: where the fault holds for every request, its result is
    // the fault's again (and it must cost the same), which shows the link is
    // back in its waiting state rather than stuck.
    int32_t next;
    Bound nextTook;
    Between between = Between::Nothing;
    char nextCard = 'C'; // the payment mode the accepted next request gets back
    Watch watch = Watch::Nothing;
    // The answer timeout as VANTELO_ANSWER_TIMEOUT reads (default: kAnswer in
    // seconds), and the locale the calls run in (default: the test's).
    const char *answerTimeout = nullptr;
    const char *locale = nullptr;
    Register register_ = Register::Usual;
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.name;
}

constexpr int32_t kAccepted = VANTELO_TR_ACCEPTED;
constexpr int32_t kFailed = VANTELO_TR_REQUEST_FAILED;
constexpr int32_t kNotCompleted = VANTELO_TR_NOT_COMPLETED;

const Fault kFaults[] = {
    // Holds for every request: three unanswered ENQ each time.
    {"silent", {"--silent"}, kFailed, costs(kTries *kAck), kFailed, costs(kTries *kAck)},
    {"twoEnquiriesIgnored", {"--ignore-enq", "2"}, kAccepted, costs(2 * kAck), kAccepted, kPrompt},
    {"threeEnquiriesIgnored",
     {"--ignore-enq", "3"},
     kFailed,
     costs(kTries *kAck),
     kAccepted,
     kPrompt},
    {"twoRequestsRefused", {"--nak-requests", "2"}, kAccepted, kPrompt, kAccepted, kPrompt},
    {"threeRequestsRefused", {"--nak-requests", "3"}, kFailed, kPrompt, kAccepted, kPrompt},
    {"twoAnswersCorrupt", {"--corrupt-answers", "2"}, kAccepted, kPrompt, kAccepted, kPrompt},
    {"threeAnswersCorrupt", {"--corrupt-answers", "3"}, kNotCompleted, kPrompt, kAccepted, kPrompt},
    // A good check byte over a till that is not digits: refused all the same.
    {"twoAnswersUnreadable", {"--unreadable-answers", "2"}, kAccepted, kPrompt, kAccepted, kPrompt},
    {"threeAnswersUnreadable",
     {"--unreadable-answers", "3"},
     kNotCompleted,
     kPrompt,
     kAccepted,
     kPrompt},
    // Holds for every request.
    {"noAnswer", {"--no-answer"}, kNotCompleted, costs(kAnswer), kNotCompleted, costs(kAnswer)},
    // Every answer comes after the timeout; the next request's ENQ makes the
    // terminal drop the late one and take the new request.
    {"answerTooLate",
     {"--think", "4000"},
     kNotCompleted,
     costs(kAnswer),
     kNotCompleted,
     costs(kAnswer)},
    // The EOT after the answer is waited for, then done without; every answer.
    {"noEot", {"--no-eot"}, kAccepted, costs(kAck), kAccepted, costs(kAck)},
    {"longAnswer",
     {"--long-answer", "--card-type", "M"},
     kAccepted,
     kPrompt,
     kAccepted,
     kPrompt,
     Between::Nothing,
     'M'},
    // Holds for every request: an answer for another till is never this one's.
    {"otherTill", {"--other-till"}, kNotCompleted, kPrompt, kNotCompleted, kPrompt},
    // The line closes once the request frame has arrived, before its ACK: a read
    // error while sending. Holds for every request, on the new line too.
    {"lineClosedMidRequest",
     {"--hangup-mid-request"},
     kFailed,
     kPrompt,
     kFailed,
     kPrompt,
     Between::NewLine},
    // Stopped at once; the late answer is read and kept by the line thread,
    // and the next request is answered for itself. (One that the next request
    // meets as it begins holds that request back: the hold-back tests.)
    {"answerAfterStop",
     {"--think", "1000"},
     kNotCompleted,
     kPrompt,
     kAccepted,
     costs(kThink),
     Between::StopThenLateAnswer},
    // Control-byte noise in each wait: counted, not kept; the waits keep their
    // deadlines, and the good answer after the noise is taken.
    {"noiseBeforeTheRequestAck",
     {"--noise", "before-ack:1048576"},
     kAccepted,
     kPrompt,
     kAccepted,
     kPrompt,
     Between::Nothing,
     'C',
     Watch::NoiseCosts},
    // 40 MiB: an answer timeout of its own, for a slow (sanitizer) build.
    // Wine reads a pseudo-terminal at about 2.5 MiB/s: 8 MiB there.
    {"noiseThenAGoodAnswer",
#if defined(_WIN32)
     {"--noise", "before-answer:8388608"},
#else
     {"--noise", "before-answer:41943040"},
#endif
     kAccepted,
     {0ms, 20s},
     kAccepted,
     {0ms, 20s},
     Between::Nothing,
     'C',
     Watch::NoiseCosts,
     "20"},
    {"noiseBeforeTheEot",
     {"--noise", "before-eot:1048576"},
     kAccepted,
     kPrompt,
     kAccepted,
     kPrompt,
     Between::Nothing,
     'C',
     Watch::NoiseCosts},
    // The cash register's toolkit sets a locale whose decimal point is a comma.
    {"decimalTimeoutInAFrenchLocale",
     {"--no-answer"},
     kNotCompleted,
     costs(1500ms),
     kNotCompleted,
     costs(1500ms),
     Between::Nothing,
     'C',
     Watch::Nothing,
     "1.5",
#if defined(_WIN32)
     "French_France.1252"},
#else
     "fr_FR.UTF-8"},
#endif
    // The answer comes while the callback blocks: acknowledged in time all the
    // same (the terminal drops an answer whose ENQ or frame it does not see
    // acknowledged within a second), the result given once the callback returns.
    {"callbackBlocksWhileTheTerminalAnswers",
     {"--think", "500"},
     kAccepted,
     costs(kCallbackBlock),
     kAccepted,
     kPrompt,
     Between::Nothing,
     'C',
     Watch::Nothing,
     nullptr,
     nullptr,
     Register::CallbackBlocks},
    // Neither the open nor the requests wait for a reader of the trace.
    {"traceToAFifoWithoutReader",
     {},
     kAccepted,
     kPrompt,
     kAccepted,
     kPrompt,
     Between::Nothing,
     'C',
     Watch::Nothing,
     nullptr,
     nullptr,
     Register::TraceToFifo},
};

#if !defined(_WIN32)
// Peak resident memory of this process since the last reset, in bytes.
long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6)) * 1024;
    return -1;
}

// Resets the peak to the present resident size, and gives it.
long resetPeakResidentBytes() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakResidentBytes();
}
#endif

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The wait callback of the blocking row: blocks once, on its first call.
bool callbackBlocked = false;
void VANTELO_CALL blockOnce() {
    if (!callbackBlocked) {
        callbackBlocked = true;
        std::this_thread::sleep_for(kCallbackBlock);
    }
}

// The wait callback of the stop row: stops the request once the terminal has it.
concert_test::SimulatorProcess *stopOnceRequested = nullptr;
void VANTELO_CALL stopWhenRequested() {
    if (stopOnceRequested && !stopOnceRequested->requests().empty())
        StopTransac();
}

// Polls until the condition holds; false at the deadline.
template <typename Condition> bool waitUntil(Condition condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class LibraryFault : public LibraryEndToEnd, public testing::WithParamInterface<Fault> {
protected:
    void TearDown() override {
        stopOnceRequested = nullptr;
        LibraryEndToEnd::TearDown();
    }

    // One request, timed against its bound.
    int32_t timedDebit(double amount, char &card, Bound bound, const char *which) {
        const auto begin = Clock::now();
        const int32_t result = DebitCB(1, amount, &card);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
        char outcome[256];
        GetLastOutcomeText(outcome, sizeof outcome);
        EXPECT_GE(took, bound.atLeast) << which << " skipped a wait it must make: " << outcome;
        EXPECT_LE(took, bound.atMost) << which << " waited past its timeouts: " << outcome;
        return result;
    }
};

} // namespace

TEST_P(LibraryFault, GivesItsResultInTimeThenTheNextRequestWorks) {
    const auto &fault = GetParam();
    concert_test::ScopedEnv timeout(
        "VANTELO_ANSWER_TIMEOUT",
        fault.answerTimeout
            ? std::string(fault.answerTimeout)
            : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnswer).count()));
    struct Locale {
        explicit Locale(const char *name) {
            if (name)
                set = std::setlocale(LC_ALL, name) != nullptr;
        }
        ~Locale() { std::setlocale(LC_ALL, "C"); }
        bool set = false;
    } locale(fault.locale);
    if (fault.locale) {
        ASSERT_TRUE(locale.set) << fault.locale << " missing: scripts/install-deps.sh makes it";
        ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
    }
    const std::string scratch =
        testing::TempDir() + "e2e-" + fault.name + "-" + std::to_string(getpid());
    std::optional<concert_test::ScopedEnv> trace;

    auto arguments = fault.arguments;
    if (fault.between == Between::NewLine) {
        // Through a link, as a USB adapter plugged back in keeps its name.
        arguments.insert(arguments.end(), {"--link", scratch});
        sim_ = std::make_unique<concert_test::SimulatorProcess>(arguments);
#if defined(_WIN32)
        // The simulator host links a COM name to the simulator's line itself.
        com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", sim().devicePath());
#else
        com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", scratch);
#endif
        ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK);
    } else if (fault.between == Between::StopThenLateAnswer) {
        unlink(scratch.c_str());
        trace.emplace("VANTELO_TRACE", scratch);
        sim_ = std::make_unique<concert_test::SimulatorProcess>(arguments);
        com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", sim().devicePath());
        ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK);
        stopOnceRequested = &sim();
        SetWaitCallback(stopWhenRequested);
    } else {
        if (fault.watch == Watch::NoiseCosts) {
            unlink(scratch.c_str());
            trace.emplace("VANTELO_TRACE", scratch);
        }
        if (fault.register_ == Register::TraceToFifo) {
#if defined(_WIN32)
            GTEST_SKIP() << "no FIFO on Windows; the trace there writes only to disk files";
#else
            unlink(scratch.c_str());
            ASSERT_EQ(mkfifo(scratch.c_str(), 0600), 0);
#endif
            trace.emplace("VANTELO_TRACE", scratch);
        }
        const auto begin = Clock::now();
        start(arguments);
        EXPECT_LE(Clock::now() - begin, kSlack) << "opening the link waited";
    }
    if (fault.register_ == Register::CallbackBlocks) {
        callbackBlocked = false;
        SetWaitCallback(blockOnce);
    }

#if !defined(_WIN32)
    const long residentBefore = resetPeakResidentBytes();
#endif
    char card = '1';
    EXPECT_EQ(timedDebit(12.5, card, fault.took, "the faulty request"), fault.expected);
    if (fault.watch == Watch::NoiseCosts) {
#if !defined(_WIN32)
        // The peak cannot be reset on Windows: the Linux run checks the memory.
        EXPECT_LE(peakResidentBytes() - residentBefore, kNoiseMemory)
            << "the noise took memory: peak " << peakResidentBytes() << " from " << residentBefore;
#endif
        std::istringstream lines(readFile(scratch));
        std::size_t longest = 0;
        for (std::string line; std::getline(lines, line);)
            longest = std::max(longest, line.size());
        EXPECT_LE(longest, kLongestTraceLine) << "a trace line of " << longest << " bytes";
        EXPECT_NE(readFile(scratch).find("bytes ignored: "), std::string::npos)
            << "the noise is not in the trace";
    }
    if (fault.expected != kAccepted) {
        EXPECT_EQ(card, '1') << "the card type is written only when accepted";
    }

    switch (fault.between) {
    case Between::Nothing:
        break;
    case Between::NewLine:
        ASSERT_TRUE(sim().waitForEvents("ready", 2, 5s)) << "no new line";
        ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK);
        break;
    case Between::StopThenLateAnswer:
        SetWaitCallback(nullptr);
        ASSERT_EQ(sim().requests().size(), 1u);
        // The terminal answers after its think time; the next request starts
        // once the line thread has kept that answer (an acceptance met by the
        // next request as it begins would hold it back).
        ASSERT_TRUE(sim().waitForEvents("answer", 1, kThink + 2s)) << "the late answer never came";
        ASSERT_TRUE(waitUntil(
            [&] { return readFile(scratch).find("late answer kept") != std::string::npos; }, 3s))
            << "the late answer was not kept between requests:\n"
            << readFile(scratch);
        break;
    }

    if (fault.register_ == Register::CallbackBlocks) {
        EXPECT_TRUE(callbackBlocked);
        EXPECT_EQ(sim().requests().size(), 1u) << "the request was sent again";
    }

    card = 'C';
    EXPECT_EQ(timedDebit(3.0, card, fault.nextTook, "the next request"), fault.next);
    if (fault.next == kAccepted) {
        EXPECT_EQ(card, fault.nextCard) << "the answer taken is not the next request's";
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto requests = sim().requests();
                return !requests.empty() && requests.back().amountCents == 300;
            },
            2s))
            << "the terminal never had the next request";
    }

    switch (fault.between) {
    case Between::Nothing:
        if (fault.register_ == Register::TraceToFifo)
            unlink(scratch.c_str());
        break;
    case Between::NewLine:
        EXPECT_TRUE(sim().waitForEvents("hangup", 2, 5s))
            << "the next request never reached the new line";
        break;
    case Between::StopThenLateAnswer: {
        const auto requests = sim().requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].amountCents, 1250);
        EXPECT_EQ(requests[1].amountCents, 300);
        FinaliseConcert();
        std::ifstream in(scratch);
        std::stringstream text;
        text << in.rdbuf();
        unlink(scratch.c_str());
        EXPECT_NE(text.str().find("late answer kept"), std::string::npos)
            << "the late answer was not read and kept:\n"
            << text.str();
        // Kept once, and only the earlier request's answer.
        int32_t cents = 0;
        EXPECT_EQ(TakeLateAnswer(nullptr, nullptr, nullptr, &cents, nullptr, nullptr), 1);
        EXPECT_EQ(cents, 1250);
        EXPECT_EQ(TakeLateAnswer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        break;
    }
    }
    if (fault.watch == Watch::NoiseCosts)
        unlink(scratch.c_str());
}

INSTANTIATE_TEST_SUITE_P(Faults, LibraryFault, testing::ValuesIn(kFaults),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(LibraryEndToEnd, TheLongAnswersCardNumberNeverReachesTheTrace) {
    const std::string tracePath = testing::TempDir() + "e2e-trace-" + std::to_string(getpid());
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    start({"--long-answer", "--card-type", "M"});
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED);
    EXPECT_EQ(card, 'M');
    FinaliseConcert();

    std::ifstream in(tracePath);
    std::stringstream text;
    text << in.rdbuf();
    unlink(tracePath.c_str());
    EXPECT_NE(text.str().find("<ENQ>"), std::string::npos) << "no trace written";
    EXPECT_EQ(text.str().find("4970101234567890"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("49701012"), std::string::npos) << "part of the card number";
}
