// The exported functions of libVantelo.so, over a pseudo-terminal on which
// the test plays the terminal.
#include "frames.h"
#include "pty.h"

#include <vantelo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <sys/file.h>

using namespace vantelo;
using namespace vantelo::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 43;
const std::string ENQ{"\x05"};
const std::string ACK{"\x06"};
const std::string EOT{"\x04"};

// The wait callback of the current test.
std::function<void()> onWait;
void callOnWait() {
    // A copy: the callback may clear onWait, which would destroy it mid-call.
    if (const auto call = onWait)
        call();
}

class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        onWait = nullptr;
        SetWaitCallback(callOnWait);
        ASSERT_EQ(InitialiseConcert(kPort, 115200, 8, 3, 1), VANTELO_INIT_OK);
    }
    void TearDown() override {
        FinaliseConcert();
        SetWaitCallback(nullptr);
        onWait = nullptr;
        unsetenv("VANTELO_TRACE");
        unsetenv("VANTELO_ANSWER_TIMEOUT");
    }

    // A request that the callback stops once its ENQ is on the line: it sends
    // ENQ then EOT, which shows on the master what was sent before it. (A stop
    // before the ENQ would send nothing at all.) What the master read while
    // waiting for that ENQ is kept in seen_.
    void stoppedRequest() {
        seen_.clear();
        onWait = [this] {
            if (!seen_.ends_with(ENQ))
                seen_ += pty.receive(1, 5ms);
            if (seen_.ends_with(ENQ))
                StopTransac();
        };
        char cardType = '1';
        EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
        onWait = nullptr;
    }
    // Everything the library sent up to the ENQ and EOT of stoppedRequest().
    std::string sentUpToAStoppedRequest() {
        stoppedRequest();
        std::string got = seen_;
        while (!got.ends_with(ENQ + EOT)) {
            const std::string more = pty.receive(1, 3s);
            if (more.empty())
                break;
            got += more;
        }
        return got;
    }

    Pty pty{kPort};
    std::string seen_;
};

const std::string kCardField = "4970100000000154 1228 CARTE BLEUE VISA 00000000000000";

// Plays one well-behaved exchange on the master and records the request; the
// answer, for the request's till, accepts it with the card type given.
class Terminal {
public:
    Terminal(Pty &pty, char cardType, bool longAnswer = false)
        : pty_(pty), cardType_(cardType), longAnswer_(longAnswer) {
        thread_ = std::thread([this] { play(); });
    }
    ~Terminal() { thread_.join(); }
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void play() {
        if (pty_.receive(1, 5s) != ENQ)
            return;
        pty_.send(ACK);
        const std::string f = pty_.receive(kRequestLength + 3, 5s);
        request_ = f.size() == kRequestLength + 3 ? f.substr(1, kRequestLength) : f;
        pty_.send(ACK);
        if (pty_.receive(1, 5s) != EOT)
            return;
        pty_.send(ENQ);
        if (pty_.receive(1, 5s) != ACK)
            return;
        Answer a;
        a.tillNumber = std::atoi(request_.substr(0, 2).c_str());
        a.amountCents = 1250;
        a.paymentMode = cardType_;
        pty_.send(frame(longAnswer_ ? encodeAnswer(a, kCardField) : encodeAnswer(a)));
        if (pty_.receive(1, 5s) != ACK)
            return;
        pty_.send(EOT);
    }

    Pty &pty_;
    char cardType_;
    bool longAnswer_;
    std::string request_;
    std::thread thread_;
};

} // namespace

TEST(EntryPointsClosed, SelfTestAndNotConnected) {
    EXPECT_EQ(TestNoDll(), 16);
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(CreditCB(1, 1.0, &cardType), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(AnnulationCB(1, 1.0, &cardType), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(DuplicataCB(1, 1.0, &cardType), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(Cheque(1, 1.0), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(DebitCB(0, -1.0, nullptr), VANTELO_TR_NOT_CONNECTED); // the link is checked first
    EXPECT_EQ(cardType, '1');
    EXPECT_EQ(FinaliseConcert(), 1);
    EXPECT_EQ(StopTransac(), 1);
}

TEST_F(EntryPoints, EachRequestSendsItsMessageAndWritesTheCardTypeBack) {
    const struct {
        const char *name;
        std::function<int32_t(char *)> call;
        std::string message;
    } requests[] = {
        {"debit", [](char *c) { return DebitCB(1, 12.5, c); }, "0100001250010978"},
        {"credit", [](char *c) { return CreditCB(7, 99.99, c); }, "0700009999011978"},
        {"cancellation", [](char *c) { return AnnulationCB(12, 0.0, c); }, "1200000000012978"},
        {"duplicate", [](char *c) { return DuplicataCB(99, 999999.99, c); }, "9999999999014978"},
        {"cheque", [](char *) { return Cheque(1, 12.5); }, "01000012500C0978"},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.name);
        Terminal terminal(pty, 'M');
        char cardType = '1';
        EXPECT_EQ(r.call(&cardType), VANTELO_TR_ACCEPTED);
        EXPECT_EQ(terminal.request(), r.message + std::string(10, ' '));
        EXPECT_EQ(cardType, std::string(r.name) == "cheque" ? '1' : 'M');
    }
}

TEST_F(EntryPoints, TraceFileHasOneLinePerEventAndNoCardNumber) {
    const std::string path = ::testing::TempDir() + "vantelo_trace.txt";
    std::remove(path.c_str());
    setenv("VANTELO_TRACE", path.c_str(), 1);
    Terminal terminal(pty, '1', true);
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &cardType), VANTELO_TR_ACCEPTED);
    terminal.request();
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string trace = all.str();
    EXPECT_EQ(trace.find("4970"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("VISA"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" <- <STX>010000012501<55 bytes dropped>978          <ETX>[0x"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(" -> <STX>0100001250010978          <ETX>[0x03]\n"), std::string::npos)
        << trace;
    std::istringstream lines(trace);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // 2026-12-16T11:20:41.123Z -> ...
        ASSERT_GT(line.size(), 28u) << line;
        EXPECT_EQ(line[10], 'T') << line;
        EXPECT_EQ(line[23], 'Z') << line;
        const std::string arrow = line.substr(24, 4);
        EXPECT_TRUE(arrow == " -> " || arrow == " <- " || arrow == " -- ") << line;
    }
    EXPECT_GE(count, 10);
    std::remove(path.c_str());

    // Unset: no file.
    unsetenv("VANTELO_TRACE");
    Terminal again(pty, '1');
    EXPECT_EQ(DebitCB(1, 12.5, &cardType), VANTELO_TR_ACCEPTED);
    again.request();
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(EntryPoints, BadRequestArgumentsSendNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        std::function<int32_t(char *)> call;
        int32_t result;
    } cases[] = {
        {"till 0", [](char *c) { return DebitCB(0, 1.0, c); }, VANTELO_TR_BAD_TILL},
        {"till 100", [](char *c) { return CreditCB(100, 1.0, c); }, VANTELO_TR_BAD_TILL},
        {"till -1", [](char *) { return Cheque(-1, 1.0); }, VANTELO_TR_BAD_TILL},
        {"negative amount", [](char *c) { return DebitCB(1, -0.01, c); }, VANTELO_TR_BAD_AMOUNT},
        {"NaN", [nan](char *c) { return AnnulationCB(1, nan, c); }, VANTELO_TR_BAD_AMOUNT},
        {"infinity", [inf](char *) { return Cheque(1, inf); }, VANTELO_TR_BAD_AMOUNT},
        {"1000000.00", [](char *c) { return DuplicataCB(1, 1e6, c); }, VANTELO_TR_BAD_AMOUNT},
        {"999999.996 rounds above the maximum", [](char *c) { return DebitCB(1, 999999.996, c); },
         VANTELO_TR_BAD_AMOUNT},
        {"null card type", [](char *) { return DebitCB(1, 1.0, nullptr); }, VANTELO_TR_BAD_TYPE},
        {"card type 'Z'",
         [](char *c) {
             *c = 'Z';
             return DebitCB(1, 1.0, c);
         },
         VANTELO_TR_BAD_TYPE},
        {"card type 'a'",
         [](char *c) {
             *c = 'a';
             return CreditCB(1, 1.0, c);
         },
         VANTELO_TR_BAD_TYPE},
        {"card type NUL",
         [](char *c) {
             *c = '\0';
             return DuplicataCB(1, 1.0, c);
         },
         VANTELO_TR_BAD_TYPE},
        // Order: till, then amount, then card type.
        {"till before amount", [nan](char *c) { return DebitCB(0, nan, c); }, VANTELO_TR_BAD_TILL},
        {"amount before card type", [nan](char *) { return DebitCB(1, nan, nullptr); },
         VANTELO_TR_BAD_AMOUNT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char cardType = '1';
        EXPECT_EQ(c.call(&cardType), c.result);
    }
    // Pty output keeps its order: nothing came before the ENQ of this request.
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);
}

TEST_F(EntryPoints, BadLineArgumentsOpenNothing) {
    const struct {
        int32_t port, speed, dataBits, parity, stopBits, result;
    } cases[] = {
        {0, 9600, 8, 3, 1, VANTELO_INIT_BAD_PORT},
        {100, 9600, 8, 3, 1, VANTELO_INIT_BAD_PORT},
        {kPort, 9601, 8, 3, 1, VANTELO_INIT_BAD_SPEED},
        {kPort, 9600, 9, 3, 1, VANTELO_INIT_BAD_DATA_BITS},
        {kPort, 9600, 8, 6, 1, VANTELO_INIT_BAD_PARITY},
        {kPort, 9600, 8, 3, 2, VANTELO_INIT_BAD_STOP_BITS},
        {kPort, 9600, 5, 3, 3, VANTELO_INIT_BAD_STOP_BITS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.port << " " << c.speed << " " << c.dataBits << " "
                                          << c.parity << " " << c.stopBits);
        EXPECT_EQ(InitialiseConcert(c.port, c.speed, c.dataBits, c.parity, c.stopBits), c.result);
        // The link opened by SetUp was closed first, and stays closed.
        char cardType = '1';
        EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_CONNECTED);
    }
    // A missing device.
    setenv("VANTELO_COM44", "/nonexistent/tty", 1);
    EXPECT_EQ(InitialiseConcert(44, 9600, 8, 3, 1), VANTELO_INIT_OPEN_FAILED);
    unsetenv("VANTELO_COM44");
    EXPECT_EQ(pty.pending(), "");
}

// Arguments that once reached undefined behaviour (the ASan/UBSan build stops
// at it): a card type that is no printable character named in hex, a port
// number at the ends of the int range.
TEST_F(EntryPoints, ArgumentsAtTheEdgesAreRefusedWithTheirText) {
    for (const unsigned char type : {0x00, 0x0A, 0x7F, 0xFF}) {
        char cardType = static_cast<char>(type);
        EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_BAD_TYPE);
        char text[256] = {};
        GetLastOutcomeText(text, sizeof text);
        char expected[32];
        std::snprintf(expected, sizeof expected, "card type 0x%02X unknown", type);
        EXPECT_NE(std::strstr(text, expected), nullptr) << text;
    }
    for (const int32_t port :
         {std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(InitialiseConcert(port, 9600, 8, 3, 1), VANTELO_INIT_BAD_PORT);
    }
    EXPECT_EQ(pty.pending(), "");
}

TEST_F(EntryPoints, InitialiseWhileOpenClosesTheOldPortFirst) {
    // The same device again: refused if the old port were still held.
    EXPECT_EQ(InitialiseConcert(kPort, 9600, 7, 1, 1), VANTELO_INIT_OK);
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);
}

TEST_F(EntryPoints, StopBeforeTheRequestCountsForItThenIsForgotten) {
    StopTransac();
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    // Nothing was sent for it; the next request is not stopped before its ENQ.
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);

    // Forgotten when a request ends, even a refused one.
    StopTransac();
    EXPECT_EQ(DebitCB(0, 1.0, &cardType), VANTELO_TR_BAD_TILL);
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);

    // Forgotten when the link is opened or closed.
    StopTransac();
    ASSERT_EQ(InitialiseConcert(kPort, 115200, 8, 3, 1), VANTELO_INIT_OK);
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);
    FinaliseConcert();
    StopTransac();
    FinaliseConcert();
    ASSERT_EQ(InitialiseConcert(kPort, 115200, 8, 3, 1), VANTELO_INIT_OK);
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);
}

TEST_F(EntryPoints, StopWhileWaitingForTheAnswerEndsTheRequestAtOnce) {
    setenv("VANTELO_ANSWER_TIMEOUT", "60", 1);
    std::atomic<bool> eotReceived{false};
    std::thread terminal([&] {
        if (pty.receive(1, 5s) != ENQ)
            return;
        pty.send(ACK);
        pty.receive(kRequestLength + 3, 5s);
        pty.send(ACK);
        if (pty.receive(1, 5s) == EOT) // the terminal now "runs the transaction"
            eotReceived = true;
    });
    onWait = [&] {
        if (eotReceived)
            StopTransac();
    };
    char cardType = '1';
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    terminal.join();
    EXPECT_TRUE(eotReceived);
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT); // nothing after the EOT
}

TEST_F(EntryPoints, AnswerTimeoutIsReadForEachRequest) {
    setenv("VANTELO_ANSWER_TIMEOUT", "0.3", 1);
    std::thread terminal([this] {
        if (pty.receive(1, 5s) != ENQ)
            return;
        pty.send(ACK);
        pty.receive(kRequestLength + 3, 5s);
        pty.send(ACK);
        pty.receive(1, 5s);
    });
    int callbacks = 0;
    onWait = [&] { ++callbacks; };
    char cardType = '1';
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    // Called back every VANTELO_WAIT_INTERVAL_MS of the wait: 30 times; fewer
    // only on a loaded machine.
    EXPECT_GE(callbacks, 5);
    terminal.join();
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    return names;
}

TEST_F(EntryPoints, TheLineThreadIsNamedAndEndsWithTheLink) {
    std::vector<std::string> during;
    onWait = [&] {
        during = threadNames();
        StopTransac();
        onWait = nullptr; // once; last, as it destroys this closure
    };
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(std::count(during.begin(), during.end(), "vantelo-line"), 1);
    FinaliseConcert();
    const auto after = threadNames();
    EXPECT_EQ(std::count(after.begin(), after.end(), "vantelo-line"), 0);
}

TEST_F(EntryPoints, NestedCallsFromTheWaitCallback) {
    struct Seen {
        int32_t debit = 0, cheque = 0, init = 0, selfTest = 0;
        char cardType = 'Z';
    } seen;
    std::string sent;
    onWait = [&] {
        // Once the ENQ is out (on a loaded machine the first callback may come
        // before it): a stop before it would send nothing at all.
        sent = pty.receive(1, 3s);
        seen.debit = DebitCB(1, 1.0, &seen.cardType);
        seen.cheque = Cheque(1, 1.0);
        seen.init = InitialiseConcert(kPort, 9600, 8, 3, 1);
        seen.selfTest = TestNoDll();
        StopTransac();
        onWait = nullptr; // once; last, as it destroys this closure
    };
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(seen.debit, VANTELO_TR_REQUEST_FAILED);
    EXPECT_EQ(seen.cheque, VANTELO_TR_REQUEST_FAILED);
    EXPECT_EQ(seen.init, VANTELO_INIT_OPEN_FAILED);
    EXPECT_EQ(seen.selfTest, 16);
    EXPECT_EQ(seen.cardType, 'Z'); // the nested call touched nothing
    // Only the outer request's ENQ and its EOT went out; the link is still open.
    sent += pty.receive(1, 3s);
    EXPECT_EQ(sent, ENQ + EOT);
    EXPECT_EQ(sentUpToAStoppedRequest(), ENQ + EOT);
}

TEST_F(EntryPoints, NestedCallDoesNotForgetTheStop) {
    std::string sent;
    onWait = [&] {
        onWait = nullptr;
        sent = pty.receive(1, 3s); // the ENQ is out
        StopTransac();
        char cardType = '1';
        EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_REQUEST_FAILED);
    };
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    sent += pty.receive(1, 3s);
    EXPECT_EQ(sent, ENQ + EOT);
}

TEST_F(EntryPoints, NestedFinaliseStopsTheRequestThenClosesThePort) {
    bool portHeldDuringTheRequest = false;
    std::string sent;
    onWait = [&] {
        onWait = nullptr;
        sent = pty.receive(1, 3s); // the ENQ is out
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        portHeldDuringTheRequest = flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        // The line thread lets go of the port as soon as the stop has reached
        // it, possibly before this callback returns; it closes the port then.
        FinaliseConcert();
    };
    char cardType = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
    EXPECT_TRUE(portHeldDuringTheRequest);
    // The request finished its part of the line before the port was closed.
    sent += pty.receive(1, 3s);
    EXPECT_EQ(sent, ENQ + EOT);
    EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_CONNECTED);
    // Let go of: another opener gets it now.
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}
