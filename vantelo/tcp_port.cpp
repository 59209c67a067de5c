// The remote back end of the port: a terminal behind a serial device server.
// socket:// is a TCP connection that carries the line's bytes as they are;
// rfc2217:// is a Telnet connection whose Com Port Control option sets the
// server's line (speed, data bits, parity, stop bits, no flow control) and
// where the byte 0xFF goes doubled both ways (the Telnet codec of
// telnet_codec.h; this file sends and receives). A read waits on the socket
// and on the wake handle together, as the serial port does.
#if defined(_WIN32)
// First: <winsock2.h> must come before anything that includes <windows.h>.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#endif

#include "port.h"

#include "port_clock.h"
#include "port_url.h"
#include "remote_reasons.h"
#include "serial_port.h"
#include "win32_error.h"
#include "telnet_codec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <mstcpip.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vantelo {

namespace {

using namespace std::chrono_literals;

// When the next address of a name is tried while the last has not answered
// (RFC 8305's connection attempt delay).
constexpr Duration kNextAddressDelay = 250ms;
// Keepalive and the user timeout find a dead path within this time.
constexpr Duration kDeadPathTime = 10s;
// A server that closes a new connection at once (another client holds it)
// does so within this time: socket:// has no other way to tell.
constexpr Duration kEarlyCloseWait = 100ms;
// With ign_set_control, how long the replies to the settings are waited for.
constexpr Duration kIgnoredReplyWait = 500ms;
// The bytes a read takes without any data for the line before it looks at
// its deadline and its wake again.
constexpr std::size_t kReadBudget = 16 * 1024;
// The most a discard drops in one go: a socket's receive buffer, about.
constexpr std::size_t kDiscardLimit = 256 * 1024;
// The server's words kept for its reason.
constexpr std::size_t kWordsKept = 80;

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;

int socketError() {
    return WSAGetLastError();
}
bool wouldBlock(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}
bool interrupted(int) {
    return false;
}
void closeSocket(Socket s) {
    closesocket(s);
}
std::string errorText(int error) {
    return win32ErrorText(static_cast<DWORD>(error));
}
bool startSockets() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;

int socketError() {
    return errno;
}
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}
bool interrupted(int error) {
    return error == EINTR;
}
void closeSocket(Socket s) {
    ::close(s);
}
std::string errorText(int error) {
    return std::strerror(error);
}
bool startSockets() {
    return true;
}
#endif

enum class Wait { Ready, Timeout, Woken, Failed };

bool setNonBlocking(Socket s) {
#if defined(_WIN32)
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
#else
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// Waits until the socket can be written.
Wait waitWritable(Socket s, TimePoint deadline) {
    for (;;) {
#if defined(_WIN32)
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const DWORD ms = millisecondsUntil(deadline);
        timeval timeout{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
        const int r = select(0, nullptr, &writable, &failed, ms == INFINITE ? nullptr : &timeout);
#else
        pollfd p{s, POLLOUT, 0};
        const int r = ::poll(&p, 1, millisecondsUntil(deadline));
#endif
        if (r < 0 && interrupted(socketError()))
            continue;
        if (r < 0)
            return Wait::Failed;
        if (r > 0)
            return Wait::Ready;
        if (millisecondsUntil(deadline) == 0)
            return Wait::Timeout;
    }
}

#if !defined(_WIN32)
// An eventfd above standard error: a process whose standard output is closed
// must not find one of ours there.
int eventDescriptor() {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0 || fd > 2)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3); // O_NONBLOCK is the file's: kept
    ::close(fd);
    return high;
}
#endif

// The stop of a connection under way: set from any thread, or from a signal
// handler (an atomic and a write), seen at once by the waits of the opening.
struct ConnectStop {
    std::atomic<bool> requested{false};
#if defined(_WIN32)
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
    // Made by the first opening (made(), never from a signal handler).
    std::atomic<int> fd{-1};
    std::once_flag once;
    void made() {
        std::call_once(once, [this] { fd = eventDescriptor(); });
    }
#endif
};
ConnectStop connectStop;

std::string text(RemoteReason reason) {
    return std::string(remoteReasonText(reason));
}

// A name look-up cannot be cancelled: it runs on a thread of its own, which
// the opening does not wait for once stopped or out of time; the last of the
// two to let go of the look-up frees it.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo *addresses = nullptr;
    int status = 0;
    int systemError = 0;
    std::atomic<bool> done{false};
#if defined(_WIN32)
    HANDLE doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
    int doneFd = eventDescriptor();
#endif
    Lookup() = default;
    Lookup(const Lookup &) = delete;
    Lookup &operator=(const Lookup &) = delete;
    ~Lookup() {
        if (addresses)
            freeaddrinfo(addresses);
#if defined(_WIN32)
        if (doneEvent)
            CloseHandle(doneEvent);
#else
        if (doneFd >= 0)
            ::close(doneFd);
#endif
    }
};

enum class Waited { Done, Stopped, Timeout };

// Waits for the look-up's end, the connection stop or the deadline.
Waited waitForLookup(const Lookup &lookup, TimePoint deadline) {
    for (;;) {
        if (connectStop.requested.load())
            return Waited::Stopped;
        if (lookup.done.load())
            return Waited::Done;
#if defined(_WIN32)
        const HANDLE events[] = {connectStop.event, lookup.doneEvent};
        const DWORD r = WaitForMultipleObjects(2, events, FALSE, millisecondsUntil(deadline));
        if (r == WAIT_FAILED)
            return Waited::Timeout;
#else
        pollfd p[2] = {{connectStop.fd.load(), POLLIN, 0}, {lookup.doneFd, POLLIN, 0}};
        const int r = ::poll(p, 2, millisecondsUntil(deadline));
        if (r < 0 && errno != EINTR)
            return Waited::Timeout;
#endif
        if (!lookup.done.load() && !connectStop.requested.load() &&
            millisecondsUntil(deadline) == 0)
            return Waited::Timeout;
    }
}

struct Connected {
    Socket socket = kNoSocket;
    std::string address; // the address reached, for the trace
    std::string error;
    OutcomeCode outcome = OutcomeCode::OpenFailed;
};

std::string addressText(const sockaddr *address, socklen_t size) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(address, size, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return (address->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host)) +
           ":" + service;
}

// The addresses of the name, in the resolver's order, looked up within the
// deadline; a stop ends the wait at once. Null with the reason in c otherwise.
std::shared_ptr<Lookup> lookUp(const PortUrl &url, TimePoint deadline, Connected &c) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = url.host;
    lookup->service = std::to_string(url.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address needs no name server: looked up here, at once.
    hints.ai_flags = AI_NUMERICHOST;
    lookup->status =
        getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &lookup->addresses);
    if (lookup->status != 0) {
        if (lookup->addresses)
            freeaddrinfo(lookup->addresses);
        lookup->addresses = nullptr;
        hints.ai_flags = 0;
        try {
            std::thread([lookup, hints] {
                lookup->status = getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints,
                                             &lookup->addresses);
                lookup->systemError = errno;
                lookup->done.store(true);
#if defined(_WIN32)
                SetEvent(lookup->doneEvent);
#else
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(lookup->doneFd, &one, sizeof one);
#endif
            }).detach();
        } catch (...) {
            c.error =
                text(RemoteReason::NameNotFound) + ": " + url.host + " (no thread to look it up)";
            return nullptr;
        }
        switch (waitForLookup(*lookup, deadline)) {
        case Waited::Stopped:
            c.outcome = OutcomeCode::Stopped;
            c.error = text(RemoteReason::StoppedConnecting) + ": " + url.host;
            return nullptr;
        case Waited::Timeout:
            c.error = text(RemoteReason::NameServerSilent) + ": " + url.host;
            return nullptr;
        case Waited::Done:
            break;
        }
    }
    if (const int r = lookup->status; r != 0) {
        c.outcome = OutcomeCode::NoDevice;
#if defined(_WIN32)
        c.error = text(RemoteReason::NameNotFound) + ": " + url.host + " (" + errorText(r) + ")";
#else
        c.error =
            text(RemoteReason::NameNotFound) + ": " + url.host + " (" +
            (r == EAI_SYSTEM ? errorText(lookup->systemError) : std::string(gai_strerror(r))) + ")";
#endif
        return nullptr;
    }
    return lookup;
}

// TCP keepalive and a user timeout: a dead path (a network outage, a server
// switched off) is found within kDeadPathTime, without a request.
void setDeadPathTimeout(Socket s) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    const auto idle = kDeadPathTime / 2;
    const auto interval = 1s;
#if defined(_WIN32)
    tcp_keepalive values{1, static_cast<ULONG>(duration_cast<milliseconds>(idle).count()),
                         static_cast<ULONG>(duration_cast<milliseconds>(interval).count())};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
#else
    const int idleSeconds = static_cast<int>(duration_cast<seconds>(idle).count());
    const int intervalSeconds = static_cast<int>(duration_cast<seconds>(interval).count());
    const int probes = static_cast<int>((kDeadPathTime - idle) / interval);
    const unsigned userTimeout =
        static_cast<unsigned>(duration_cast<milliseconds>(kDeadPathTime).count());
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#endif
}

struct Attempt {
    Socket socket;
    std::string address;
};

// Waits until one of the attempts has ended (connected or failed), the
// deadline has passed or the connection stop came; the attempt's index.
std::optional<std::size_t> waitForAttempt(const std::vector<Attempt> &attempts,
                                          TimePoint deadline) {
    for (;;) {
        if (connectStop.requested.load())
            return std::nullopt;
#if defined(_WIN32)
        // select cannot wait for the stop's event: short slices.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (const Attempt &a : attempts) {
            FD_SET(a.socket, &writable);
            FD_SET(a.socket, &failed);
        }
        const DWORD ms = std::min<DWORD>(millisecondsUntil(deadline), 20);
        timeval timeout{0, static_cast<long>(ms) * 1000};
        const int r = select(0, nullptr, &writable, &failed, &timeout);
        if (r > 0)
            for (std::size_t i = 0; i < attempts.size(); ++i)
                if (FD_ISSET(attempts[i].socket, &writable) ||
                    FD_ISSET(attempts[i].socket, &failed))
                    return i;
#else
        std::vector<pollfd> p;
        p.push_back({connectStop.fd.load(), POLLIN, 0});
        for (const Attempt &a : attempts)
            p.push_back({a.socket, POLLOUT, 0});
        const int r = ::poll(p.data(), p.size(), millisecondsUntil(deadline));
        if (r > 0)
            for (std::size_t i = 1; i < p.size(); ++i)
                if (p[i].revents)
                    return i - 1;
#endif
        if (millisecondsUntil(deadline) == 0)
            return std::nullopt;
    }
}

// The system's reason for a failed attempt, with its address.
std::string attemptFailure(int error, const std::string &address) {
#if defined(_WIN32)
    const bool refused = error == WSAECONNREFUSED;
#else
    const bool refused = error == ECONNREFUSED;
#endif
    if (refused)
        return text(RemoteReason::Refused) + ": " + address;
    return text(RemoteReason::Unreachable) + ": " + address + " (" + errorText(error) + ")";
}

// Tries each address of the name, in the resolver's order: the next is
// started when the last has not answered within kNextAddressDelay, or at once
// when it failed; the first to connect wins and the others are closed. The
// look-up and all the attempts together within kConnectBound; a stop ends it
// at once.
Connected connectTo(const PortUrl &url) {
    Connected c;
    if (!startSockets()) {
        c.error = "the system's sockets cannot be used";
        return c;
    }
    const TimePoint deadline = std::chrono::steady_clock::now() + kConnectBound;
    const std::shared_ptr<Lookup> lookup = lookUp(url, deadline, c);
    if (!lookup)
        return c;
    std::vector<const addrinfo *> addresses;
    for (const addrinfo *a = lookup->addresses; a; a = a->ai_next)
        addresses.push_back(a);
    std::vector<Attempt> attempts;
    std::vector<std::string> failures;
    std::string tried;
    std::size_t next = 0;
    TimePoint nextStart = std::chrono::steady_clock::now();
    const auto closeAll = [&attempts] {
        for (const Attempt &a : attempts)
            closeSocket(a.socket);
        attempts.clear();
    };
    for (;;) {
        if (connectStop.requested.load()) {
            closeAll();
            c.outcome = OutcomeCode::Stopped;
            c.error = text(RemoteReason::StoppedConnecting) + ": " + url.host;
            return c;
        }
        const TimePoint now = std::chrono::steady_clock::now();
        if (next < addresses.size() && (attempts.empty() || now >= nextStart) && now < deadline) {
            const addrinfo *a = addresses[next++];
            const std::string address =
                addressText(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
            tried += (tried.empty() ? "" : ", ") + address;
#if defined(_WIN32)
            Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#else
            Socket s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
#endif
            int error = 0;
            if (s == kNoSocket)
                error = socketError();
            else if (!setNonBlocking(s))
                error = socketError();
            else if (::connect(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0 &&
                     !wouldBlock(error = socketError())) {
                // failed at once
            } else {
                attempts.push_back({s, address});
                nextStart = now + kNextAddressDelay;
                continue;
            }
            if (s != kNoSocket)
                closeSocket(s);
            failures.push_back(attemptFailure(error, address));
            nextStart = now;
            continue;
        }
        if (attempts.empty()) {
            // Every address failed at once, or the time is out.
            c.error.clear();
            if (failures.empty())
                c.error = text(RemoteReason::NoConnection) + ": " + tried;
            for (const std::string &f : failures)
                c.error += (c.error.empty() ? "" : "; ") + f;
            return c;
        }
        if (now >= deadline) {
            closeAll();
            c.error = text(RemoteReason::NoConnection) + ": " + tried;
            for (const std::string &f : failures)
                c.error += "; " + f;
            return c;
        }
        const TimePoint until = next < addresses.size() ? std::min(deadline, nextStart) : deadline;
        const std::optional<std::size_t> ended = waitForAttempt(attempts, until);
        if (!ended)
            continue;
        const Attempt done = attempts[*ended];
        attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(*ended));
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(done.socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                       &size) != 0)
            error = socketError();
        if (error != 0) {
            closeSocket(done.socket);
            failures.push_back(attemptFailure(error, done.address));
            nextStart = std::chrono::steady_clock::now(); // the next one now
            continue;
        }
        closeAll();
        // The frames are small and each waits for its reply: no Nagle delay.
        const int on = 1;
        setsockopt(done.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                   sizeof on);
        setDeadPathTimeout(done.socket);
        c.socket = done.socket;
        c.address = done.address;
        c.outcome = OutcomeCode::Ok;
        return c;
    }
}

class TcpPort final : public Port {
public:
    TcpPort(Socket socket, bool telnet, bool ignoreSetControl, std::string path,
            const LineSettings &settings)
        : socket_(socket), telnet_(telnet), ignoreSetControl_(ignoreSetControl),
          path_(std::move(path)), settings_(settings) {}
    ~TcpPort() override {
        if (socket_ == kNoSocket)
            return; // abandoned in a child process
        closeSocket(socket_);
#if defined(_WIN32)
        if (socketEvent_)
            WSACloseEvent(socketEvent_);
        if (wakeEvent_)
            CloseHandle(wakeEvent_);
#else
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
#endif
    }

    // The wake handle and, on Windows, the socket's event; false with the reason.
    bool prepare(std::string &error) {
#if defined(_WIN32)
        socketEvent_ = WSACreateEvent();
        wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (socketEvent_ == WSA_INVALID_EVENT || !wakeEvent_ ||
            WSAEventSelect(socket_, socketEvent_, FD_READ | FD_CLOSE) != 0) {
            if (socketEvent_ == WSA_INVALID_EVENT)
                socketEvent_ = nullptr;
            error = errorText(socketError());
            return false;
        }
#else
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            error = errorText(errno);
            return false;
        }
#endif
        return true;
    }

    // Offers the options and sets the server's line; an empty result when the
    // server agreed to everything, the reason otherwise. With ign_set_control
    // a missing or different reply to a setting is put in *notes instead.
    std::string negotiate(std::string *notes) {
        const TimePoint deadline = std::chrono::steady_clock::now() + kNegotiationBound;
        if (!sendAll(telnet::kClientOffer.data(), telnet::kClientOffer.size()))
            return closedWithWords();
        while (!comPortAgreed_) {
            if (comPortRefused_)
                return text(RemoteReason::NoPortControl);
            if (std::string why = take(deadline); !why.empty())
                return why + std::string(kWhileWaitingForPortControl);
        }
        const std::vector<telnet::Setting> settings = telnet::lineSettings(
            static_cast<std::uint32_t>(settings_.speed), settings_.dataBits, settings_.parity,
            settings_.stopBits);
        std::vector<std::uint8_t> out;
        for (const telnet::Setting &setting : settings)
            telnet::appendSetting(setting, out);
        if (!sendAll(out.data(), out.size()))
            return closedWithWords();
        // Ignored replies are waited for a short time only: such a server may send none.
        const TimePoint replyDeadline =
            ignoreSetControl_
                ? std::min(deadline, std::chrono::steady_clock::now() + kIgnoredReplyWait)
                : deadline;
        for (const auto &[command, value] : settings) {
            const std::uint8_t reply = static_cast<std::uint8_t>(command + telnet::kServerReply);
            std::string why;
            while (!replies_[reply] && why.empty())
                why = take(replyDeadline);
            std::string fault;
            if (!why.empty())
                fault = why + " while waiting for the server to set the " +
                        telnet::settingName(command);
            else if (*replies_[reply] != value)
                fault = text(RemoteReason::NotAgreed) + " " + telnet::settingName(command) + " " +
                        telnet::valueText(command, value) + ": it answered " +
                        telnet::valueText(command, *replies_[reply]);
            if (fault.empty())
                continue;
            // A connection gone is never ignored.
            if (!ignoreSetControl_ || closed_)
                return fault;
            if (notes)
                *notes += (notes->empty() ? "" : "; ") + fault + " (ign_set_control: not refused)";
        }
        return {};
    }

    // Whatever the server sends at once after the connection: a busy server
    // writes its reason and closes. The reason when it closed, else empty.
    std::string earlyClose() {
        const TimePoint deadline = std::chrono::steady_clock::now() + kEarlyCloseWait;
        std::string said;
        for (;;) {
            std::uint8_t raw[256];
            const Received r = receive(raw, sizeof raw);
            if (r.count > 0) {
                addWords(said, raw, r.count);
                // A server that sends without end is not closing: the open goes on.
                if (std::chrono::steady_clock::now() >= deadline)
                    return {};
                continue;
            }
            if (r.closed || r.failed)
                return closedText(
                    said.empty() ? std::string("another client holds it?") : std::string(), said);
            const Wait w = waitReadable(deadline, WakeBy::ConnectStop);
            if (w == Wait::Timeout)
                return {};
            if (w == Wait::Woken)
                return text(RemoteReason::StoppedConnecting);
            if (w == Wait::Failed)
                return closedText(errorText(socketError()));
        }
    }

    IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) override {
        // Telnet commands count as input though no data comes out of them:
        // the deadline is looked at after each read of them, a wake after
        // kReadBudget bytes.
        std::size_t taken = 0;
        for (;;) {
            if (!data_.empty()) {
                // A server that never stops sending data: a wake is looked
                // at after each kReadBudget bytes handed out, so that the stop
                // or a request reaches a reader that never runs dry.
                if (handedOut_ >= kReadBudget) {
                    handedOut_ = 0;
                    if (wokenNow())
                        return {IoStatus::Woken, 0};
                }
                const std::size_t n = std::min(size, data_.size());
                handedOut_ += n;
                std::copy_n(data_.begin(), n, buffer);
                data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
                return {IoStatus::Ok, n};
            }
            if (!fault_.empty()) {
                lastError_ = fault_;
                return {IoStatus::Error, 0};
            }
            // Input came, but no data out of it: the deadline holds, however
            // slowly or fast the commands come.
            if (taken > 0 && std::chrono::steady_clock::now() >= deadline)
                return {IoStatus::Timeout, 0};
            if (taken >= kReadBudget) {
                taken = 0;
                if (wokenNow())
                    return {IoStatus::Woken, 0};
            }
            std::uint8_t raw[4096];
            const Received r = receive(raw, sizeof raw);
            if (r.count > 0) {
                taken += r.count;
                decode(raw, r.count);
                continue;
            }
            if (r.closed) {
                lastError_ = closedText({});
                return {IoStatus::Error, 0};
            }
            if (r.failed)
                return {IoStatus::Error, 0};
            switch (waitReadable(deadline, WakeBy::Port)) {
            case Wait::Ready:
                continue;
            case Wait::Timeout:
                return {IoStatus::Timeout, 0};
            case Wait::Woken:
                return {IoStatus::Woken, 0};
            case Wait::Failed:
                lastError_ = errorText(socketError());
                return {IoStatus::Error, 0};
            }
        }
    }

    IoResult write(const std::uint8_t *bytes, std::size_t size) override {
        if (!telnet_)
            return sendAll(bytes, size) ? IoResult{IoStatus::Ok, size}
                                        : IoResult{IoStatus::Error, 0};
        std::vector<std::uint8_t> out;
        telnet::escapeData(bytes, size, out);
        return sendAll(out.data(), out.size()) ? IoResult{IoStatus::Ok, size}
                                               : IoResult{IoStatus::Error, 0};
    }

    void discardInput() override {
        // What has arrived goes through the decoder, so that a Telnet command
        // split across the discard stays whole; the data is dropped as it
        // comes, never kept. A server that sends without end is cut off after
        // kDiscardLimit bytes, as a device's buffer holds only so much: the
        // request's own steps then judge what follows against their deadlines.
        std::size_t taken = 0;
        while (taken < kDiscardLimit) {
            std::uint8_t raw[4096];
            const Received r = receive(raw, sizeof raw);
            if (r.count == 0)
                break;
            taken += r.count;
            decode(raw, r.count);
            data_.clear();
        }
        data_.clear();
    }

    Duration lineTime(std::size_t size) const override {
        return vantelo::lineTime(settings_, size);
    }

    void wake() override {
#if defined(_WIN32)
        SetEvent(wakeEvent_);
#else
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
#endif
    }

    void clearWake() override {
#if defined(_WIN32)
        ResetEvent(wakeEvent_);
#else
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
#endif
    }

    const std::string &path() const override {
        return path_;
    }
    const std::string &lastError() const override {
        return lastError_;
    }

#if !defined(_WIN32)
    // The parent keeps the connection: closing the child's copies sends
    // nothing to the server.
    void abandonInChild() override {
        closeSocket(socket_);
        ::close(wakeFd_);
        socket_ = kNoSocket;
        wakeFd_ = -1;
    }
#endif

private:
    struct Received {
        std::size_t count = 0;
        bool closed = false; // the server closed the connection
        bool failed = false; // reset or another error: in lastError_
    };

    // Takes what the socket holds, without waiting.
    Received receive(std::uint8_t *raw, std::size_t size) {
        for (;;) {
#if defined(_WIN32)
            const int n = ::recv(socket_, reinterpret_cast<char *>(raw), static_cast<int>(size), 0);
#else
            const ssize_t n = ::recv(socket_, raw, size, MSG_DONTWAIT);
#endif
            if (n > 0)
                return {static_cast<std::size_t>(n), false, false};
            if (n == 0)
                return {0, true, false};
            const int error = socketError();
            if (interrupted(error))
                continue;
            if (wouldBlock(error))
                return {};
            lastError_ = errorText(error);
            return {0, false, true};
        }
    }

    // True, the wake forgotten, when wake() has been called: without waiting.
    bool wokenNow() {
#if defined(_WIN32)
        return WaitForSingleObject(wakeEvent_, 0) == WAIT_OBJECT_0; // an auto-reset event
#else
        std::uint64_t count = 0;
        return ::read(wakeFd_, &count, sizeof count) == sizeof count;
#endif
    }

    // Who may end a wait early: the port's wake() once the port is open, the
    // connection stop while it opens.
    enum class WakeBy { Port, ConnectStop };

    // Waits until the socket is readable, the deadline has passed or the wake
    // has come.
    Wait waitReadable(TimePoint deadline, WakeBy wakeBy) {
        for (;;) {
#if defined(_WIN32)
            const HANDLE events[] = {socketEvent_,
                                     wakeBy == WakeBy::Port ? wakeEvent_ : connectStop.event};
            const DWORD woke =
                WaitForMultipleObjects(2, events, FALSE, millisecondsUntil(deadline));
            if (woke == WAIT_OBJECT_0) {
                WSANETWORKEVENTS happened{};
                WSAEnumNetworkEvents(socket_, socketEvent_, &happened);
                return Wait::Ready;
            }
            if (woke == WAIT_OBJECT_0 + 1) {
                if (wakeBy == WakeBy::ConnectStop && !connectStop.requested.load())
                    continue;
                return Wait::Woken;
            }
            if (woke != WAIT_TIMEOUT)
                return Wait::Failed;
#else
            pollfd p[2] = {{socket_, POLLIN, 0},
                           {wakeBy == WakeBy::Port ? wakeFd_ : connectStop.fd.load(), POLLIN, 0}};
            const int r = ::poll(p, 2, millisecondsUntil(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return Wait::Failed;
            if (p[1].revents & POLLIN) {
                if (wakeBy == WakeBy::Port) {
                    clearWake();
                    return Wait::Woken;
                }
                if (connectStop.requested.load())
                    return Wait::Woken;
            }
            if (r > 0)
                return Wait::Ready; // data, or a close that recv reports
#endif
            if (millisecondsUntil(deadline) == 0)
                return Wait::Timeout;
        }
    }

    bool sendAll(const std::uint8_t *bytes, std::size_t size) {
        const TimePoint deadline =
            std::chrono::steady_clock::now() + vantelo::lineTime(settings_, size) + kWriteMargin;
        std::size_t done = 0;
        while (done < size) {
#if defined(_WIN32)
            const int n = ::send(socket_, reinterpret_cast<const char *>(bytes + done),
                                 static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)), 0);
#else
            const ssize_t n = ::send(socket_, bytes + done, size - done, MSG_NOSIGNAL);
#endif
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            const int error = socketError();
            if (interrupted(error))
                continue;
            if (!wouldBlock(error)) {
                lastError_ = errorText(error);
                return false;
            }
            const Wait w = waitWritable(socket_, deadline);
            if (w == Wait::Timeout) {
                lastError_ = "the server does not take the bytes";
                return false;
            }
            if (w == Wait::Failed) {
                lastError_ = errorText(socketError());
                return false;
            }
        }
        return true;
    }

    // Reads once more from the server for the negotiation; the reason when
    // nothing can come any more, else empty.
    std::string take(TimePoint deadline) {
        // Checked before each read: a server that sends without end cannot
        // hold the opening past its bound.
        if (connectStop.requested.load())
            return text(RemoteReason::StoppedConnecting);
        if (!fault_.empty())
            return fault_;
        if (std::chrono::steady_clock::now() >= deadline)
            return text(RemoteReason::NoReply);
        std::uint8_t raw[512];
        const Received r = receive(raw, sizeof raw);
        if (r.count > 0) {
            decode(raw, r.count);
            // What the server says before the settings are agreed is its own
            // words (ser2net's "Port already in use"), not the terminal's.
            addWords(said_, data_.data(), data_.size());
            data_.clear();
            return fault_;
        }
        // A busy server takes the connection, then closes or resets it, its
        // reason sent as text first.
        if (r.closed || r.failed) {
            closed_ = true;
            return closedText(said_.empty() ? (r.failed ? lastError_ : "another client holds it?")
                                            : std::string(),
                              said_);
        }
        const Wait w = waitReadable(deadline, WakeBy::ConnectStop);
        if (w == Wait::Woken)
            return text(RemoteReason::StoppedConnecting);
        if (w == Wait::Failed)
            return closedText(errorText(socketError()));
        return {};
    }

    // A write failed during the negotiation: the server closed, maybe after
    // its reason, which is read now.
    std::string closedWithWords() {
        closed_ = true;
        for (std::size_t taken = 0; taken < kDiscardLimit;) {
            std::uint8_t raw[512];
            const Received r = receive(raw, sizeof raw);
            if (r.count == 0)
                break;
            taken += r.count;
            decode(raw, r.count);
            addWords(said_, data_.data(), data_.size());
            data_.clear();
        }
        return closedText(lastError_, said_);
    }

    // The printable part of what the server sent, for its reason.
    static void addWords(std::string &said, const std::uint8_t *bytes, std::size_t size) {
        for (std::size_t i = 0; i < size && said.size() < kWordsKept; ++i) {
            if (bytes[i] >= 0x20 && bytes[i] < 0x7F)
                said += static_cast<char>(bytes[i]);
            else if (!said.empty() && said.back() != ' ')
                said += ' ';
        }
    }

    // "the server closed the connection", with its words quoted or the system's reason.
    static std::string closedText(const std::string &why, const std::string &said = {}) {
        std::string words = said;
        while (!words.empty() && words.back() == ' ')
            words.pop_back();
        std::string out = text(RemoteReason::Closed);
        if (!words.empty())
            out += ": \"" + words + "\"";
        else if (!why.empty())
            out += " (" + why + ")";
        return out;
    }

    // The line's bytes out of what the server sent: all of them for a raw
    // connection; for Telnet the codec takes the commands out, and its
    // replies go back to the server at once.
    void decode(const std::uint8_t *raw, std::size_t size) {
        if (!telnet_) {
            data_.insert(data_.end(), raw, raw + size);
            return;
        }
        decoded_.clear();
        decoder_.feed(raw, size, decoded_);
        data_.insert(data_.end(), decoded_.data.begin(), decoded_.data.end());
        // A reply that cannot be sent: the connection's fault shows at the next read.
        if (!decoded_.replies.empty())
            sendAll(decoded_.replies.data(), decoded_.replies.size());
        for (const telnet::Event &event : decoded_.events)
            note(event);
        if (decoder_.broken() && fault_.empty())
            fault_ = text(RemoteReason::ProtocolFault) + " (a subnegotiation longer than " +
                     std::to_string(telnet::kSubnegotiationCap) + " bytes)";
    }

    // The server's answer to our offer of Com Port Control, and its replies
    // to the settings; line and modem state notices say nothing the link needs.
    void note(const telnet::Event &event) {
        using telnet::Event;
        if (event.kind == Event::Kind::Option && event.option == telnet::kOptionComPort) {
            if (event.code == telnet::kDo)
                comPortAgreed_ = true;
            if (event.code == telnet::kDont)
                comPortRefused_ = true;
        }
        if (event.kind != Event::Kind::Subnegotiation || event.option != telnet::kOptionComPort ||
            event.body.empty())
            return;
        const std::uint8_t command = event.body[0];
        if (command > telnet::kServerReply && command <= telnet::kServerReply + telnet::kSetControl)
            replies_[command] = std::vector<std::uint8_t>(event.body.begin() + 1, event.body.end());
    }

    Socket socket_;
    bool telnet_;
    bool ignoreSetControl_;
    std::string path_;
    LineSettings settings_;
    std::string lastError_;
#if defined(_WIN32)
    WSAEVENT socketEvent_ = nullptr;
    HANDLE wakeEvent_ = nullptr;
#else
    int wakeFd_ = -1;
#endif
    std::vector<std::uint8_t> data_; // the line's bytes not read yet
    telnet::Decoder decoder_;
    telnet::Decoded decoded_;   // the last feed's output, its storage kept
    std::size_t handedOut_ = 0; // data bytes read out since the wake was last looked at
    std::string fault_;         // a protocol fault of the server: the connection is done
    std::string said_;          // the server's words during the negotiation
    bool closed_ = false;
    bool comPortAgreed_ = false;
    bool comPortRefused_ = false;
    std::array<std::optional<std::vector<std::uint8_t>>, 256> replies_{};
};

} // namespace

void stopConnecting() {
    connectStop.requested.store(true);
#if defined(_WIN32)
    SetEvent(connectStop.event);
#else
    const int fd = connectStop.fd.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
#endif
}

void clearConnectStop() {
    connectStop.requested.store(false);
#if defined(_WIN32)
    ResetEvent(connectStop.event);
#else
    connectStop.made();
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(connectStop.fd.load(), &count, sizeof count);
#endif
}

PortOpened openRemotePort(const std::string &url, const LineSettings &settings) {
#if !defined(_WIN32)
    connectStop.made();
#endif
    PortOpened opened;
    opened.path = url;
    std::string why;
    const auto parsed = parsePortUrl(url, &why);
    if (!parsed) {
        // A typing error in the name: no device is missing.
        opened.outcome = OutcomeCode::OpenFailed;
        opened.error = why;
        return opened;
    }
    Connected c = connectTo(*parsed);
    if (c.socket == kNoSocket) {
        opened.outcome = c.outcome;
        opened.error = c.error;
        return opened;
    }
    const bool telnet = parsed->kind == RemoteKind::Rfc2217;
    auto port =
        std::make_unique<TcpPort>(c.socket, telnet, parsed->ignoreSetControl, url, settings);
    if (!port->prepare(why)) {
        opened.error = why;
        return opened;
    }
    const auto started = std::chrono::steady_clock::now();
    std::string notes;
    why = telnet ? port->negotiate(&notes) : port->earlyClose();
    if (!why.empty()) {
        opened.outcome = why.starts_with(text(RemoteReason::StoppedConnecting))
                             ? OutcomeCode::Stopped
                             : OutcomeCode::OpenFailed;
        opened.error = why;
        return opened;
    }
    port->discardInput();
    opened.detail = "connected to " + c.address;
    for (const std::string &option : parsed->ignoredOptions)
        opened.detail += ", option " + option + " ignored";
    if (!notes.empty())
        opened.detail += ", " + notes;
    if (telnet) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        opened.detail += ", line settings agreed by RFC 2217 in " + std::to_string(us / 1000) +
                         "." + std::to_string(us / 100 % 10) + " ms";
    }
    opened.result = InitResult::Ok;
    opened.outcome = OutcomeCode::Ok;
    opened.port = std::move(port);
    return opened;
}

} // namespace vantelo
