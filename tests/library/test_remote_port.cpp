// The remote ports: URL checks, RFC 2217 negotiation and Telnet escapes
// against a small Telnet server of the test's own, and the real ser2net
// serving a pseudo-terminal in both modes.
#include "port.h"
#include "port_url.h"
#include "pty.h"
#include "ser2net_process.h"
#include "serial_port.h"
#include "simulator_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace vantelo;
using namespace std::chrono_literals;
using concert_test::ScopedEnv;
using concert_test::Ser2netProcess;

namespace {

// The port number that openOn's VANTELO_COM variable and settings() both use.
constexpr int kCom = 57;
// Telnet command bytes: IAC begins every command, SB and SE bracket a subnegotiation, and WILL,
// WONT, DO and DONT each take one option byte.
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, WONT = 252;

// The defaults match what openOn passes when no settings are given.
LineSettings settings(int speed = 9600, int dataBits = 8, int parity = 3, int stopBits = 1) {
    return lineSettings(kCom, speed, dataBits, parity, stopBits);
}

// Builds a byte string from ints, so values up to 255, such as IAC, can be written as a list.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// Reads from the port until count bytes came or the wait passed.
std::string readFrom(Port &port, std::size_t count, std::chrono::milliseconds wait = 2s) {
    std::string got;
    // One deadline covers the whole read, not each call; any status other than Ok, a timeout
    // included, ends it with what has come so far.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < count) {
        std::uint8_t buffer[64];
        const IoResult r = port.read(buffer, sizeof buffer, deadline);
        if (r.status != IoStatus::Ok)
            break;
        got.append(reinterpret_cast<char *>(buffer), r.count);
    }
    return got;
}

void writeTo(Port &port, const std::string &data) {
    ASSERT_EQ(port.write(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()).status,
              IoStatus::Ok);
}

// A Telnet server on 127.0.0.1 for one client: it answers the client's offer
// of Com Port Control and each setting as told, then records what it
// receives; told to, it sends a pattern without end (a rogue server).
class TelnetServer {
public:
    // SilentOnSettings: agrees to the option, answers no setting.
    // EndlessSubnegotiation: meets the offer with a subnegotiation that never ends.
    enum class Answer { Agree, OtherSpeed, RefuseOption, SilentOnSettings, EndlessSubnegotiation };

    // Binding to port 0 lets the kernel pick a free port, read back with getsockname. The serving
    // thread starts at construction and takes one client.
    explicit TelnetServer(Answer answer) : answer_(answer) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TelnetServer() {
        // serve polls in 20 ms steps and checks stop_ between them, so the join returns once the
        // loop next looks, whether or not a client ever connected.
        stop_ = true;
        thread_.join();
        if (client_ >= 0)
            ::close(client_);
        ::close(listener_);
    }

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    std::string rawUrl() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // Sends the pattern again and again, as fast as the client takes it, or
    // paced: once every 20 ms.
    void flood(const std::string &pattern, bool paced = false) {
        // Unpaced, the pattern is repeated to at least 64 KiB, so each writable poll can push a
        // large chunk; paced, a single copy is sent per pass of the serve loop.
        std::lock_guard lock(mutex_);
        flood_.clear();
        paced_ = paced;
        while (flood_.size() < (paced ? 1 : 64 * 1024))
            flood_ += pattern;
    }
    void send(const std::string &data) {
        ASSERT_EQ(::send(client_.load(), data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    // Waits until the bytes received hold this text.
    bool received(const std::string &tail, std::chrono::milliseconds wait = 2s) {
        // Checks every 5 ms; on timeout it records a test failure showing everything received.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (data_.find(tail) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mutex_);
        ADD_FAILURE() << "received " << ::testing::PrintToString(data_);
        return false;
    }

private:
    // Only one client is accepted. The loop ends on stop_, when the client closes (recv gives 0),
    // or on a receive error other than EAGAIN.
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) == 0) {
        }
        if (stop_)
            return;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string in;
        while (!stop_) {
            std::string flood;
            bool paced = false;
            {
                // Copies the flood settings under the mutex, so flood can be called from the test
                // thread while this loop runs.
                std::lock_guard lock(mutex_);
                flood = flood_;
                paced = paced_;
            }
            // POLLOUT is asked for only with an unpaced flood, so an idle or paced server sleeps
            // in poll instead of waking on a socket that is always writable.
            pollfd c{client_, static_cast<short>(POLLIN | (flood.empty() || paced ? 0 : POLLOUT)),
                     0};
            const int ready = ::poll(&c, 1, 20);
            // A paced flood sends one copy after every poll, whether the poll timed out or not,
            // which comes to about one every 20 ms while the client is quiet.
            if (paced)
                ::send(client_, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (ready <= 0)
                continue;
            // MSG_DONTWAIT keeps a full socket buffer from blocking the loop, and MSG_NOSIGNAL
            // keeps a closed client from raising SIGPIPE.
            if (c.revents & POLLOUT)
                ::send(client_, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (!(c.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[256];
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return;
            if (n < 0)
                continue;
            in.append(buffer, static_cast<std::size_t>(n));
            take(in);
        }
    }

    // Records every byte, answers the offer of Com Port Control and each
    // setting; keeps an unfinished command in in for the next bytes.
    void take(std::string &in) {
        {
            // data_ gets only the bytes of in not recorded before, tracked by seen_; parsing then
            // walks in from its start.
            std::lock_guard lock(mutex_);
            data_ += in.substr(seen_);
        }
        seen_ = in.size();
        std::size_t i = 0;
        while (i < in.size()) {
            if (static_cast<std::uint8_t>(in[i]) != IAC) {
                ++i;
                continue;
            }
            // An IAC at the very end of the buffer waits for the next bytes.
            if (i + 1 >= in.size())
                break;
            const auto verb = static_cast<std::uint8_t>(in[i + 1]);
            // WILL, WONT, DO and DONT are 251 to 254; each is three bytes with its option.
            if (verb >= WILL) {
                if (i + 2 >= in.size())
                    break;
                // Option 44 is Com Port Control. The endless answer floods the DO followed by a
                // subnegotiation that never reaches IAC SE.
                if (verb == WILL && static_cast<std::uint8_t>(in[i + 2]) == 44 &&
                    answer_ == Answer::EndlessSubnegotiation)
                    flood(bytes({IAC, DO, 44, IAC, SB, 44, 106}) + std::string(4096, 'x'));
                else if (verb == WILL && static_cast<std::uint8_t>(in[i + 2]) == 44)
                    reply(bytes({IAC, answer_ == Answer::RefuseOption ? DONT : DO, 44}));
                i += 3;
            } else if (verb == SB) {
                // Nothing is answered until IAC SE arrives. The command byte follows IAC SB 44,
                // and the reply carries the command plus 100 with the value it was sent, as RFC
                // 2217 servers answer.
                const std::size_t end = in.find(bytes({IAC, SE}), i);
                if (end == std::string::npos)
                    break;
                const int command = static_cast<std::uint8_t>(in[i + 3]);
                std::string value = in.substr(i + 4, end - i - 4);
                // A speed request gets 9600 back, whatever speed was asked for.
                if (answer_ == Answer::OtherSpeed && command == 1)
                    value = bytes({0, 0, 0x25, 0x80}); // 9600
                if (answer_ != Answer::SilentOnSettings)
                    reply(bytes({IAC, SB, 44, command + 100}) + value + bytes({IAC, SE}));
                i = end + 2;
            } else {
                i += 2; // IAC IAC, a data 0xFF, or a command without option
            }
        }
        // Parsed bytes are dropped and an unfinished command stays at the front; seen_ is set to
        // what is left, so those bytes are not recorded twice.
        in.erase(0, i);
        seen_ = in.size();
    }
    void reply(const std::string &data) { ::send(client_, data.data(), data.size(), MSG_NOSIGNAL); }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> client_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards data_, flood_ and paced_, which the test thread reads and sets while serve runs.
    std::mutex mutex_;
    std::string data_;
    std::size_t seen_ = 0; // of in, already in data_
    std::string flood_;    // guarded by mutex_
    bool paced_ = false;   // guarded by mutex_
};

// The process's resident memory.
std::size_t residentBytes() {
    // The second field of statm is the resident page count, multiplied here by the page size.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The variable holds the URL only for the duration of the open, then goes back to its old value.
PortOpened openOn(const std::string &device, const LineSettings &s = settings()) {
    ScopedEnv com("VANTELO_COM" + std::to_string(kCom), device);
    return LinePort::open(s);
}

} // namespace

TEST(PortUrls, SchemeInAnyCaseAndPyserialOptions) {
    const struct {
        const char *url;
        bool ignoreSetControl;
        std::vector<std::string> ignored;
    } cases[] = {
        {"SOCKET://127.0.0.1:2000", false, {}},
        {"Rfc2217://[::1]:2000?ign_set_control", true, {}},
        {"rfc2217://h:2000?logging=debug&timeout=5&ign_set_control",
         true,
         {"logging=debug", "timeout=5"}},
        {"socket://h:2000?logging=info", false, {"logging=info"}},
        // pyserial's socket:// has no such option: taken, and noted as ignored.
        {"socket://h:2000?ign_set_control", false, {"ign_set_control"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_TRUE(isPortUrl(c.url));
        std::string why;
        const auto url = parsePortUrl(c.url, &why);
        ASSERT_TRUE(url) << why;
        EXPECT_EQ(url->port, 2000);
        EXPECT_EQ(url->ignoreSetControl, c.ignoreSetControl);
        EXPECT_EQ(url->ignoredOptions, c.ignored);
    }
    std::string why;
    // An option outside the known four is refused, and the reason lists the ones that are
    // accepted.
    EXPECT_FALSE(parsePortUrl("socket://h:2000?baudrate=9600", &why));
    EXPECT_EQ(why, "unknown option 'baudrate' (logging, timeout, poll_modem, ign_set_control)");
}

TEST(PortUrls, PartsOrTheReason) {
    const struct {
        const char *url;
        const char *hostOrReason; // the host when it parses, else part of the reason
        int port;
    } cases[] = {
        {"socket://127.0.0.1:2000", "127.0.0.1", 2000},
        {"rfc2217://[::1]:65535", "::1", 65535},
        {"rfc2217://terminal-3.shop.example:7001", "terminal-3.shop.example", 7001},
        {"socket://127.0.0.1", "no port", 0},
        {"socket://127.0.0.1:", "no port", 0},
        {"socket://127.0.0.1:0", "port 0 outside 1 to 65535", 0},
        {"socket://127.0.0.1:70000", "port 70000 outside 1 to 65535", 0},
        {"socket://127.0.0.1:2000x", "garbage after the port: 'x'", 0},
        {"socket://127.0.0.1:2000/", "garbage after the port: '/'", 0},
        {"rfc2217://::1:2000", "IPv6 address stands in brackets", 0},
        {"rfc2217://[::1:2000", "no ']'", 0},
        {"rfc2217://[::1]2000", "garbage after the host", 0},
        {"socket://:2000", "no host", 0},
        {"socket://a b:2000", "the host holds", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_TRUE(isPortUrl(c.url));
        std::string why;
        const auto url = parsePortUrl(c.url, &why);
        // A row with port 0 must fail to parse, and hostOrReason is then a fragment of the reason,
        // which the open must repeat.
        if (c.port) {
            ASSERT_TRUE(url) << why;
            EXPECT_EQ(url->host, c.hostOrReason);
            EXPECT_EQ(url->port, c.port);
        } else {
            EXPECT_FALSE(url);
            EXPECT_NE(why.find(c.hostOrReason), std::string::npos) << why;
            // Nothing is sent: the open fails with the same reason.
            const PortOpened opened = openOn(c.url);
            EXPECT_EQ(opened.result, InitResult::OpenFailed);
            EXPECT_NE(opened.error.find(c.hostOrReason), std::string::npos) << opened.error;
        }
    }
    // Device paths and other schemes are not port URLs.
    EXPECT_FALSE(isPortUrl("/dev/ttyUSB0"));
    EXPECT_FALSE(isPortUrl("tcp://127.0.0.1:2000"));
}

TEST(RemotePort, OpenFailuresSayWhy) {
    // A loopback port nothing listens on, so the connection is refused at once.
    const int nobody = concert_test::freeLoopbackPort();
    const struct {
        std::string url;
        OutcomeCode outcome;
        const char *reason;
    } cases[] = {
        {"socket://127.0.0.1:" + std::to_string(nobody), OutcomeCode::OpenFailed,
         "connection refused: 127.0.0.1:"},
        {"rfc2217://[::1]:" + std::to_string(nobody), OutcomeCode::OpenFailed, "[::1]"},
        {"socket://no-such-host.invalid:2000", OutcomeCode::NoDevice,
         "name not found: no-such-host.invalid"},
        {"socket://127.0.0.1", OutcomeCode::OpenFailed, "no port after the host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const auto started = std::chrono::steady_clock::now();
        const PortOpened opened = openOn(c.url);
        // Each failure, name lookup included, must come back within 3.5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
        EXPECT_EQ(opened.result, InitResult::OpenFailed);
        // The result is OpenFailed in every row; only the outcome tells a name that does not
        // resolve (NoDevice) from a refused or malformed connection.
        EXPECT_EQ(opened.outcome, c.outcome);
        EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
    }
}

TEST(RemotePort, ServerThatDoesNotAgreeIsRefused) {
    const struct {
        TelnetServer::Answer answer;
        const char *reason;
    } cases[] = {
        {TelnetServer::Answer::OtherSpeed,
         "the server did not agree to speed 19200: it answered 9600"},
        {TelnetServer::Answer::RefuseOption, "does not offer RFC 2217 port control"},
    };
    for (const auto &c : cases) {
        TelnetServer server(c.answer);
        // 19200 differs from the 9600 that the OtherSpeed server answers, so the speed check
        // fails; RefuseOption fails earlier, at the option.
        const PortOpened opened = openOn(server.url(), settings(19200, 7, 2, 3));
        EXPECT_EQ(opened.result, InitResult::OpenFailed);
        EXPECT_EQ(opened.port, nullptr);
        EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
    }
}

TEST(RemotePort, IgnSetControlNotesWhatTheServerDidNotAgreeTo) {
    const struct {
        TelnetServer::Answer answer;
        const char *note;
    } cases[] = {
        {TelnetServer::Answer::OtherSpeed,
         "the server did not agree to speed 19200: it answered 9600"},
        {TelnetServer::Answer::SilentOnSettings,
         "no reply from the server within 3 s while waiting for the server to set the speed"},
    };
    // With ign_set_control the same disagreements do not fail the open: it succeeds within 1.5 s,
    // the disagreements appear in detail as notes, and the logging option is noted as ignored.
    for (const auto &c : cases) {
        TelnetServer server(c.answer);
        const auto started = std::chrono::steady_clock::now();
        const PortOpened opened =
            openOn(server.url() + "?ign_set_control&logging=debug", settings(19200, 7, 2, 3));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
        EXPECT_NE(opened.detail.find(c.note), std::string::npos) << opened.detail;
        EXPECT_NE(opened.detail.find("option logging=debug ignored"), std::string::npos)
            << opened.detail;
    }
}

// A rogue server sends without end once the link is open: every read comes
// back by its deadline or its wake, a discard is bounded, and memory stays flat.
TEST(RemotePort, AFloodingServerHoldsNoReadPastItsDeadline) {
    // Raw 0xFF and an escaped IAC IAC are data, so a read returns Ok at once. NOPs and notices
    // carry no data, so under endless traffic the read must still end with Timeout at its own 300
    // ms deadline.
    const struct {
        const char *name;
        bool telnet;
        std::string pattern;
        IoStatus status; // of a read with a deadline 300 ms away
        bool paced = false;
    } cases[] = {
        {"raw 0xFF", false, std::string(64, '\xFF'), IoStatus::Ok},
        {"Telnet NOPs", true, bytes({IAC, 241}), IoStatus::Timeout},
        {"a Telnet NOP every 20 ms", true, bytes({IAC, 241}), IoStatus::Timeout, true},
        {"well-formed notices", true, bytes({IAC, SB, 44, 106, 0x60, IAC, SE}), IoStatus::Timeout},
        {"escaped data 0xFF", true, bytes({IAC, IAC}), IoStatus::Ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TelnetServer server(TelnetServer::Answer::Agree);
        PortOpened opened = openOn(c.telnet ? server.url() : server.rawUrl());
        ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
        Port &port = *opened.port;
        server.flood(c.pattern, c.paced);
        std::uint8_t buffer[4096];
        [[maybe_unused]] const std::size_t before = residentBytes();
        const auto started = std::chrono::steady_clock::now();
        // Twenty rounds of discard then read, for the data-carrying floods, where each read
        // returns quickly.
        for (int i = 0; i < 20; ++i) {
            const auto discardStarted = std::chrono::steady_clock::now();
            // The flood never stops, so a discard that waited for silence would never end; it must
            // return within 200 ms.
            port.discardInput();
            EXPECT_LT(std::chrono::steady_clock::now() - discardStarted, 200ms);
            const auto readStarted = std::chrono::steady_clock::now();
            const IoResult r =
                port.read(buffer, sizeof buffer,
                          c.status == IoStatus::Ok ? readStarted + 1s : readStarted + 300ms);
            EXPECT_EQ(r.status, c.status);
            // Even an Ok read with a 1 s deadline must come back within 600 ms.
            EXPECT_LT(std::chrono::steady_clock::now() - readStarted, 600ms);
            if (c.status == IoStatus::Timeout)
                break; // once is enough: each such read takes its whole deadline
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
#if !defined(__SANITIZE_ADDRESS__)
        // (AddressSanitizer keeps freed memory in its quarantine: no bound there.)
        EXPECT_LT(residentBytes(), before + 4 * 1024 * 1024);
#endif

        // A wake ends a read without a deadline at once, flood or not.
        std::thread waker([&port] {
            std::this_thread::sleep_for(100ms);
            port.wake();
        });
        const auto woken = std::chrono::steady_clock::now();
        IoResult r{};
        // The flood keeps reads returning Ok, so the loop repeats until one reports anything else;
        // with TimePoint::max as the deadline, only the wake can end it.
        do
            r = port.read(buffer, sizeof buffer, TimePoint::max());
        while (r.status == IoStatus::Ok);
        waker.join();
        EXPECT_EQ(r.status, IoStatus::Woken);
        EXPECT_LT(std::chrono::steady_clock::now() - woken, 600ms);
    }
}

TEST(RemotePort, ASubnegotiationWithoutEndIsALineLostWithTheReason) {
    // At the opening: refused within the negotiation's bound.
    {
        // The DO arrives together with a subnegotiation that never ends, so the negotiation itself
        // must give up, within its 3.5 s bound.
        TelnetServer server(TelnetServer::Answer::EndlessSubnegotiation);
        const auto started = std::chrono::steady_clock::now();
        const PortOpened opened = openOn(server.url());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
        EXPECT_EQ(opened.result, InitResult::OpenFailed);
        EXPECT_NE(opened.error.find("the server broke the Telnet protocol (a subnegotiation "
                                    "longer than 256 bytes)"),
                  std::string::npos)
            << opened.error;
    }
    // Once open: the read fails, and the port is lost with the reason.
    TelnetServer server(TelnetServer::Answer::Agree);
    PortOpened opened = openOn(server.url());
    ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
    auto &port = static_cast<LinePort &>(*opened.port);
    // IAC SB 44 followed by 4096 bytes and no IAC SE: past 256 bytes the read gives Error and the
    // port is marked lost with that reason, within 1 s of a 2 s deadline.
    server.flood(bytes({IAC, SB, 44, 106}) + std::string(4096, 'x'));
    std::uint8_t buffer[64];
    const auto started = std::chrono::steady_clock::now();
    const IoResult r = port.read(buffer, sizeof buffer, started + 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(r.status, IoStatus::Error);
    EXPECT_TRUE(port.lost());
    EXPECT_NE(port.lastError().find("longer than 256 bytes"), std::string::npos)
        << port.lastError();
}

TEST(RemotePort, TelnetDoublesTheByte0xFFBothWaysAndDeclinesOtherOptions) {
    TelnetServer server(TelnetServer::Answer::Agree);
    PortOpened opened = openOn(server.url());
    ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
    // Each 0xFF sent is doubled on the wire; the other bytes pass through unchanged.
    writeTo(*opened.port, bytes({0x02, 0xFF, 0x41, 0x03, 0xFF}));
    EXPECT_TRUE(server.received(bytes({0x02, 0xFF, 0xFF, 0x41, 0x03, 0xFF, 0xFF})));
    // Data with an escaped 0xFF, a NOP, a request for ECHO and a notice.
    server.send(bytes(
        {0x05, IAC, IAC, IAC, 241, IAC, DO, 1, 0x06, IAC, SB, 44, 106, 0x60, IAC, SE, IAC, IAC}));
    // Of the server's bytes, only 0x05, the first IAC IAC as 0xFF, 0x06 and the last IAC IAC as
    // 0xFF are data; the NOP, the DO and the notice are consumed.
    EXPECT_EQ(readFrom(*opened.port, 4), bytes({0x05, 0xFF, 0x06, 0xFF}));
    // The client declines the request for option 1 with WONT.
    EXPECT_TRUE(server.received(bytes({IAC, WONT, 1})));
}

// The real server, in front of a pseudo-terminal that the test drives.
class ThroughSer2net : public ::testing::TestWithParam<Ser2netProcess::Mode> {};

// Names each instance by mode, so test names end in raw or rfc2217.
INSTANTIATE_TEST_SUITE_P(Modes, ThroughSer2net,
                         ::testing::Values(Ser2netProcess::Mode::RawTcp,
                                           Ser2netProcess::Mode::Rfc2217),
                         [](const auto &test) {
                             return test.param == Ser2netProcess::Mode::RawTcp ? "raw" : "rfc2217";
                         });

TEST_P(ThroughSer2net, BytesBothWaysAndTheLineSettings) {
    vantelo::testing::Pty line(kCom);
    Ser2netProcess server(line.path(), GetParam());
    PortOpened opened = openOn(server.url(), settings(19200, 7, 2, 3));
    ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
    EXPECT_NE(opened.detail.find("connected to 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos)
        << opened.detail;
    // 0xFF must be doubled on the wire in RFC 2217 mode, and 0x00, 0x7F, 0x80 and 0xFE must pass
    // unchanged in both modes.
    const std::string all = bytes({0x02, 0x41, 0x03, 0xFF, 0x00, 0x7F, 0x80, 0xFE});
    writeTo(*opened.port, all);
    EXPECT_EQ(line.receive(all.size(), 2s), all);
    line.send(all);
    EXPECT_EQ(readFrom(*opened.port, all.size()), all);

    // Only in RFC 2217 mode does the server apply line settings; the device is reopened with
    // O_NOCTTY, so it does not become a controlling terminal, and O_NONBLOCK, so the open cannot
    // wait.
    if (GetParam() == Ser2netProcess::Mode::Rfc2217) {
        // What the server has set the device to, read back on the device.
        const int fd = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        EXPECT_EQ(cfgetospeed(&t), B19200);
        // A pseudo-terminal keeps CS8 and clears PARENB whatever it is
        // given; the odd parity and the stop bits show.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(PARODD));
        EXPECT_TRUE(t.c_cflag & CSTOPB);
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    }
}

TEST_P(ThroughSer2net, ServerGoneIsALineLostThenTheSameServerAgain) {
    vantelo::testing::Pty line(kCom);
    Ser2netProcess server(line.path(), GetParam());
    // Kept for the whole test, not just the open, so the variable still names the server when
    // reopenIfLost runs.
    ScopedEnv com("VANTELO_COM" + std::to_string(kCom), server.url());
    PortOpened opened = LinePort::open(settings());
    ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
    auto &port = static_cast<LinePort &>(*opened.port);

    // With the server gone, the next read must fail at once and mark the port lost.
    server.kill();
    std::uint8_t byte = 0;
    const IoResult r = port.read(&byte, 1, std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(r.status, IoStatus::Error);
    EXPECT_TRUE(port.lost());
    EXPECT_FALSE(port.lastError().empty());
    // reopenIfLost gives a value while the server is down, holding the open error; after the
    // restart it gives none and the port is no longer lost.
    const auto notBack = port.reopenIfLost();
    ASSERT_TRUE(notBack);
    EXPECT_NE(notBack->error.find("connection refused: 127.0.0.1:"), std::string::npos)
        << notBack->error;

    server.start();
    EXPECT_FALSE(port.reopenIfLost());
    EXPECT_FALSE(port.lost());
    writeTo(port, "\x05");
    EXPECT_EQ(line.receive(1, 2s), "\x05");
}

TEST_P(ThroughSer2net, SecondClientIsRefusedAndTheFirstGoesOn) {
    vantelo::testing::Pty line(kCom);
    Ser2netProcess server(line.path(), GetParam());
    PortOpened first = openOn(server.url());
    ASSERT_EQ(first.result, InitResult::Ok) << first.error;
    // ser2net takes one client per port; the second is refused and the first keeps working in both
    // directions.
    const PortOpened second = openOn(server.url());
    EXPECT_EQ(second.result, InitResult::OpenFailed);
    // ser2net's reason, quoted the same over both kinds of connection.
    EXPECT_NE(second.error.find("the server closed the connection: \"Port already in use\""),
              std::string::npos)
        << second.error;
    writeTo(*first.port, "\x05");
    EXPECT_EQ(line.receive(1, 2s), "\x05");
    line.send("\x06");
    EXPECT_EQ(readFrom(*first.port, 1), "\x06");
}
