// The library through each kind of port: the local pseudo-terminal, ser2net
// in raw TCP mode (socket://) and in Telnet mode with RFC 2217 (rfc2217://);
// the server gone during the answer wait and back; a line that comes back.
// On Windows (under Wine) the simulator host runs the simulators and ser2net
// on the Linux side.
#include "test_library_fixture.h"

#include "ser2net_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <time.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace std::chrono_literals;
using concert_test::Ser2netProcess;
using concert_test::SimulatorProcess;

namespace {

enum class Transport { Pty, Raw, Rfc2217 };

std::string lastText() {
    char text[512];
    GetLastOutcomeText(text, sizeof text);
    return text;
}

class ThroughEachPort : public LibraryEndToEnd, public testing::WithParamInterface<Transport> {
protected:
    // The simulator, ser2net in front of it unless the row is the local
    // line, and the link open on COM1.
    void open(std::vector<std::string> arguments) {
        sim_ = std::make_unique<SimulatorProcess>(std::move(arguments));
        std::string device = sim_->devicePath();
        if (GetParam() != Transport::Pty) {
            server_ = std::make_unique<Ser2netProcess>(device, GetParam() == Transport::Raw
                                                                   ? Ser2netProcess::Mode::RawTcp
                                                                   : Ser2netProcess::Mode::Rfc2217);
            device = server_->url();
        }
        com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", device);
        ASSERT_EQ(InitialiseConcert(1, 19200, 7, 2, 3), VANTELO_INIT_OK) << lastText();
    }
    void TearDown() override {
        LibraryEndToEnd::TearDown();
        server_.reset();
    }
    std::unique_ptr<Ser2netProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Ports, ThroughEachPort,
                         testing::Values(Transport::Pty, Transport::Raw, Transport::Rfc2217),
                         [](const auto &test) {
                             switch (test.param) {
                             case Transport::Pty:
                                 return "pty";
                             case Transport::Raw:
                                 return "socket";
                             default:
                                 return "rfc2217";
                             }
                         });

TEST_P(ThroughEachPort, EveryKindOfRequestAccepted) {
    open({});
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED) << lastText();
    EXPECT_EQ(CreditCB(2, 0.01, &card), VANTELO_TR_ACCEPTED) << lastText();
    EXPECT_EQ(AnnulationCB(3, 999999.99, &card), VANTELO_TR_ACCEPTED) << lastText();
    EXPECT_EQ(DuplicataCB(4, 7, &card), VANTELO_TR_ACCEPTED) << lastText();
    EXPECT_EQ(Cheque(5, 42.42), VANTELO_TR_ACCEPTED) << lastText();
    ASSERT_TRUE(sim().waitForRequests(5, 2s));
    const auto requests = sim().requests();
    const struct {
        int till;
        long long cents;
        char type;
        char mode;
    } expected[] = {{1, 1250, '0', '1'},
                    {2, 1, '1', '1'},
                    {3, 99999999, '2', '1'},
                    {4, 700, '4', '1'},
                    {5, 4242, '0', 'C'}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(requests[i].till, expected[i].till);
        EXPECT_EQ(requests[i].amountCents, expected[i].cents);
        EXPECT_EQ(requests[i].type, expected[i].type);
        EXPECT_EQ(requests[i].paymentMode, expected[i].mode);
    }
}

// StopTransac reaches the wait for the answer through every kind of port.
SimulatorProcess *stopOnceRequested = nullptr;
void VANTELO_CALL stopWhenRequested() {
    if (stopOnceRequested && !stopOnceRequested->requests().empty())
        StopTransac();
}

TEST_P(ThroughEachPort, StopEndsTheAnswerWait) {
    open({"--think", "3000"});
    stopOnceRequested = &sim();
    SetWaitCallback(stopWhenRequested);
    char card = '1';
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_STOPPED) << lastText();
    SetWaitCallback(nullptr);
    stopOnceRequested = nullptr;
}

// fork() while the line thread is in the middle of a request: the child finds
// the link closed at once (no late answer of the parent's either), and letting
// go of its copies of the port (the socket too) leaves the parent's link working.
#if !defined(_WIN32)
std::atomic<pid_t> forkedChild{-1};
SimulatorProcess *forkWhenRequested = nullptr;
void VANTELO_CALL forkDuringTheRequest() {
    if (forkedChild.load() != -1 || !forkWhenRequested || forkWhenRequested->requests().empty())
        return;
    const pid_t child = fork();
    if (child == 0) {
        alarm(5); // a call that waits for the parent's line thread never returns
        char card = '1';
        const auto begin = std::chrono::steady_clock::now();
        const bool closed =
            DebitCB(1, 1.0, &card) == VANTELO_TR_NOT_CONNECTED && FinaliseConcert() == 1 &&
            TakeLateAnswer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
            InitialiseConcert(0, 9600, 8, 1, 1) != 0 &&
            std::chrono::steady_clock::now() - begin < 1s;
        _exit(closed ? 0 : 1);
    }
    forkedChild = child;
}
#endif

TEST_P(ThroughEachPort, AForkLeavesTheParentsLink) {
#if defined(_WIN32)
    GTEST_SKIP() << "no fork on Windows";
#else
    open({"--think", "300"});
    forkedChild = -1;
    forkWhenRequested = &sim();
    SetWaitCallback(forkDuringTheRequest);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED) << lastText();
    SetWaitCallback(nullptr);
    forkWhenRequested = nullptr;
    ASSERT_GT(forkedChild.load(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(forkedChild.load(), &status, 0), forkedChild.load());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's calls did not find the link closed at once (status " << status << ")";
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_ACCEPTED) << "the parent's link changed";
#endif
}

// CPU time of this process so far, all its threads.
std::chrono::nanoseconds processCpuTime() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#endif
}

// The server killed while the terminal thinks: the request under way ends
// at once with the line lost; once the server is back, the next request
// goes through on the same link.
class ThroughAServer : public ThroughEachPort {};

INSTANTIATE_TEST_SUITE_P(Servers, ThroughAServer,
                         testing::Values(Transport::Raw, Transport::Rfc2217), [](const auto &test) {
                             return test.param == Transport::Raw ? "socket" : "rfc2217";
                         });

TEST_P(ThroughAServer, ServerGoneDuringTheAnswerWaitThenBack) {
    // The first request's answer comes late; the others at once.
    const std::string script = testing::TempDir() + "e2e-gone-" + std::to_string(getpid());
    std::ofstream(script) << R"({"think":1000})"
                          << "\n";
    open({"--script", concert_test::simulatorFileName(script)});
    unlink(script.c_str());
    // Killed once the request is delivered (its EOT is in the trace): the
    // request is then in the terminal's hands, and its loss is not completed.
    const std::string tracePath = script + ".trace";
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    std::thread killer([this, &tracePath] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(tracePath);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (text.find("-> <EOT>") != std::string::npos)
                break;
            std::this_thread::sleep_for(2ms);
        }
        server_->kill();
    });
    char card = '1';
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "the loss was not seen";
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_LINE_LOST);
    EXPECT_NE(lastText().find("line lost: " + server_->url()), std::string::npos) << lastText();
    // The server's URL and what was seen of it, as the text gives them.
    const std::string lostWords = lastOutcomeString(GetLastOutcomeSystemMessage);
    EXPECT_EQ(lastOutcomeString(GetLastOutcomeDevice), server_->url());
    EXPECT_FALSE(lostWords.empty());
    EXPECT_EQ(lastText(), "line lost: " + server_->url() + ": " + lostWords);
    EXPECT_EQ(GetLastOutcomeCause(), VANTELO_OUTCOME_NONE);

    // Not back yet: the reason, at once.
    EXPECT_EQ(DebitCB(1, 1, &card), VANTELO_TR_REQUEST_FAILED);
    EXPECT_NE(lastText().find("not back: " + server_->url() + ": "), std::string::npos)
        << lastText();
    EXPECT_NE(
        lastText().find("(connection refused: 127.0.0.1:" + std::to_string(server_->port()) + ")"),
        std::string::npos)
        << lastText();
    // Why, and the failed open's device and words.
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_LINE_LOST);
    EXPECT_EQ(GetLastOutcomeCause(), VANTELO_OUTCOME_OPEN_FAILED);
    EXPECT_EQ(lastOutcomeString(GetLastOutcomeDevice), server_->url());
    EXPECT_EQ(lastOutcomeString(GetLastOutcomeSystemMessage),
              "connection refused: 127.0.0.1:" + std::to_string(server_->port()));

    server_->start();
    EXPECT_EQ(DebitCB(1, 3, &card), VANTELO_TR_ACCEPTED) << lastText();
    EXPECT_EQ(GetLastOutcomeCause(), VANTELO_OUTCOME_NONE);
    EXPECT_EQ(GetLastOutcomeDevice(nullptr, 0), 0);
    EXPECT_EQ(GetLastOutcomeSystemMessage(nullptr, 0), 0);
    unlink(tracePath.c_str());
}

// The server gone between requests: the idle line thread sees the line lost
// and waits for the next request without spinning; that request finds the
// server back and goes through.
TEST_P(ThroughAServer, ServerGoneBetweenRequestsCostsNoCpu) {
    const std::string tracePath =
        testing::TempDir() + "e2e-idle-gone-" + std::to_string(getpid()) + ".trace";
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    open({});
    char card = '1';
    ASSERT_EQ(DebitCB(1, 1, &card), VANTELO_TR_ACCEPTED) << lastText();
    server_->kill();
    // The line thread's note that the read failed: the loss was seen.
    const auto seen = [&tracePath] {
        std::ifstream in(tracePath);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return text.find("read failed between requests") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!seen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(seen()) << "the loss between requests was not seen";
    const auto before = processCpuTime();
    std::this_thread::sleep_for(1s);
    // A thread that spins on the lost line takes most of that second.
    EXPECT_LT(processCpuTime() - before, 100ms);
    server_->start();
    EXPECT_EQ(DebitCB(1, 3, &card), VANTELO_TR_ACCEPTED) << lastText();
    unlink(tracePath.c_str());
}

// The local line hung up under a request, then back under the same name
// (--link): the next request opens it again by itself.
TEST_F(LibraryEndToEnd, LineThatComesBackNeedsNoFinalisation) {
    const std::string link = testing::TempDir() + "e2e-replug-" + std::to_string(getpid());
    const std::string script = link + ".jsonl";
    std::ofstream(script) << R"({"hangup_mid_request":true})"
                          << "\n";
#if defined(_WIN32)
    // The simulator host links the COM name to the simulator's line itself.
    sim_ = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--script", concert_test::simulatorFileName(script)});
    com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", sim().devicePath());
#else
    sim_ = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--link", link, "--script", script});
    com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", link);
#endif
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 1, 1), VANTELO_INIT_OK);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_REQUEST_FAILED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_LINE_LOST);
    ASSERT_TRUE(sim().waitForEvents("ready", 2, 5s));
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED) << lastText();
    unlink(script.c_str());
}

} // namespace
