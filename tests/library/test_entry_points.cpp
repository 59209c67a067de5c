// The exported functions of libVantelo.so, over a pseudo-terminal on which
// the test plays the terminal.
#include "frames.h"
#include "pty.h"

#include <vantelo.h>

#include <gtest/gtest.h>

#include <cmath>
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
    if (onWait)
        onWait();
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

    // A request that the callback stops at its first wait: it sends ENQ then
    // EOT, which shows on the master what was sent before it.
    void stoppedRequest() {
        onWait = [] { StopTransac(); };
        char cardType = '1';
        EXPECT_EQ(DebitCB(1, 1.0, &cardType), VANTELO_TR_NOT_COMPLETED);
        onWait = nullptr;
    }
    // Everything the library sent up to the ENQ and EOT of stoppedRequest().
    std::string sentUpToAStoppedRequest() {
        stoppedRequest();
        std::string got;
        while (!got.ends_with(ENQ + EOT)) {
            const std::string more = pty.receive(1, 3s);
            if (more.empty())
                break;
            got += more;
        }
        return got;
    }

    Pty pty{kPort};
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
