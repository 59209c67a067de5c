// The moment a request's caller has posted its job and not yet woken the
// line thread, held open by the tests' copy of the library: closing the link
// from another thread then must wait for the hand-over, never free the port
// under it.
#include "test_library_fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" void (*VanteloTestAfterPost)(void);
extern "C" void (*VanteloTestStopBeforeLock)(void);

using namespace std::chrono_literals;

namespace {

// What the hook and the closing thread tell each other.
struct Window {
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false;
    bool closed = false;
    bool closedWhileOpen = false; // FinaliseConcert returned inside the window
};

Window *window = nullptr;

// Holds the window open until the link is closed, 300 ms at most: a close
// that waits for the hand-over as it should cannot end meanwhile.
void holdWindow() {
    std::unique_lock lock(window->mutex);
    window->posted = true;
    window->changed.notify_all();
    window->changed.wait_for(lock, 300ms, [] { return window->closed; });
    window->closedWhileOpen = window->closed;
}

class LibraryHandOver : public LibraryEndToEnd {
protected:
    void TearDown() override {
        VanteloTestAfterPost = nullptr;
        VanteloTestStopBeforeLock = nullptr;
        window = nullptr;
        LibraryEndToEnd::TearDown();
    }
};

} // namespace

TEST_F(LibraryHandOver, CloseFromAnotherThreadWaitsForTheHandOver) {
    start({"--think", "30"});
    Window w;
    window = &w;
    VanteloTestAfterPost = holdWindow;
    std::thread closer([&w] {
        {
            std::unique_lock lock(w.mutex);
            w.changed.wait(lock, [&w] { return w.posted; });
        }
        const int32_t closed = FinaliseConcert();
        std::lock_guard lock(w.mutex);
        w.closed = closed == 1;
        w.changed.notify_all();
    });
    char card = '1';
    const int32_t result = DebitCB(1, 1.0, &card);
    closer.join();
    VanteloTestAfterPost = nullptr;

    EXPECT_FALSE(w.closedWhileOpen) << "the link was closed while its request was being handed over";
    EXPECT_TRUE(w.closed);
    // Stopped by the close before or after its frame went: never accepted
    // without the terminal, never reported as a fault of the call.
    EXPECT_TRUE(result == VANTELO_TR_REQUEST_FAILED || result == VANTELO_TR_NOT_COMPLETED ||
                result == VANTELO_TR_ACCEPTED)
        << "result " << result;
    if (result != VANTELO_TR_ACCEPTED) {
        EXPECT_EQ(card, '1');
    }

    // The link is sound: opened again, a request is served.
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK);
    card = '1';
    EXPECT_EQ(DebitCB(1, 4.0, &card), VANTELO_TR_ACCEPTED);
}

// A stop whose request ends before the stop has the link's mutex (the
// request ended by itself, or by the stop's own first step, which ends a
// connection under way) stops nothing more: the next request is served.
TEST_F(LibraryHandOver, AStopThatOutlivesItsRequestLeavesTheNextAlone) {
    start({});
    char card = '1';
    int32_t during = -1;
    // Stands for the request that ends while the stop waits for the mutex.
    VanteloTestStopBeforeLock = [] {
        VanteloTestStopBeforeLock = nullptr;
        char inner = '1';
        EXPECT_EQ(DebitCB(1, 2.0, &inner), VANTELO_TR_ACCEPTED);
    };
    std::thread stopper([&during] { during = StopTransac(); });
    stopper.join();
    EXPECT_EQ(during, 1);
    EXPECT_EQ(DebitCB(1, 3.0, &card), VANTELO_TR_ACCEPTED)
        << "outcome " << GetLastOutcome() << ": the stop came for the request before";
}
