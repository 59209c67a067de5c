// The entry points called from several threads: a request on one thread,
// the others refused, stopping it or closing the link; then all at once.
#include "test_library_fixture.h"

#include "outcomes.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a debit on its own thread; result() waits for it.
class BackgroundDebit {
public:
    explicit BackgroundDebit(double amount = 1.0) {
        thread_ = std::thread([this, amount] {
            char card = '1';
            result_ = DebitCB(1, amount, &card);
            outcome_ = GetLastOutcome();
            took_ = Clock::now() - begin_;
        });
    }
    ~BackgroundDebit() {
        if (thread_.joinable())
            thread_.join();
    }
    int32_t result() {
        thread_.join();
        return result_;
    }
    int32_t outcome() const { return outcome_; }
    Clock::duration took() const { return took_; }

private:
    const Clock::time_point begin_ = Clock::now();
    int32_t result_ = 0;
    int32_t outcome_ = 0;
    Clock::duration took_{};
    std::thread thread_;
};

class LibraryThreads : public LibraryEndToEnd {
protected:
    // Starts a debit that waits for the terminal's answer, and returns once the
    // terminal has its request.
    std::unique_ptr<BackgroundDebit> waitingDebit() {
        auto debit = std::make_unique<BackgroundDebit>();
        EXPECT_TRUE(sim().waitForRequests(1, 3s));
        return debit;
    }
    concert_test::ScopedEnv timeout_{"VANTELO_ANSWER_TIMEOUT", "30"};
};

} // namespace

TEST_F(LibraryThreads, CallsFromAnotherThreadDuringARequest) {
    start({"--no-answer"});
    auto debit = waitingDebit();
    const auto begin = Clock::now();
    char card = '1';
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_REQUEST_FAILED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_BUSY);
    EXPECT_EQ(Cheque(1, 2.0), VANTELO_TR_REQUEST_FAILED);
    EXPECT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OPEN_FAILED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_BUSY);
    EXPECT_EQ(TestNoDll(), 16);
    EXPECT_LT(Clock::now() - begin, 500ms) << "a refused call waited for the request";
    EXPECT_EQ(card, '1');

    // Finalise from here: the request stops, the port is closed when it lets go.
    EXPECT_EQ(FinaliseConcert(), 1);
    EXPECT_LT(Clock::now() - begin, 2s) << "the stop did not reach the line at once";
    EXPECT_EQ(debit->result(), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(debit->outcome(), VANTELO_OUTCOME_STOPPED);
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(sim().requests().size(), 1u) << "a refused call reached the terminal";
}

TEST_F(LibraryThreads, StopFromAnotherThreadWithoutACallback) {
    start({"--no-answer"});
    SetWaitCallback(nullptr);
    auto debit = waitingDebit();
    const auto stopped = Clock::now();
    EXPECT_EQ(StopTransac(), 1);
    EXPECT_EQ(debit->result(), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(debit->outcome(), VANTELO_OUTCOME_STOPPED);
    EXPECT_LT(Clock::now() - stopped, 1s);
    // The stop is forgotten with the request: the next one is served.
    char card = '1';
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "0.3");
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_NO_ANSWER);
}

// The nested call sets the outcome of this thread; the outer call then sets
// its own when it returns.
namespace {
int32_t nestedOutcome = 0;
void nestedDebitThenStop() {
    SetWaitCallback(nullptr);
    char card = '1';
    DebitCB(1, 1.0, &card);
    nestedOutcome = GetLastOutcome();
    StopTransac();
}
} // namespace

TEST_F(LibraryThreads, ANestedCallSetsItsOutcomeThenTheOuterCallItsOwn) {
    start({"--no-answer"});
    nestedOutcome = 0;
    SetWaitCallback(nestedDebitThenStop);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(nestedOutcome, VANTELO_OUTCOME_BUSY);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_STOPPED);
}

// Every entry point from several threads at once, for a while: each result is
// one its call may give, nothing crashes or hangs (and, in the ThreadSanitizer
// build, nothing races); afterwards the link works.
namespace {
std::atomic<int> callbackCalls{0};
void countCalls() {
    ++callbackCalls;
}
} // namespace

TEST_F(LibraryThreads, EveryEntryPointFromSeveralThreadsAtOnce) {
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "0.5");
    start({"--think", "30"});
    const std::string device = sim().devicePath();
    SetWaitCallback(countCalls);
    std::atomic<bool> badResult{false};
    std::atomic<int> accepted{0};
    const auto end = Clock::now() + 3s;
    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (Clock::now() < end) {
            char card = '1';
            int32_t r = 0;
            switch (random() % 8) {
            case 0:
            case 1:
            case 2:
                r = DebitCB(1, 1.0, &card);
                if (r == VANTELO_TR_ACCEPTED)
                    ++accepted;
                if (r != VANTELO_TR_ACCEPTED && r != VANTELO_TR_NOT_CONNECTED &&
                    r != VANTELO_TR_REQUEST_FAILED && r != VANTELO_TR_NOT_COMPLETED)
                    badResult = true;
                if (r != VANTELO_TR_ACCEPTED && card != '1')
                    badResult = true;
                break;
            case 3:
                if (random() % 8 == 0)
                    StopTransac();
                break;
            case 4:
                if (random() % 4 == 0 && FinaliseConcert() != 1)
                    badResult = true;
                break;
            case 5:
                r = InitialiseConcert(1, 9600, 8, 1, 1);
                if (r != VANTELO_INIT_OK && r != VANTELO_INIT_OPEN_FAILED)
                    badResult = true;
                break;
            case 6: {
                char text[64];
                const int32_t code = GetLastOutcome();
                // Any code of the table: a stopped request's late acceptance
                // may hold the next one back.
                if (!vantelo::outcomeInfo(code) ||
                    GetLastOutcomeText(text, sizeof text) <= 0)
                    badResult = true;
                break;
            }
            case 7:
                if (TestNoDll() != 16)
                    badResult = true;
                SetWaitCallback(random() % 2 ? countCalls : nullptr);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back(worker, i + 1);
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(badResult);
    // On a loaded machine every request may be stopped by the others' calls
    // before its answer: an acceptance kept as a late answer got through too.
    int late = 0;
    while (TakeLateAnswer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1)
        ++late;
    EXPECT_GT(accepted.load() + late, 0) << "no request got through at all";

    // The link is in a sound state: opened again, a request is served.
    concert_test::ScopedEnv com("VANTELO_COM1", device);
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK);
    char card = '1';
    char text[256] = {};
    int32_t result = DebitCB(1, 4.0, &card);
    // A stopped request's acceptance may come late and hold this one back, as
    // it should: kept, and the request asked for again.
    for (int held = 0; held < 3 && result == VANTELO_TR_NOT_COMPLETED &&
                       GetLastOutcome() == VANTELO_OUTCOME_HELD_BACK;
         ++held) {
        EXPECT_EQ(TakeLateAnswer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
        result = DebitCB(1, 4.0, &card);
    }
    EXPECT_EQ(result, VANTELO_TR_ACCEPTED) << (GetLastOutcomeText(text, sizeof text), text);
}
