// The simulator against a raw pseudo-terminal peer that plays the cash
// register byte by byte (no library).
#include "frames.h"
#include "simulator_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// environ is the test's own environment, handed to posix_spawn so the simulator started by
// SimulatorReadLater inherits the same variables.
extern char **environ;

using namespace std::chrono_literals;
using concert_test::SimulatorProcess;
using Clock = std::chrono::steady_clock;

namespace {

// The handshake control bytes, each held as a one-character string so it compares directly with
// what Peer::receive returns.
const std::string ENQ = "\x05", ACK = "\x06", NAK = "\x15", EOT = "\x04";
const std::string kSpaces(10, ' ');
// A debit request message: the first test reads it back as till 1, 1250 cents, payment mode '1'
// and type '0', with ten trailing spaces as padding.
const std::string kDebitRequest = "0100001250010978" + kSpaces;

// The cash register's end: the pseudo-terminal's slave opened raw.
class Peer {
public:
    // Opening the slave by path is how a cash register reaches the simulator. O_NONBLOCK leaves
    // every wait to poll in receive, and O_NOCTTY keeps the line from becoming the test's
    // controlling terminal.
    explicit Peer(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
        termios tio{};
        tcgetattr(fd_, &tio);
        // Raw mode turns off echo, line editing and character translation, so every byte passes
        // unchanged in both directions, control codes included.
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
        // Drops anything already queued on the line, so the first receive sees only bytes sent
        // after the peer opened it.
        tcflush(fd_, TCIFLUSH); // as the library does on opening
    }
    // Adopts a descriptor that is already open, such as a pty master. The destructor closes it all
    // the same, so the caller must not close it too.
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // A short write fails the test through ASSERT_EQ. Inside a void helper, that failure only
    // returns from send, and the calling test carries on.
    void send(const std::string &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Up to n bytes, or fewer when the timeout runs out first.
    std::string receive(std::size_t n, std::chrono::milliseconds timeout = 3s) {
        // Each pass recomputes the time left, so several partial reads together never wait past
        // the one deadline. For example, with 3 s and a byte arriving after 1 s, the next poll
        // waits at most about 2 s.
        std::string out;
        const auto deadline = Clock::now() + timeout;
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // poll returns zero on a timeout and a negative value on an error. Both end the loop
            // with whatever has been read so far.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            // A closed far end shows up as POLLHUP or POLLERR. It is recorded so tests can tell a
            // hang-up from plain silence.
            if (p.revents & (POLLHUP | POLLERR)) {
                hungUp_ = true;
                break;
            }
            char buffer[128];
            // Never reads more than n bytes in all, so bytes meant for the next receive stay
            // queued on the line.
            const auto got = read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) {
                // EIO on a read means the far end is gone. Any other failure, or a zero count,
                // goes round the loop again until the deadline, and leaves hungUp_ false.
                hungUp_ = got < 0 && errno == EIO;
                if (hungUp_)
                    break;
                continue;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    bool hungUp() const { return hungUp_; }

    // The whole request up to its EOT; returns the answer frame the
    // terminal then sends, acknowledged.
    void sendRequest(const std::string &message) {
        // Runs the request half of an exchange: enquiry, the terminal's ACK, the framed message,
        // its ACK, then EOT. A failed assertion returns from this helper only.
        send(ENQ);
        ASSERT_EQ(receive(1), ACK);
        send(vantelo::frame(message));
        ASSERT_EQ(receive(1), ACK);
        send(EOT);
    }
    // The answer half: the terminal asks for the line with ENQ and the peer grants it, then the
    // frame is read. Three bytes are added for the start byte, end byte and check byte around the
    // message, so a 25-character answer gives 28.
    std::string receiveAnswer(std::size_t length = vantelo::kAnswerLength) {
        EXPECT_EQ(receive(1), ENQ);
        send(ACK);
        return receive(length + 3);
    }

private:
    // Owned by the Peer and closed in its destructor, whichever constructor set it.
    int fd_ = -1;
    bool hungUp_ = false;
};

// Builds a frame by hand with a check byte given explicitly, so the literal-byte tests do not
// depend on vantelo::frame.
std::string bytes(std::string message, char check) {
    return "\x02" + message + "\x03" + check;
}

} // namespace

// Walks one full exchange byte by byte, with the expected bytes written out rather than computed.
// It then checks how the simulator reported the request it parsed.
TEST(Simulator, DebitExchangeHasTheLiteralBytes) {
    SimulatorProcess sim;
    Peer peer(sim.devicePath());
    peer.send(ENQ);
    EXPECT_EQ(peer.receive(1), ACK);
    peer.send(bytes(kDebitRequest, 0x03));
    EXPECT_EQ(peer.receive(1), ACK);
    peer.send(EOT);
    EXPECT_EQ(peer.receive(1), ENQ);
    peer.send(ACK);
    // The answer message is 25 characters, so 28 bytes once framed. Its check byte is written out
    // as a literal.
    EXPECT_EQ(peer.receive(28), bytes("010000012501978" + kSpaces, 0x33));
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);

    // The request line reaches SimulatorProcess through the simulator's output, possibly after the
    // exchange has ended, so it is waited for before requests() is read.
    ASSERT_TRUE(sim.waitForRequests(1, 2s));
    const auto request = sim.requests().at(0);
    EXPECT_EQ(request.till, 1);
    EXPECT_EQ(request.amountCents, 1250);
    EXPECT_EQ(request.paymentMode, '1');
    EXPECT_EQ(request.type, '0');
}

// One row of the answer table: the simulator's command-line options, the request to send, and the
// whole answer frame those options must produce.
struct AnswerCase {
    const char *name;
    std::vector<std::string> arguments;
    std::string request;  // message sent
    std::string expected; // answer frame expected, whole
};

// Lets gtest show a case by its name in failure messages, instead of dumping the struct's bytes.
void PrintTo(const AnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class SimulatorAnswer : public testing::TestWithParam<AnswerCase> {};

// Each case starts its own simulator with its own options, so no setting carries over from one row
// to the next.
TEST_P(SimulatorAnswer, AnswersAsItsOptionsSay) {
    const auto &c = GetParam();
    SimulatorProcess sim(c.arguments);
    Peer peer(sim.devicePath());
    peer.sendRequest(c.request);
    // The expected frame's size minus its three framing bytes gives the message length to read, so
    // the longer --long-answer frame is read whole.
    EXPECT_EQ(peer.receiveAnswer(c.expected.size() - 3), c.expected);
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);
}

// Compared with the default answer 010000012501978: --status 7 changes its third character,
// --card-type M replaces its twelfth, and a cheque request echoes C there. --other-till adds one
// to the till, with 99 going round to 01. --other-amount and --other-currency with 1: change the
// amount and the last three digits. --long-answer inserts sixteen digits and 39 spaces before the
// currency. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorAnswer,
    testing::Values(AnswerCase{"refused",
                               {"--status", "7"},
                               kDebitRequest,
                               bytes("017000012501978" + kSpaces, 0x34)},
                    AnswerCase{"cardType",
                               {"--card-type", "M"},
                               kDebitRequest,
                               vantelo::frame("01000001250M978" + kSpaces)},
                    AnswerCase{"chequeEchoesItsMode",
                               {},
                               "07000099990C0978" + kSpaces,
                               vantelo::frame("07000009999C978" + kSpaces)},
                    AnswerCase{"otherTill",
                               {"--other-till"},
                               kDebitRequest,
                               vantelo::frame("020000012501978" + kSpaces)},
                    AnswerCase{"till99OtherTillWraps",
                               {"--other-till"},
                               "9900000100010978" + kSpaces,
                               vantelo::frame("010000001001978" + kSpaces)},
                    AnswerCase{"otherAmount",
                               {"--other-amount", "1:100"},
                               kDebitRequest,
                               vantelo::frame("010000001001978" + kSpaces)},
                    AnswerCase{"otherCurrency",
                               {"--other-currency", "1:840"},
                               kDebitRequest,
                               vantelo::frame("010000012501840" + kSpaces)},
                    AnswerCase{"longAnswer",
                               {"--long-answer"},
                               kDebitRequest,
                               vantelo::frame("010000012501" + std::string("4970101234567890") +
                                              std::string(39, ' ') + "978" + kSpaces)}),
    [](const auto &test) { return std::string(test.param.name); });

// Three frames are sent within one request phase: one with a wrong check byte, a well-checked
// message too short to be a request, then the good one. Only the last may be counted.
TEST(Simulator, NaksABadFrameAndTakesTheResentOne) {
    SimulatorProcess sim;
    Peer peer(sim.devicePath());
    peer.send(ENQ);
    ASSERT_EQ(peer.receive(1), ACK);
    auto wrongCheck = vantelo::frame(kDebitRequest);
    // Flipping the lowest bit of the check byte keeps the frame's length and content but makes its
    // check wrong.
    wrongCheck.back() ^= 0x01;
    peer.send(wrongCheck);
    EXPECT_EQ(peer.receive(1), NAK);
    peer.send(vantelo::frame("01000012" + kSpaces)); // good check byte, not a request
    EXPECT_EQ(peer.receive(1), NAK);
    peer.send(vantelo::frame(kDebitRequest));
    EXPECT_EQ(peer.receive(1), ACK);
    peer.send(EOT);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("010000012501978" + kSpaces));
    ASSERT_TRUE(sim.waitForRequests(1, 2s));
    // The two refused frames left no request behind: exactly one was recorded.
    EXPECT_EQ(sim.requests().size(), 1u);
}

// With --ignore-enq 2, the first two enquiries get no reply at all. 300 ms of silence counts as
// ignored for each, and the third enquiry, the one inside sendRequest, is served.
TEST(Simulator, IgnoresTheFirstEnquiriesThenServesNormally) {
    SimulatorProcess sim({"--ignore-enq", "2"});
    Peer peer(sim.devicePath());
    peer.send(ENQ);
    EXPECT_EQ(peer.receive(1, 300ms), "");
    peer.send(ENQ);
    EXPECT_EQ(peer.receive(1, 300ms), "");
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("010000012501978" + kSpaces));
}

// --nak-requests 2 refuses the first two correct frames after the line was granted. The third is
// accepted within the same enquiry, without a new ENQ.
TEST(Simulator, NaksTheFirstGoodRequestsOnly) {
    SimulatorProcess sim({"--nak-requests", "2"});
    Peer peer(sim.devicePath());
    peer.send(ENQ);
    ASSERT_EQ(peer.receive(1), ACK);
    for (int i = 0; i < 2; ++i) {
        peer.send(vantelo::frame(kDebitRequest));
        EXPECT_EQ(peer.receive(1), NAK) << "frame " << i + 1;
    }
    peer.send(vantelo::frame(kDebitRequest));
    EXPECT_EQ(peer.receive(1), ACK);
    peer.send(EOT);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("010000012501978" + kSpaces));
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);
    // The counter is used up: the next request goes through at once.
    peer.sendRequest(kDebitRequest);
}

// --corrupt-answers 1 spoils the first answer frame only: it has the same length and the same
// bytes up to the check byte, which differs.
TEST(Simulator, ResendsAnAnswerAfterNakAndCorruptsOnlyTheFirstOnes) {
    SimulatorProcess sim({"--corrupt-answers", "1"});
    Peer peer(sim.devicePath());
    const auto good = vantelo::frame("010000012501978" + kSpaces);
    peer.sendRequest(kDebitRequest);
    const auto first = peer.receiveAnswer();
    ASSERT_EQ(first.size(), good.size());
    EXPECT_EQ(first.substr(0, first.size() - 1), good.substr(0, good.size() - 1));
    EXPECT_NE(first.back(), good.back());
    // The NAK asks for a resend, which comes correct and without a new ENQ.
    peer.send(NAK);
    EXPECT_EQ(peer.receive(good.size()), good);
    peer.send(NAK); // a NAK of a good frame gets the same frame again
    EXPECT_EQ(peer.receive(good.size()), good);
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);

    // A second request gets a good answer straight away, so the first frame used up the corruption
    // counter.
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receiveAnswer(), good);
}

// The peer stays silent after the terminal's enquiry. The terminal must ask again, and send the
// frame once the line is granted.
TEST(Simulator, RepeatsItsEnquiryWhenNotAcknowledged) {
    SimulatorProcess sim;
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receive(1), ENQ);
    EXPECT_EQ(peer.receive(1, 3s), ENQ); // no ACK for the first: asked again
    peer.send(ACK);
    EXPECT_EQ(peer.receive(28), vantelo::frame("010000012501978" + kSpaces));
}

// With --no-eot, the terminal sends its answer but never the closing EOT; 500 ms of silence after
// the ACK stands for its absence. The next request must still be taken and answered, here with
// amount zero.
TEST(Simulator, NoEotLeavesTheAnswerWithoutEndAndTheNextRequestWorks) {
    SimulatorProcess sim({"--no-eot"});
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("010000012501978" + kSpaces));
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1, 500ms), "");
    peer.sendRequest("0100000000010978" + kSpaces);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("010000000001978" + kSpaces));
}

// The request is acknowledged and recorded, but no ENQ follows within 1.5 s. The ACK checks inside
// the second sendRequest show the terminal still listens.
TEST(Simulator, NoAnswerAcknowledgesAndNeverAnswers) {
    SimulatorProcess sim({"--no-answer"});
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receive(1, 1500ms), "");
    ASSERT_TRUE(sim.waitForRequests(1, 1s));
    peer.sendRequest(kDebitRequest); // still serving
}

// With --silent, neither the enquiry nor a whole request and EOT sent in one write gets any byte
// back, and no request is reported.
TEST(Simulator, SilentSendsNothing) {
    SimulatorProcess sim({"--silent"});
    Peer peer(sim.devicePath());
    peer.send(ENQ);
    EXPECT_EQ(peer.receive(1, 500ms), "");
    peer.send(vantelo::frame(kDebitRequest) + EOT);
    EXPECT_EQ(peer.receive(1, 500ms), "");
    EXPECT_TRUE(sim.requests().empty());
}

// The large --think value keeps the first answer pending. A fresh ENQ from the peer must still be
// acknowledged at once, and its request parsed as the second one, with amount zero.
TEST(Simulator, ANewRequestDuringThinkingDropsTheOldAnswer) {
    SimulatorProcess sim({"--think", "60000"});
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    peer.send(ENQ); // the cash register gave up waiting and starts again
    EXPECT_EQ(peer.receive(1), ACK);
    peer.send(vantelo::frame("0100000000010978" + kSpaces));
    EXPECT_EQ(peer.receive(1), ACK);
    ASSERT_TRUE(sim.waitForRequests(2, 2s));
    EXPECT_EQ(sim.requests().at(1).amountCents, 0);
}

// --hangup-mid-request drops the line after the request frame arrives and before its ACK. It then
// opens a new pseudo-terminal and reports ready a second time.
TEST(Simulator, HangupClosesTheLineBeforeTheAckAndOpensANewOne) {
    SimulatorProcess sim({"--hangup-mid-request"});
    const auto firstDevice = sim.devicePath();
    {
        Peer peer(firstDevice);
        peer.send(ENQ);
        ASSERT_EQ(peer.receive(1), ACK);
        peer.send(vantelo::frame(kDebitRequest));
        // Nothing arrives because the ACK is never sent; receive flags the hang-up instead.
        EXPECT_EQ(peer.receive(1), "");
        EXPECT_TRUE(peer.hungUp());
        ASSERT_TRUE(sim.waitForEvents("hangup", 1, 2s));
        // Two ready events: the one at start and the one for the replacement line.
        ASSERT_TRUE(sim.waitForEvents("ready", 2, 2s));
        EXPECT_NE(sim.devicePath(), firstDevice); // the old one is still held open here
    }
    // The new line works from its first ENQ, and the interrupted request was never counted.
    Peer again(sim.devicePath());
    again.send(ENQ);
    EXPECT_EQ(again.receive(1), ACK);
    EXPECT_TRUE(sim.requests().empty());
}

// The link is renamed over, never removed: a cash register that opens it at
// any moment finds a line.
TEST(Simulator, HangupMovesTheLinkWithoutRemovingIt) {
    // TempDir ends with a separator, so the name is appended directly. The pid in the name keeps
    // runs of separate processes apart.
    const std::string dir = testing::TempDir();
    const std::string name = "sim-hangup-link-" + std::to_string(getpid());
    const std::string link = dir + name;
    // Clears the name beforehand, so the path is free when the simulator creates its link.
    unlink(link.c_str());
    SimulatorProcess sim({"--hangup-mid-request", "--link", link});
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches the directory's entries: IN_DELETE would show the name removed, and IN_MOVED_TO a
    // new entry renamed onto it.
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_DELETE | IN_MOVED_TO), 0);
    {
        Peer peer(link);
        peer.send(ENQ);
        ASSERT_EQ(peer.receive(1), ACK);
        peer.send(vantelo::frame(kDebitRequest));
        EXPECT_EQ(peer.receive(1), "");
        // The second ready event means the replacement line is up before the link is read.
        ASSERT_TRUE(sim.waitForEvents("ready", 2, 2s));
    }
    // readlink does not terminate its result, so one byte is held back and the array starts
    // zeroed.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.devicePath());

    bool moved = false;
    alignas(inotify_event) char buffer[4096];
    // Drains every queued event; the descriptor is nonblocking, so the loop ends once the queue is
    // empty. Each record is a fixed header followed by len bytes of name, so p steps over both.
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            // Events for other names in the temporary directory are skipped.
            if (event->len > 0 && name == event->name) {
                EXPECT_FALSE(event->mask & IN_DELETE) << "the link was removed";
                moved = moved || (event->mask & IN_MOVED_TO);
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_TRUE(moved) << "the link was not renamed over";
}

// Noise is control codes a waiting cash register does not act on, as many as
// asked for, then the exchange goes on.
TEST(Simulator, NoiseComesWhereAskedThenTheExchangeGoesOn) {
    // The same count is given to both --noise places, and each burst is read back whole.
    constexpr std::size_t kNoise = 100'000;
    SimulatorProcess sim({"--noise", "before-ack:100000", "--noise", "before-answer:100000"});
    Peer peer(sim.devicePath());
    // Reads the noise and the one byte after it together. Every noise byte must be a control code
    // other than the four handshake bytes, and at least one of them must be STX.
    auto noiseThen = [&](const std::string &next) {
        const std::string got = peer.receive(kNoise + 1);
        ASSERT_EQ(got.size(), kNoise + 1);
        EXPECT_EQ(got.substr(kNoise), next);
        for (std::size_t i = 0; i < kNoise; ++i) {
            const char c = got[i];
            ASSERT_TRUE(c < 0x20 && c != ENQ[0] && c != ACK[0] && c != NAK[0] && c != EOT[0])
                << "byte " << i << ": " << int(c);
        }
        EXPECT_NE(got.substr(0, kNoise).find('\x02'), std::string::npos) << "no STX among them";
    };
    peer.send(ENQ);
    ASSERT_EQ(peer.receive(1), ACK);
    peer.send(vantelo::frame(kDebitRequest));
    // The first burst comes after the request frame and before the terminal's ACK. The second
    // comes after EOT and before its ENQ, as the two --noise places name.
    noiseThen(ACK);
    peer.send(EOT);
    noiseThen(ENQ);
    peer.send(ACK);
    EXPECT_EQ(peer.receive(28), vantelo::frame("010000012501978" + kSpaces));
}

// The peer leaves between the request and the answer. The simulator must then idle cheaply and
// still serve whoever opens its line next.
TEST(Simulator, ServesTheNextOpenerAfterThePeerLeavesWithoutSpinning) {
    SimulatorProcess sim;
    {
        Peer peer(sim.devicePath());
        peer.sendRequest(kDebitRequest);
        // Gone before the answer: the simulator's ENQ goes unanswered.
    }
    // Quiet line with nobody on it: the simulator sleeps.
    auto cpuTicks = [&] {
        // Fields 14 and 15 of /proc/<pid>/stat are the user and system CPU time in clock ticks.
        // Their sum before and after the wait gives the time used.
        std::ifstream stat("/proc/" + std::to_string(sim.pid()) + "/stat");
        std::string field;
        long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        return ticks;
    };
    const long before = cpuTicks();
    // poll with no descriptors is a plain four-second sleep and returns 0.
    EXPECT_EQ(poll(nullptr, 0, 4000), 0); // covers its ENQ tries and the quiet time after
    // sysconf(_SC_CLK_TCK) is ticks per second, so a tenth of it is 0.1 s; at 100 ticks a second,
    // for example, fewer than 10 ticks are allowed.
    EXPECT_LT(cpuTicks() - before, sysconf(_SC_CLK_TCK) / 10) << "more than 0.1 s of CPU in 4 s";

    // The same device path as before still serves, since the peer only closed its end.
    Peer next(sim.devicePath());
    next.sendRequest(kDebitRequest);
    EXPECT_EQ(next.receiveAnswer(), vantelo::frame("010000012501978" + kSpaces));
}

// --link creates a symbolic link naming the pty. The link must point at the reported device, work
// as a path for the peer, and disappear once the simulator stops.
TEST(Simulator, LinkNamesTheLineAndGoesAtExit) {
    const std::string link = testing::TempDir() + "sim-link-" + std::to_string(getpid());
    unlink(link.c_str());
    {
        SimulatorProcess sim({"--link", link});
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), sim.devicePath());
        Peer peer(link);
        peer.sendRequest(kDebitRequest);
        // stop() returns the simulator's exit status, which must be 0 after a normal exchange.
        EXPECT_EQ(sim.stop(), 0);
    }
    struct stat st {};
    // lstat looks at the link itself, so a dangling link left behind would still be found.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

// A regular file already at the link path must make the simulator exit with 1 and leave the file's
// content as it was.
TEST(Simulator, LinkRefusesToReplaceAFile) {
    const std::string path = testing::TempDir() + "sim-file-" + std::to_string(getpid());
    std::ofstream(path) << "keep me";
    const auto run = concert_test::runSimulator({"--link", path});
    EXPECT_EQ(run.exitStatus, 1);
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    unlink(path.c_str());
}

TEST(Simulator, PacesItsBytesAtTheLineSpeed) {
    // 1200 bauds, 11 bits a character: 9.17 ms each; the answer frame is 28.
    SimulatorProcess sim({"--pace", "--speed", "1200"});
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receive(1), ENQ);
    peer.send(ACK);
    // Timing starts at the ACK, so the span covers the terminal taking in that byte and writing
    // the frame at the paced rate.
    const auto start = Clock::now();
    // 29 characters at 11 bits and 1200 bauds take 319,000,000 µs / 1200 = 265,833 µs; one
    // millisecond is allowed for rounding.
    EXPECT_EQ(peer.receive(28), vantelo::frame("010000012501978" + kSpaces));
    // One character's time for the ACK received, 28 for the frame sent.
    EXPECT_GE(Clock::now() - start, 29 * 11 * 1000000us / 1200 - 1ms);
}

// A pty pair made by the test plays the serial device. The simulator opens the slave by name, the
// peer talks on the master, and the test keeps the slave too so it can read back the settings
// applied.
TEST(Simulator, OpensAGivenDeviceWithItsSettings) {
    // A pseudo-terminal made here stands in for a serial device.
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    // The peer adopts the master and closes it when it goes. Being declared before sim, it is
    // destroyed after the simulator.
    Peer peer(master);
    SimulatorProcess sim({"--device", name, "--speed", "14400", "--data-bits", "7", "--parity",
                          "odd", "--stop-bits", "2"});
    // With --device, no new line is made: the reported path is the one given.
    EXPECT_EQ(sim.devicePath(), name);
    // A pseudo-terminal keeps 8 data bits and no parity whatever it is told;
    // the speed (a non-standard one: BOTHER) and the stop bits stay.
    constexpr tcflag_t kOtherSpeed = 0010000; // BOTHER, from <asm/termbits.h>
    // Read through the test's own slave descriptor, these are the settings the simulator put on
    // the shared terminal.
    tcgetattr(slave, &tio);
    EXPECT_EQ(tio.c_cflag & CBAUD, kOtherSpeed);
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    // The simulator's side is raw: no line editing, echo or signal keys, and no flow control or CR
    // translation on input.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("010000012501978" + kSpaces));
    // The slave descriptor from openpty is the test's own and is closed here; the master goes with
    // the peer.
    close(slave);
}

// A device that cannot be opened ends the simulator with 1, as against 2 for bad arguments, and
// the message names the path.
TEST(Simulator, DeviceThatCannotBeOpenedExitsWithOne) {
    const auto run = concert_test::runSimulator({"--device", "/nonexistent/tty"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.standardError.find("/nonexistent/tty"), std::string::npos) << run.standardError;
}

// A script file, removed at the end of the test.
struct ScriptFile {
    // The path depends only on the pid, so two ScriptFile objects alive at once in one process
    // would share one file. The tests here use one at a time.
    explicit ScriptFile(const std::string &text)
        : path("/tmp/simulator-script-" + std::to_string(getpid()) + ".jsonl") {
        std::ofstream(path) << text;
    }
    ~ScriptFile() { std::remove(path.c_str()); }
    std::string path;
};

// Each nonblank script line governs one request in turn: status 7, then ignore three enquiries,
// then one NAK and card type M. Once the script is used up, the command line's card type X
// applies.
TEST(Simulator, ScriptAnswersEachRequestThenTheOptionsHold) {
    ScriptFile script(R"({"status":"7"}
{"ignore_enq":3}

{"card_type":"M","nak_requests":1}
)");
    SimulatorProcess sim({"--script", script.path, "--card-type", "X"});
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    // The same literal frame as the refused case in the answer table.
    EXPECT_EQ(peer.receiveAnswer(), bytes("017000012501978" + kSpaces, 0x34));
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);
    // The second step ignores the three ENQs of a request: then it is over.
    for (int i = 0; i < 3; ++i) {
        peer.send(ENQ);
        EXPECT_EQ(peer.receive(1, 300ms), "") << "ENQ " << i + 1;
    }
    // The third: one NAK, then card type M; the command line's X only after it.
    peer.send(ENQ);
    ASSERT_EQ(peer.receive(1), ACK);
    peer.send(vantelo::frame(kDebitRequest));
    EXPECT_EQ(peer.receive(1), NAK);
    peer.send(vantelo::frame(kDebitRequest));
    EXPECT_EQ(peer.receive(1), ACK);
    peer.send(EOT);
    EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("01000001250M978" + kSpaces));
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);
    for (int i = 0; i < 2; ++i) {
        peer.sendRequest(kDebitRequest);
        EXPECT_EQ(peer.receiveAnswer(), vantelo::frame("01000001250X978" + kSpaces));
        peer.send(ACK);
        EXPECT_EQ(peer.receive(1), EOT);
    }
    // The request lines come on the simulator's output after the exchange.
    EXPECT_TRUE(sim.waitForRequests(4, 2s));
    // Four requests: the ignored enquiries of the second step never became one, and the NAK'd
    // frame was not counted beside its resent copy.
    EXPECT_EQ(sim.requests().size(), 4u);
}

// Each bad script text must be refused before the simulator reports ready: exit 2, nothing on
// standard output, and an error naming the file, the line number and what is wrong.
TEST(Simulator, ABadScriptLineIsRefusedAtStartWithItsNumber) {
    const std::pair<const char *, const char *> cases[] = {
        {"{}\n{\"status\":7}\n", "line 2: \"status\" must be one printable character"},
        {"{}\n\n{\"stat\":\"7\"}\n", "line 3: unknown name \"stat\""},
        {"{\"think\":-1}\n", "line 1: \"think\" must be a whole number"},
        {"{\"nak_requests\":1.5}\n", "line 1: \"nak_requests\" must be a whole number"},
        {"{\"silent\":1}\n", "line 1: \"silent\" must be true or false"},
        {"{\"card_type\":\"MM\"}\n", "line 1: \"card_type\" must be one printable"},
        {"{}\n{\"status\":\"7\"\n", "line 2: ',' or '}' was expected"},
        // A byte-order mark first is skipped: the first line is good.
        {"\xEF\xBB\xBF{}\n{\"stat\":1}\n", "line 2: unknown name \"stat\""},
        // Control characters of a name reach the operator's terminal escaped.
        {"{\"\\u001b]0;owned\\u0007\":1}\n", "line 1: unknown name \"\\u001b]0;owned\\u0007\""},
        {"{\"late_answers\":500}\n", "line 1: \"late_answers\" must be its N:VALUE text"},
        {"{\"other_currency\":\"1:9\"}\n", "line 1: \"other_currency\": '1:9': the currency"},
        // So do those of a value.
        {"{\"late_answers\":\"1:5\\u001b[2J\\u0007\"}\n",
         "line 1: \"late_answers\": '1:5\\u001b[2J\\u0007': the milliseconds"},
    };
    // A ScriptFile is written for each case at the same path and removed at the end of the
    // iteration.
    for (const auto &[text, said] : cases) {
        ScriptFile script(text);
        const auto run = concert_test::runSimulator({"--script", script.path});
        EXPECT_EQ(run.exitStatus, 2) << said;
        EXPECT_TRUE(run.standardOutput.empty()) << run.standardOutput; // never ready
        EXPECT_NE(run.standardError.find(script.path + ": " + said), std::string::npos)
            << run.standardError;
        // No ESC or BEL byte may reach standard error, whether it came from a name or a value in
        // the script.
        EXPECT_EQ(run.standardError.find_first_of("\x1b\x07"), std::string::npos);
    }
    // A missing script file also gives exit 2, with the system's message for a file that does not
    // exist.
    const auto missing = concert_test::runSimulator({"--script", "/nonexistent/script.jsonl"});
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.standardError.find("No such file"), std::string::npos);
}

TEST(Simulator, ALateAnswerInsistsAndADripIsPaced) {
    constexpr std::size_t kAnswerFrameSize = vantelo::kAnswerLength + 3;
    // From a script line: late by 300 ms, the request's ENQ meanwhile not
    // answered; the terminal's own ENQ stands when ours meets it.
    ScriptFile script("{\"late_answers\":\"1:300\"}\n{\"drip_answers\":\"1:100\"}\n");
    SimulatorProcess sim({"--script", script.path});
    Peer peer(sim.devicePath());
    peer.sendRequest(kDebitRequest);
    const auto begin = Clock::now();
    peer.send(ENQ); // a new request, before the late answer
    EXPECT_EQ(peer.receive(1, 1s), ENQ);
    // The ENQ was due 300 ms late; 50 ms is allowed for timing.
    EXPECT_GE(Clock::now() - begin, 250ms);
    peer.send(ENQ); // both want the line: the terminal still waits for our ACK
    // The peer's competing ENQ goes unanswered for 500 ms: the terminal keeps waiting for an ACK
    // to its own.
    EXPECT_EQ(peer.receive(1, 500ms), "");
    peer.send(ACK);
    EXPECT_EQ(peer.receive(kAnswerFrameSize), vantelo::frame("010000012501978" + kSpaces));
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);

    // The second request's answer frame comes one byte every 100 ms.
    peer.sendRequest(kDebitRequest);
    EXPECT_EQ(peer.receive(1), ENQ);
    peer.send(ACK);
    const auto dripBegin = Clock::now();
    // The drip takes about 2.7 s, close to receive's default 3 s, so 10 s is given instead.
    EXPECT_EQ(peer.receive(kAnswerFrameSize, 10s), vantelo::frame("010000012501978" + kSpaces));
    // Only the gaps between bytes are timed: 27 gaps of 100 ms make 2.7 s, less 50 ms of slack.
    EXPECT_GE(Clock::now() - dripBegin, (kAnswerFrameSize - 1) * 100ms - 50ms);
    peer.send(ACK);
    EXPECT_EQ(peer.receive(1), EOT);
}

// The help text must mention every option, the three noise places, and the script names of the
// late and drip settings.
TEST(Simulator, HelpExplainsEveryOption) {
    const auto run = concert_test::runSimulator({"--help"});
    EXPECT_EQ(run.exitStatus, 0);
    for (const char *option : {"--link",
                               "--device",
                               "--speed",
                               "--data-bits",
                               "--parity",
                               "--stop-bits",
                               "--status",
                               "--card-type",
                               "--think",
                               "--ignore-enq",
                               "--silent",
                               "--no-answer",
                               "--nak-requests",
                               "--corrupt-answers",
                               "--unreadable-answers",
                               "--no-eot",
                               "--long-answer",
                               "--other-till",
                               "--hangup-mid-request",
                               "--pace",
                               "--noise",
                               "before-ack",
                               "before-answer",
                               "before-eot",
                               "--keep-stale-enq",
                               "--script",
                               "--version",
                               "--late-answers",
                               "--other-amount",
                               "--other-currency",
                               "--drip-answers",
                               "--drip-before-enq",
                               "late_answers",
                               "drip_before_enq"})
        EXPECT_NE(run.standardOutput.find(option), std::string::npos) << option;

    const auto version = concert_test::runSimulator({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // PROJECT_VERSION comes from the build and is joined to the text by string-literal
    // concatenation.
    EXPECT_EQ(version.standardOutput, "terminal-simulator " PROJECT_VERSION "\n");
}

// One rejected command line, and a piece of text the error message must contain.
struct BadArgumentsCase {
    const char *name;
    std::vector<std::string> arguments;
    const char *said; // the message names the culprit
};

void PrintTo(const BadArgumentsCase &c, std::ostream *os) {
    *os << c.name;
}

class SimulatorBadArguments : public testing::TestWithParam<BadArgumentsCase> {};

// Bad arguments end the simulator with 2 before it reports ready, so standard output stays empty.
TEST_P(SimulatorBadArguments, ExitWithTwoAndSayWhy) {
    const auto run = concert_test::runSimulator(GetParam().arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(run.standardOutput.empty()) << run.standardOutput;
    EXPECT_NE(run.standardError.find(GetParam().said), std::string::npos) << run.standardError;
}

// There are separate cases for a value of the wrong form, one out of range, and a combination not
// allowed. Examples of the last are --link with --device, and 1.5 stop bits with the default 8
// data bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorBadArguments,
    testing::Values(
        BadArgumentsCase{"unknown", {"--bogus"}, "--bogus"},
        BadArgumentsCase{"speedNotANumber", {"--speed", "fast"}, "'fast'"},
        BadArgumentsCase{"speedZero", {"--speed", "0"}, "--speed"},
        BadArgumentsCase{"valueMissing", {"--speed"}, "missing"},
        BadArgumentsCase{"dataBits", {"--data-bits", "9"}, "--data-bits"},
        BadArgumentsCase{"parity", {"--parity", "weird"}, "'weird'"},
        BadArgumentsCase{"stopBits", {"--stop-bits", "3"}, "--stop-bits"},
        BadArgumentsCase{"halfStopBitNeedsFiveDataBits", {"--stop-bits", "1.5"}, "with 8 data bits"},
        BadArgumentsCase{"status", {"--status", "00"}, "--status"},
        BadArgumentsCase{"negativeThink", {"--think", "-5"}, "--think"},
        BadArgumentsCase{"counter", {"--ignore-enq", "x"}, "--ignore-enq"},
        BadArgumentsCase{"flagWithValue", {"--silent=yes"}, "--silent"},
        BadArgumentsCase{"linkWithDevice", {"--link", "/tmp/x", "--device", "/tmp/y"}, "--link"},
        BadArgumentsCase{"noisePlace", {"--noise", "during:10"}, "'during:10'"},
        BadArgumentsCase{"noiseCount", {"--noise", "before-ack:0"}, "--noise"},
        BadArgumentsCase{"noiseWithoutCount", {"--noise", "before-eot"}, "--noise"},
        BadArgumentsCase{"lateWithoutCount", {"--late-answers", "500"}, "--late-answers"},
        BadArgumentsCase{"dripNotANumber", {"--drip-answers", "1:slow"}, "'1:slow'"},
        BadArgumentsCase{"amountTooLarge", {"--other-amount", "1:100000000"}, "--other-amount"},
        BadArgumentsCase{"currencyNotDigits", {"--other-currency", "1:EUR"}, "three digits"}),
    [](const auto &test) { return std::string(test.param.name); });

namespace {

// The simulator with its standard output in a small pipe (one page) that the
// test reads only when it says so.
class SimulatorReadLater {
public:
    // Starts the simulator with no arguments and its standard output on the write end of a pipe.
    // The pipe is shrunk to 4096 bytes, so a test that stops reading fills it quickly.
    SimulatorReadLater() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        fcntl(out[0], F_SETPIPE_SZ, 4096);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The descriptor dup2 creates does not carry close-on-exec, so it survives the exec while
        // the pipe's original descriptors do not.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Closes every descriptor above standard error in the child, so it inherits nothing else
        // of the test's.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::string path = concert_test::simulatorPath();
        char *argv[] = {path.data(), nullptr};
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end, so the read end sees end of file once the child's output
        // closes.
        close(out[1]);
        fd_ = out[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the simulator");
    }
    // Kills and reaps a simulator that terminate did not already collect. It then joins the
    // reader, which stops at end of file once the child is gone.
    ~SimulatorReadLater() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        close(fd_);
    }
    SimulatorReadLater(const SimulatorReadLater &) = delete;
    SimulatorReadLater &operator=(const SimulatorReadLater &) = delete;

    // Reads its first line, the ready line: its device.
    std::string readyDevice() {
        std::string line;
        char c;
        // Reads one byte at a time, so nothing past the first newline leaves the pipe. Later lines
        // stay there for readFromNow, or stay unread.
        while (read(fd_, &c, 1) == 1 && c != '\n')
            line += c;
        const auto event = concert_test::parseEventLine(line);
        // Empty when the line is not an event or has no device field.
        return event && event->count("device") ? event->at("device") : "";
    }
    // From now on its output is read, up to its end.
    void readFromNow() {
        // Must be called at most once: assigning to a reader_ that still holds a running thread
        // would end the program.
        reader_ = std::thread([this] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
                // A read may stop mid-line; the unfinished tail waits in pending for the next
                // read.
                pending.append(buffer, static_cast<std::size_t>(n));
                std::lock_guard lock(mutex_);
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    lines_.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
                // Notified after every read, whether or not a whole line came in, so waitForLines
                // tests its condition again.
                changed_.notify_all();
            }
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can look at it without holding the lock.
        return lines_;
    }
    // Waits until the lines read so far meet the condition; false at the timeout.
    bool waitForLines(const std::function<bool(const std::vector<std::string> &)> &met,
                      std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The condition runs under the lock, before the first wait and at each wakeup; at the
        // timeout its last result is returned.
        return changed_.wait_for(lock, timeout, [&] { return met(lines_); });
    }
    // SIGTERM; its exit status, or nothing when it has not ended within the bound.
    std::optional<int> terminate(std::chrono::milliseconds bound) {
        // The pidfd is opened before the signal, while the process cannot yet have been reaped, so
        // its exit can be awaited with poll within the bound.
        const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        kill(pid_, SIGTERM);
        pollfd exited{pidFd, POLLIN, 0};
        // A pidfd becomes readable when the process ends; if none could be opened, ended stays
        // false.
        const bool ended = pidFd >= 0 && poll(&exited, 1, static_cast<int>(bound.count())) == 1;
        close(pidFd);
        int status = 0;
        // When it has not ended in time, pid_ is kept, so the destructor still kills it.
        if (!ended || waitpid(pid_, &status, 0) != pid_)
            return std::nullopt;
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        // A death by signal is reported shell-style: SIGKILL (9), for example, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Complete lines read after readFromNow, without their newlines. The reader thread fills them,
    // under mutex_.
    std::vector<std::string> lines_;
};

// The lines dropped, as the lines that got through count them.
std::size_t droppedIn(const std::vector<std::string> &lines) {
    // Adds up the lines_dropped fields of every event line that carries one, so several reports
    // sum.
    std::size_t dropped = 0;
    for (const auto &line : lines)
        if (const auto event = concert_test::parseEventLine(line);
            event && event->count("lines_dropped"))
            dropped += std::stoul(event->at("lines_dropped"));
    return dropped;
}

} // namespace

// Standard output that nobody reads (the pipe full after a few dozen requests,
// the simulator's queue after a few hundred lines) never holds the line: every
// request is answered in time, and SIGTERM ends the simulator at once. Read
// again, the output catches up and says how many lines were dropped: the lines
// read and the lines counted as dropped are all the lines there were.
TEST(Simulator, AnOutputNobodyReadsHoldsNeitherTheLineNorTheStop) {
    // 400 exchanges make 800 output lines, enough to fill both the pipe and the simulator's queue.
    constexpr int kRequests = 400;
    // The queued lines' wait at the end is half a second.
    constexpr auto kStopBound = 2s;
    // Two rounds, each with a fresh simulator: one stopped with its output never read after the
    // ready line, and one read again before the stop.
    for (const bool readAgain : {false, true}) {
        SCOPED_TRACE(readAgain ? "read again before the stop" : "stopped while nobody reads");
        SimulatorReadLater sim;
        // The ready line is taken before the peer connects; in the first round it is the only line
        // ever read.
        const std::string device = sim.readyDevice();
        ASSERT_FALSE(device.empty());
        Peer peer(device);
        // A whole exchange, within the peer's 3 s for each byte it waits for.
        const auto exchange = [&peer] {
            peer.sendRequest(kDebitRequest);
            if (peer.receiveAnswer() != vantelo::frame("010000012501978" + kSpaces))
                return false;
            peer.send(ACK);
            return peer.receive(1) == EOT;
        };
        int requests = 0;
        // Most of these exchanges run with the pipe already full, so passing shows the answers do
        // not wait on the output.
        for (; requests < kRequests; ++requests)
            ASSERT_TRUE(exchange()) << "request " << requests;
        // The ready line was read, then a request line and an answer line for each.
        const auto allTold = [&requests](const std::vector<std::string> &lines) {
            // readyDevice consumed the ready line, so two lines per request remain. After 400
            // exchanges, lines read plus the dropped count must make 800.
            return lines.size() + droppedIn(lines) == 2 * static_cast<std::size_t>(requests);
        };
        if (readAgain) {
            sim.readFromNow();
            // The next lines that find room in the queue say how many were dropped.
            bool said = false;
            // Each extra exchange adds lines and is counted in requests. Up to five are tried,
            // until a dropped count shows up within 2 s of one.
            for (int more = 0; more < 5 && !said; ++more, ++requests) {
                ASSERT_TRUE(exchange());
                said = sim.waitForLines([](const auto &lines) { return droppedIn(lines) > 0; }, 2s);
            }
            ASSERT_TRUE(said);
            // One more, whose lines find room: a count not yet told goes with them.
            ASSERT_TRUE(exchange());
            // Counted before the wait, since allTold reads requests by reference.
            ++requests;
            // 5 s for the reader to catch up with every queued line.
            EXPECT_TRUE(sim.waitForLines(allTold, 5s));
        }
        const auto start = Clock::now();
        // terminate returns nothing if the process outlives kStopBound. An exit status of 0 shows
        // SIGTERM brought an orderly end.
        const auto status = sim.terminate(kStopBound);
        ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() << " s after SIGTERM";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(Clock::now() - start, kStopBound);
        // Without a reader nothing was collected, so the first round has nothing more to check.
        if (!readAgain)
            continue;
        // terminate has joined the reader, so lines() holds everything the simulator wrote.
        const auto lines = sim.lines();
        for (const auto &line : lines)
            EXPECT_TRUE(concert_test::parseEventLine(line)) << line;
        EXPECT_GT(droppedIn(lines), 0u);
        EXPECT_TRUE(allTold(lines)) << lines.size() << " lines read, " << droppedIn(lines)
                                    << " counted as dropped, " << requests << " requests";
    }
}
