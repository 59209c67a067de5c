// The holes through which an acknowledged acceptance could go unseen or a
// second charge follow it, played by a terminal of the test's own on a
// pseudo-terminal: every byte it sends is chosen here, whatever the
// simulator would do.
#include "../library/pty.h"
#include "frames.h"

#include <vantelo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace vantelo;
using namespace vantelo::testing;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 44;
const std::string ENQ{"\x05"};
const std::string ACK{"\x06"};
const std::string NAK{"\x15"};
const std::string EOT{"\x04"};

std::string answerFrame(int till, char status, std::int64_t cents, char card = '1') {
    Answer a;
    a.tillNumber = till;
    a.status = status;
    a.amountCents = cents;
    a.paymentMode = card;
    return frame(encodeAnswer(a));
}

// Its check byte and length are good; its till is two spaces.
std::string unreadableFrame(std::int64_t cents) {
    Answer a;
    a.amountCents = cents;
    std::string message = encodeAnswer(a);
    message[0] = message[1] = ' ';
    return frame(message);
}

struct Late {
    int32_t till = 0;
    char status = 0;
    int32_t cents = -1;
};

std::optional<Late> takeLate() {
    Late l;
    if (TakeLateAnswer(nullptr, &l.till, &l.status, &l.cents, nullptr, nullptr) != 1)
        return std::nullopt;
    return l;
}

std::string outcomeText() {
    char text[512];
    GetLastOutcomeText(text, sizeof text);
    return text;
}

// The terminal's side, on its own thread: each step either waits for the
// library's bytes or sends its own.
class TerminalSide {
public:
    explicit TerminalSide(Pty &pty) : pty_(pty) {}

    // Waits for exactly these bytes from the library.
    bool expect(const std::string &bytes, std::chrono::milliseconds wait = 3s) {
        const std::string got = pty_.receive(bytes.size(), wait);
        if (got != bytes) {
            ADD_FAILURE() << "the library sent " << describeBytes(got) << ", not "
                          << describeBytes(bytes);
            return false;
        }
        return true;
    }
    void send(const std::string &bytes) { pty_.send(bytes); }
    // The library's request up to its EOT, acknowledged.
    bool takeRequest() {
        if (!expect(ENQ))
            return false;
        send(ACK);
        const std::string f = pty_.receive(kRequestLength + 3, 3s);
        if (f.size() != kRequestLength + 3) {
            ADD_FAILURE() << "no request frame: " << describeBytes(f);
            return false;
        }
        send(ACK);
        return expect(EOT);
    }
    // A whole answer: ENQ, its frame, EOT.
    bool answer(const std::string &frameBytes) {
        send(ENQ);
        if (!expect(ACK))
            return false;
        send(frameBytes);
        if (!expect(ACK))
            return false;
        send(EOT);
        return true;
    }
    // Nothing more comes from the library for a while.
    void expectSilence(std::chrono::milliseconds wait) {
        const std::string more = pty_.receive(1, wait);
        EXPECT_TRUE(more.empty()) << "the library sent " << describeBytes(more);
    }

private:
    Pty &pty_;
};

class LibraryMoney : public ::testing::Test {
protected:
    void SetUp() override {
        while (takeLate()) {
        }
        setenv("VANTELO_ANSWER_TIMEOUT", "0.3", 1);
        ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), VANTELO_INIT_OK) << outcomeText();
    }
    void TearDown() override {
        if (terminal_.joinable())
            terminal_.join();
        FinaliseConcert();
        unsetenv("VANTELO_ANSWER_TIMEOUT");
        while (takeLate()) {
        }
    }
    // Plays the terminal while the test's thread calls the library.
    void play(std::function<void(TerminalSide &)> script) {
        terminal_ = std::thread([this, script = std::move(script)] {
            TerminalSide side(pty);
            script(side);
        });
    }
    void finishPlaying() { terminal_.join(); }
    // A late answer kept by the line thread, waited for.
    std::optional<Late> waitForLate(std::chrono::milliseconds wait = 3s) {
        const auto deadline = SteadyClock::now() + wait;
        for (;;) {
            if (auto late = takeLate())
                return late;
            if (SteadyClock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    Pty pty{kPort};
    std::thread terminal_;
};

} // namespace

// The operator's path: the first debit gets no answer in time, the operator
// presses "Débit" again, and the terminal's late answer meets the new ENQ.
TEST_F(LibraryMoney, ALateAnswerMeetingTheNextEnqHoldsItBackOnlyWhenItAccepts) {
    const struct {
        const char *name;
        char lateStatus;
        int32_t result;
        int32_t outcome;
    } rows[] = {
        {"acceptance", kStatusAccepted, VANTELO_TR_NOT_COMPLETED, VANTELO_OUTCOME_HELD_BACK},
        {"refusal", kStatusNotCompleted, VANTELO_TR_ACCEPTED, VANTELO_OUTCOME_ACCEPTED},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        play([&row](TerminalSide &t) {
            if (!t.takeRequest())
                return;
            // The library gave up; the second request's ENQ meets the terminal's.
            if (!t.expect(ENQ))
                return;
            if (!t.answer(answerFrame(1, row.lateStatus, 1250)))
                return;
            if (row.lateStatus == kStatusAccepted) {
                t.expectSilence(500ms); // no new ENQ, no request frame
                return;
            }
            if (!t.takeRequest())
                return;
            t.answer(answerFrame(1, kStatusAccepted, 300));
        });
        char card = '1';
        EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
        EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_NO_ANSWER) << outcomeText();
        EXPECT_EQ(DebitCB(1, 3.0, &card), row.result) << outcomeText();
        EXPECT_EQ(GetLastOutcome(), row.outcome) << outcomeText();
        finishPlaying();
        const auto late = takeLate();
        ASSERT_TRUE(late) << "the late answer was not kept";
        EXPECT_EQ(late->status, row.lateStatus);
        EXPECT_EQ(late->cents, 1250);
        EXPECT_EQ(takeLate(), std::nullopt);
    }
}

TEST_F(LibraryMoney, OnlyAFrameWhoseFieldsCanAllBeReadIsAcknowledged) {
    // During a request: NAK, then the good frame stands.
    play([](TerminalSide &t) {
        if (!t.takeRequest())
            return;
        t.send(ENQ);
        if (!t.expect(ACK))
            return;
        t.send(unreadableFrame(1250));
        if (!t.expect(NAK))
            return;
        t.send(answerFrame(1, kStatusAccepted, 1250));
        if (t.expect(ACK))
            t.send(EOT);
    });
    setenv("VANTELO_ANSWER_TIMEOUT", "5", 1);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED) << outcomeText();
    finishPlaying();

    // Three of them: never acknowledged, a bad answer.
    play([](TerminalSide &t) {
        if (!t.takeRequest())
            return;
        t.send(ENQ);
        if (!t.expect(ACK))
            return;
        for (int i = 0; i < 3; ++i) {
            t.send(unreadableFrame(1250));
            if (!t.expect(NAK))
                return;
        }
        t.send(EOT);
    });
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_BAD_ANSWER) << outcomeText();
    EXPECT_NE(outcomeText().find("not all digits"), std::string::npos) << outcomeText();
    EXPECT_EQ(GetLastAnswer(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    finishPlaying();

    // On an idle link: NAK, then the good frame is kept.
    play([](TerminalSide &t) {
        t.send(ENQ);
        if (!t.expect(ACK))
            return;
        t.send(unreadableFrame(700));
        if (!t.expect(NAK))
            return;
        t.send(answerFrame(1, kStatusAccepted, 700));
        if (t.expect(ACK))
            t.send(EOT);
    });
    finishPlaying();
    const auto late = waitForLate();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->cents, 700);
}

TEST_F(LibraryMoney, AnAcceptanceForAnotherTillIsKeptAsALateAnswer) {
    setenv("VANTELO_ANSWER_TIMEOUT", "5", 1);
    play([](TerminalSide &t) {
        if (t.takeRequest())
            t.answer(answerFrame(2, kStatusAccepted, 1250));
    });
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_OTHER_TILL) << outcomeText();
    finishPlaying();
    const auto late = takeLate();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->till, 2);
    EXPECT_EQ(late->status, '0');
    EXPECT_EQ(takeLate(), std::nullopt);
}

TEST_F(LibraryMoney, KeptAnswersOutliveEveryClosingAndOpening) {
    play([](TerminalSide &t) { t.answer(answerFrame(1, kStatusAccepted, 100)); });
    finishPlaying();
    // Read while the close runs: the line thread finishes it, and keeps it.
    FinaliseConcert();
    // Refused arguments, a device that cannot be opened, then a good opening.
    EXPECT_EQ(InitialiseConcert(kPort, 12345, 8, 1, 1), VANTELO_INIT_BAD_SPEED);
    const std::string absent = "/tmp/vantelo-money-absent-" + std::to_string(getpid());
    setenv("VANTELO_COM98", absent.c_str(), 1);
    EXPECT_EQ(InitialiseConcert(98, 9600, 8, 1, 1), VANTELO_INIT_OPEN_FAILED) << outcomeText();
    unsetenv("VANTELO_COM98");
    ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), VANTELO_INIT_OK) << outcomeText();
    const auto late = takeLate();
    ASSERT_TRUE(late) << "forgotten";
    EXPECT_EQ(late->cents, 100);
}

TEST_F(LibraryMoney, AnEnqInTheSameReadAsTheLastEotIsServed) {
    play([](TerminalSide &t) {
        t.send(ENQ);
        if (!t.expect(ACK))
            return;
        t.send(answerFrame(1, kStatusAccepted, 101));
        if (!t.expect(ACK))
            return;
        t.send(EOT + ENQ); // one write: one read on the library's side
        if (!t.expect(ACK, 500ms))
            return;
        t.send(answerFrame(1, kStatusAccepted, 102));
        if (t.expect(ACK))
            t.send(EOT);
    });
    finishPlaying();
    const auto first = waitForLate();
    const auto second = waitForLate();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->cents, 101);
    EXPECT_EQ(second->cents, 102);
}

TEST_F(LibraryMoney, TheEnqTriesCountFromWhenTheEnqHasCrossedTheLine) {
    // At 110 bauds one character takes 100 ms on the line (11 bits): each
    // ENQ's wait for its ACK is 1.1 s. Only lower bounds, counted from the
    // call: ENQ n cannot be written before n waits have passed, and a late
    // read on our side only moves its time later. (A gap between two reads
    // is no bound: a late first read shortens it.)
    FinaliseConcert();
    ASSERT_EQ(InitialiseConcert(kPort, 110, 8, 1, 1), VANTELO_INIT_OK) << outcomeText();
    std::vector<SteadyClock::time_point> enquiries;
    play([&enquiries](TerminalSide &t) {
        for (int i = 0; i < 3; ++i) {
            if (!t.expect(ENQ, 5s))
                return;
            enquiries.push_back(SteadyClock::now());
        }
    });
    char card = '1';
    const auto begin = SteadyClock::now();
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_REQUEST_FAILED) << outcomeText();
    EXPECT_GE(SteadyClock::now() - begin, 3300ms - 50ms);
    finishPlaying();
    ASSERT_EQ(enquiries.size(), 3u);
    for (std::size_t i = 1; i < enquiries.size(); ++i)
        EXPECT_GE(enquiries[i] - begin, static_cast<int>(i) * 1100ms - 50ms) << "ENQ " << i + 1;
}
