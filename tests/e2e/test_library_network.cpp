// The library against a real network's faults, in a network and mount
// namespace of the test's own: a name server that never answers, a name
// whose first address drops every packet, a server whose packets are
// dropped for a while. Loopback addresses only; the packet filter is
// nftables inside the namespace. Each row checks the result, the outcome,
// the text and the time against its bound. Skipped, with the reason, where
// the namespace cannot be made.
#include "test_library_fixture.h"

#include "ser2net_process.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

using namespace std::chrono_literals;
using concert_test::Ser2netProcess;
using concert_test::SimulatorProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Why the namespace could not be made; empty once it is.
std::string namespaceFault;
// Why the packet filter cannot be used; empty when it can.
std::string filterFault;

// The silent name server's address, and the name with a dead first address.
constexpr const char *kNameServer = "127.0.0.53";
constexpr const char *kSilentName = "terminal.silent.test";
constexpr const char *kTwofoldName = "terminal.twofold.test";

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Over the system's file, seen by this process and its children only.
bool bindOver(const std::string &text, const char *target, const std::string &copy) {
    return writeFile(copy, text) && ::mount(copy.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

std::string makeNamespace() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNET | CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
                    (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    if (s >= 0)
        ::close(s);
    if (!up)
        return std::string("loopback not up: ") + std::strerror(errno);
    // An address that is not loopback's, on the loopback: a server that looks
    // its address up with AI_ADDRCONFIG (ser2net) finds the families
    // configured. Nothing leaves the namespace.
    if (std::system("ip addr add 10.255.0.1/32 dev lo && ip -6 addr add fd00::1/128 dev lo") != 0)
        return "ip cannot add an address to the loopback (install iproute2)";
    const std::string dir = "/tmp/vantelo-netns-" + std::to_string(getpid());
    ::mkdir(dir.c_str(), 0700);
    if (!bindOver(std::string("nameserver ") + kNameServer + "\noptions timeout:5 attempts:2\n",
                  "/etc/resolv.conf", dir + "/resolv.conf") ||
        !bindOver(std::string("127.0.0.1 localhost\n::1 ") + kTwofoldName + "\n127.0.0.1 " +
                      kTwofoldName + "\n",
                  "/etc/hosts", dir + "/hosts") ||
        !bindOver("hosts: files dns\n", "/etc/nsswitch.conf", dir + "/nsswitch.conf") ||
        !bindOver("multi on\n", "/etc/host.conf", dir + "/host.conf"))
        return "cannot put the test's own name files over /etc: " +
               std::string(std::strerror(errno));
    return {};
}

// Runs nft inside the namespace; false when it failed.
bool nft(const std::string &arguments) {
    return std::system(("nft " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A packet filter rule that drops what goes to or comes from one port of one address.
class DropRule {
public:
    DropRule(const std::string &family, const std::string &address, int port) {
        const std::string p = std::to_string(port);
        ok_ = nft("add table inet vantelo_test") &&
              nft("'add chain inet vantelo_test out { type filter hook output priority 0; }'") &&
              nft("add rule inet vantelo_test out " + family + " daddr " + address + " tcp dport " +
                  p + " drop") &&
              nft("add rule inet vantelo_test out " + family + " saddr " + address + " tcp sport " +
                  p + " drop");
    }
    ~DropRule() { lift(); }
    bool ok() const { return ok_; }
    void lift() {
        if (ok_)
            nft("delete table inet vantelo_test");
        ok_ = false;
    }

private:
    bool ok_ = false;
};

// Packet filter rules that answer a connection to one port of these
// addresses with a reset: refused at once, as by a host where nobody listens.
// (A reset matched by a rule of its own would be dropped: one rule each.)
class RefuseRules {
public:
    RefuseRules(int port, const std::vector<std::pair<std::string, std::string>> &addresses) {
        ok_ = nft("add table inet vantelo_test") &&
              nft("'add chain inet vantelo_test out { type filter hook output priority 0; }'");
        for (const auto &[family, address] : addresses)
            ok_ = ok_ && nft("add rule inet vantelo_test out " + family + " daddr " + address +
                             " tcp dport " + std::to_string(port) + " reject with tcp reset");
    }
    ~RefuseRules() { nft("delete table inet vantelo_test"); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A UDP socket on the name server's address that takes every question and never answers.
class SilentNameServer {
public:
    SilentNameServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, kNameServer, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
            << std::strerror(errno);
    }
    ~SilentNameServer() { ::close(fd_); }

private:
    int fd_ = -1;
};

std::string lastText() {
    char text[512];
    GetLastOutcomeText(text, sizeof text);
    return text;
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OnANetwork : public LibraryEndToEnd {
protected:
    void SetUp() override {
        if (!namespaceFault.empty())
            GTEST_SKIP() << "no network namespace of the test's own: " << namespaceFault;
        if (!concert_test::haveSer2net())
            GTEST_SKIP() << "ser2net is not installed";
    }
    // The simulator, ser2net in raw TCP mode in front of it, COM1 on url.
    // Set up as the README says: a new connection from the cash register
    // replaces one the server still holds (the old one given up during an
    // outage, its close not through yet).
    void serve(const std::string &host) {
        sim_ = std::make_unique<SimulatorProcess>();
        server_ = std::make_unique<Ser2netProcess>(
            sim_->devicePath(), Ser2netProcess::Mode::RawTcp,
            std::vector<std::string>{"kickolduser: true", "chardelay: false"});
        url_ = "socket://" + host + ":" + std::to_string(server_->port());
        com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM1", url_);
    }
    void TearDown() override {
        LibraryEndToEnd::TearDown();
        server_.reset();
    }
    std::unique_ptr<Ser2netProcess> server_;
    std::string url_;
};

// A stop from another thread after the delay.
class StopAfter {
public:
    explicit StopAfter(Clock::duration delay)
        : thread_([delay] {
              std::this_thread::sleep_for(delay);
              StopTransac();
          }) {}
    ~StopAfter() { thread_.join(); }

private:
    std::thread thread_;
};

TEST_F(OnANetwork, ANameServerThatNeverAnswersHoldsTheOpeningThreeSecondsAtMostAndAStopEndsIt) {
    SilentNameServer nameServer;
    concert_test::ScopedEnv com("VANTELO_COM1", std::string("socket://") + kSilentName + ":2000");
    auto started = Clock::now();
    EXPECT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OPEN_FAILED);
    auto took = Clock::now() - started;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_OPEN_FAILED);
    EXPECT_NE(
        lastText().find(std::string("no answer from the name server within 3 s: ") + kSilentName),
        std::string::npos)
        << lastText();

    // A stop while the look-up still runs (its thread is not waited for).
    started = Clock::now();
    {
        StopAfter stop(300ms);
        EXPECT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OPEN_FAILED);
        took = Clock::now() - started;
    }
    EXPECT_LT(took, 600ms);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_STOPPED);
    EXPECT_NE(lastText().find(std::string("stopped while connecting: ") + kSilentName),
              std::string::npos)
        << lastText();
    // The stop was for that opening: the next one goes its whole way.
    started = Clock::now();
    EXPECT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OPEN_FAILED);
    EXPECT_GE(Clock::now() - started, 2900ms);
}

TEST_F(OnANetwork, ADeadFirstAddressDoesNotHideTheNextOne) {
    if (!filterFault.empty())
        GTEST_SKIP() << filterFault;
    serve(kTwofoldName);
    DropRule dead("ip6", "::1", server_->port());
    ASSERT_TRUE(dead.ok());
    const std::string tracePath =
        testing::TempDir() + "netns-twofold-" + std::to_string(getpid()) + ".trace";
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    const auto started = Clock::now();
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OK) << lastText();
    const auto took = Clock::now() - started;
    // The second address is started 250 ms after the first.
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 1s);
    EXPECT_NE(fileText(tracePath).find("connected to 127.0.0.1:" + std::to_string(server_->port())),
              std::string::npos)
        << fileText(tracePath);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED) << lastText();
    unlink(tracePath.c_str());
}

TEST_F(OnANetwork, EveryAddressDeadGivesTheBoundAndTheAddresses) {
    if (!filterFault.empty())
        GTEST_SKIP() << filterFault;
    serve(kTwofoldName);
    DropRule dead6("ip6", "::1", server_->port());
    DropRule dead4("ip", "127.0.0.1", server_->port());
    ASSERT_TRUE(dead6.ok() && dead4.ok());
    const auto started = Clock::now();
    EXPECT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OPEN_FAILED);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3500ms);
    const std::string port = std::to_string(server_->port());
    EXPECT_NE(lastText().find("no connection within 3 s: [::1]:" + port + ", 127.0.0.1:" + port),
              std::string::npos)
        << lastText();
}

// An address that refuses at once gives way to the next at once, without the
// delay kept for one that does not answer.
TEST_F(OnANetwork, ARefusedAddressGivesWayToTheNextAtOnce) {
    if (!filterFault.empty())
        GTEST_SKIP() << filterFault;
    serve(kTwofoldName);
    const std::string port = std::to_string(server_->port());
    const std::string tracePath =
        testing::TempDir() + "netns-refused-" + std::to_string(getpid()) + ".trace";
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    {
        RefuseRules refused(server_->port(), {{"ip6", "::1"}});
        ASSERT_TRUE(refused.ok());
        const auto started = Clock::now();
        ASSERT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OK) << lastText();
        // Below the 250 ms after which a silent address gives way.
        EXPECT_LT(Clock::now() - started, 240ms);
        EXPECT_NE(fileText(tracePath).find("connected to 127.0.0.1:" + port), std::string::npos)
            << fileText(tracePath);
        char card = '1';
        EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED) << lastText();
        FinaliseConcert();
    }
    // Both refused: each address in turn, with its reason.
    RefuseRules refused(server_->port(), {{"ip6", "::1"}, {"ip", "127.0.0.1"}});
    ASSERT_TRUE(refused.ok());
    const auto started = Clock::now();
    EXPECT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OPEN_FAILED);
    EXPECT_LT(Clock::now() - started, 240ms);
    EXPECT_NE(lastText().find("connection refused: [::1]:" + port +
                              "; connection refused: 127.0.0.1:" + port),
              std::string::npos)
        << lastText();
    unlink(tracePath.c_str());
}

TEST_F(OnANetwork, AStopEndsAReconnectionStuckConnecting) {
    if (!filterFault.empty())
        GTEST_SKIP() << filterFault;
    serve("127.0.0.1");
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OK) << lastText();
    char card = '1';
    ASSERT_EQ(DebitCB(1, 1, &card), VANTELO_TR_ACCEPTED) << lastText();
    // The server gone, then its address silent: the next request connects again, and hangs.
    server_->kill();
    EXPECT_NE(DebitCB(1, 2, &card), VANTELO_TR_ACCEPTED);
    DropRule silent("ip", "127.0.0.1", server_->port());
    ASSERT_TRUE(silent.ok());
    const auto started = Clock::now();
    Clock::duration took{};
    {
        StopAfter stop(500ms);
        EXPECT_EQ(DebitCB(1, 3, &card), VANTELO_TR_NOT_COMPLETED) << lastText();
        took = Clock::now() - started;
    }
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 800ms);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_STOPPED);
    EXPECT_NE(lastText().find("stopped while connecting"), std::string::npos) << lastText();
    // Without a stop the same request ends at the connection's bound.
    const auto again = Clock::now();
    EXPECT_EQ(DebitCB(1, 4, &card), VANTELO_TR_REQUEST_FAILED) << lastText();
    EXPECT_LT(Clock::now() - again, 3500ms);
    EXPECT_NE(lastText().find("no connection within 3 s"), std::string::npos) << lastText();
}

// Packets to and from the server dropped, then let through again: the first
// request once the path is back is accepted, whether a request met the
// outage or the outage outlived TCP's user timeout.
TEST_F(OnANetwork, TheFirstRequestAfterAnOutageIsAccepted) {
    if (!filterFault.empty())
        GTEST_SKIP() << filterFault;
    serve("127.0.0.1");
    const std::string tracePath =
        testing::TempDir() + "netns-outage-" + std::to_string(getpid()) + ".trace";
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    ASSERT_EQ(InitialiseConcert(1, 9600, 8, 3, 1), VANTELO_INIT_OK) << lastText();
    char card = '1';
    ASSERT_EQ(DebitCB(1, 1, &card), VANTELO_TR_ACCEPTED) << lastText();

    // A request during the outage: its ENQs unanswered; the connection is dropped.
    DropRule outage("ip", "127.0.0.1", server_->port());
    ASSERT_TRUE(outage.ok());
    auto started = Clock::now();
    EXPECT_EQ(DebitCB(1, 2, &card), VANTELO_TR_REQUEST_FAILED) << lastText();
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_NOT_DELIVERED);
    EXPECT_NE(fileText(tracePath).find("no byte back from the terminal"), std::string::npos);
    outage.lift();
    started = Clock::now();
    EXPECT_EQ(DebitCB(1, 3, &card), VANTELO_TR_ACCEPTED) << lastText();
    EXPECT_LT(Clock::now() - started, 1s);

    // A longer outage with no request: keepalive finds the path dead
    // within 10 s, and the line thread lets the connection go.
    DropRule longOutage("ip", "127.0.0.1", server_->port());
    ASSERT_TRUE(longOutage.ok());
    started = Clock::now();
    const auto seen = [&tracePath] {
        return fileText(tracePath).find("read failed between requests") != std::string::npos;
    };
    while (!seen() && Clock::now() - started < 13s)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(seen()) << "a dead path was not found between requests";
    EXPECT_LT(Clock::now() - started, 12s);
    longOutage.lift();
    EXPECT_EQ(DebitCB(1, 4, &card), VANTELO_TR_ACCEPTED) << lastText();
    unlink(tracePath.c_str());
}

} // namespace

int main(int argc, char **argv) {
    // Before any thread: the namespace is the whole process's.
    namespaceFault = makeNamespace();
    if (namespaceFault.empty() && !nft("list tables"))
        filterFault = "nft (nftables) cannot be run in the test's namespace: install nftables";
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
