// While a request waits: the wait callback, StopTransac, and the calls made
// from inside the callback.
#include "test_library_fixture.h"

#include <chrono>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The callback is a plain function: its state lives here.
struct WaitState {
    // Counts every invocation of the callback, including the first.
    int calls = 0;
    Clock::time_point start;
    Clock::duration longestGap{};
    // Starts at the largest duration so the first measured gap replaces it.
    Clock::duration shortestGap = Clock::duration::max();
    Clock::time_point last;
    // The action waits at least this long after the test's start time.
    std::chrono::milliseconds actAfter{200};
    // Acts only once the terminal has this many requests: on a loaded machine
    // 200 ms may pass before the request has even reached it.
    const concert_test::SimulatorProcess *sim = nullptr;
    // Checked only when sim is set, so with no sim the action runs on time alone.
    std::size_t actOnceRequests = 0;
    // Keeps the action to a single run per test until a test clears it.
    bool acted = false;
    int32_t nestedResult = 0;
    int32_t nestedTestNoDll = 0;
    enum class Action { None, Stop, NestedDebit, Finalise, NestedInitialise } action = Action::None;
};
// The callback takes no argument, so everything it reads and writes is this one global.
WaitState state;

// Records the gap since the previous call, then runs the chosen action on the first call that is
// both past actAfter and, when sim is set, past actOnceRequests.
void VANTELO_CALL onWait() {
    const auto now = Clock::now();
    // The post-increment skips the first call, which has no previous call to measure from.
    if (state.calls++ > 0) {
        state.longestGap = std::max(state.longestGap, now - state.last);
        state.shortestGap = std::min(state.shortestGap, now - state.last);
    }
    state.last = now;
    if (state.acted || now - state.start < state.actAfter)
        return;
    if (state.sim && state.sim->requests().size() < state.actOnceRequests)
        return;
    state.acted = true;
    char card = '1';
    switch (state.action) {
    case WaitState::Action::None:
        break;
    case WaitState::Action::Stop:
        StopTransac();
        break;
    case WaitState::Action::NestedDebit:
        // The outer debit is still waiting, so this nested debit is the one under test. The
        // StopTransac after it is what ends the outer wait.
        state.nestedResult = DebitCB(1, 1.0, &card);
        state.nestedTestNoDll = TestNoDll();
        StopTransac();
        break;
    case WaitState::Action::Finalise:
        // No StopTransac follows, since ANestedFinaliseStopsTheRequestAndClosesTheLink expects the
        // finalise alone to end the outer request.
        state.nestedResult = FinaliseConcert();
        break;
    case WaitState::Action::NestedInitialise:
        state.nestedResult = InitialiseConcert(1, 9600, 8, 1, 1);
        StopTransac();
        break;
    }
}

class LibraryWait : public LibraryEndToEnd {
protected:
    void SetUp() override {
        // Resets every field so no test sees the previous one's counters, and stamps the start
        // time here, before the test calls start().
        state = WaitState{};
        state.start = Clock::now();
        // Each test starts with onWait installed, and tests that want no callback clear it
        // themselves.
        SetWaitCallback(onWait);
    }
};

} // namespace

TEST_F(LibraryWait, TheCallbackRunsThroughoutTheWait) {
    start({"--think", "1500"});
    char card = '1';
    const auto begin = Clock::now();
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_ACCEPTED);
    const auto took = Clock::now() - begin;
    // Every VANTELO_WAIT_INTERVAL_MS, never sooner; the bounds here leave room
    // for a loaded machine.
    EXPECT_GE(state.calls, 15);
    // With a 1500 ms think time the callback must keep coming, never leaving 200 ms without a
    // call.
    EXPECT_LT(state.longestGap, 200ms);
    constexpr auto interval = std::chrono::milliseconds(VANTELO_WAIT_INTERVAL_MS);
    EXPECT_GE(state.shortestGap, interval);
    // Calls cannot outnumber the intervals elapsed plus one, so a wait of ten intervals allows at
    // most eleven calls.
    EXPECT_LE(state.calls, took / interval + 1);
}

TEST_F(LibraryWait, StopTransacEndsTheWaitForTheAnswer) {
    // With a 60 s answer timeout, only the stop can end the debit within the 10 s bound.
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    start({"--no-answer"});
    state.action = WaitState::Action::Stop;
    state.sim = &sim();
    state.actOnceRequests = 1;
    char card = '1';
    const auto begin = Clock::now();
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_TRUE(state.acted);
    EXPECT_LT(Clock::now() - begin, 10s) << "the stop was not taken";
    EXPECT_EQ(card, '1');
    EXPECT_TRUE(sim().waitForRequests(1, 2s));
}

// The stop is made with no request running. It ends the next request before anything is sent, so
// the only request recorded is the 200-cent one.
TEST_F(LibraryWait, AStopBeforeTheRequestCountsForItAndSendsNothing) {
    start();
    SetWaitCallback(nullptr);
    EXPECT_EQ(StopTransac(), 1);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_ACCEPTED); // forgotten after that request
    ASSERT_TRUE(sim().waitForRequests(1, 2s));
    EXPECT_EQ(sim().requests().size(), 1u);
    EXPECT_EQ(sim().requests()[0].amountCents, 200);
}

// The nested debit must fail without sending, and TestNoDll must still answer from inside the
// callback. The single 500-cent request recorded is the outer one.
TEST_F(LibraryWait, ANestedTransactionGivesSixAndTouchesNothing) {
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    start({"--no-answer"});
    state.action = WaitState::Action::NestedDebit;
    state.sim = &sim();
    state.actOnceRequests = 1;
    char card = '1';
    EXPECT_EQ(DebitCB(1, 5.0, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(state.nestedResult, VANTELO_TR_REQUEST_FAILED);
    EXPECT_EQ(state.nestedTestNoDll, 16);
    ASSERT_TRUE(sim().waitForRequests(1, 2s));
    EXPECT_EQ(sim().requests().size(), 1u);
    EXPECT_EQ(sim().requests()[0].amountCents, 500);
}

// No sim is set, so the finalise runs 200 ms in, whether or not the request has reached the
// terminal.
TEST_F(LibraryWait, ANestedFinaliseStopsTheRequestAndClosesTheLink) {
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    start({"--no-answer"});
    state.action = WaitState::Action::Finalise;
    char card = '1';
    const auto begin = Clock::now();
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_LT(Clock::now() - begin, 10s);
    EXPECT_EQ(state.nestedResult, 1);
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_CONNECTED);
}

TEST_F(LibraryWait, ANestedInitialiseIsRefused) {
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    start({"--no-answer"});
    state.action = WaitState::Action::NestedInitialise;
    state.sim = &sim();
    state.actOnceRequests = 1;
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_COMPLETED);
    // The nested InitialiseConcert is refused as an open failure rather than reopening the link.
    EXPECT_EQ(state.nestedResult, VANTELO_INIT_OPEN_FAILED);
    // The link stayed open: the next request reaches the terminal (and is stopped).
    state.action = WaitState::Action::Stop;
    // Rearms the action for a fresh run: a stop once the terminal holds a second request, timed
    // from now.
    state.acted = false;
    state.start = Clock::now();
    state.actOnceRequests = 2;
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_NOT_COMPLETED);
    ASSERT_TRUE(sim().waitForRequests(2, 2s));
}
