// The remote back end of the port: a terminal behind a serial device server.
// socket:// is a TCP connection that carries the line's bytes as they are;
// rfc2217:// is a Telnet connection whose Com Port Control option sets the
// server's line (speed, data bits, parity, stop bits, no flow control) and
// where the byte 0xFF goes doubled both ways. A read waits on the socket and
// on the wake handle together, as the serial port does.
#if defined(_WIN32)
// First: <winsock2.h> must come before anything that includes <windows.h>.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#endif

#include "port.h"

#include "port_url.h"
#include "serial_port.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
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

// How long connecting may take, every address of the name together.
constexpr Duration kConnectBound = 3s;
// How long the server may take to agree to the line settings.
constexpr Duration kNegotiationBound = 3s;
// A server that closes a new connection at once (another client holds it)
// does so within this time: socket:// has no other way to tell.
constexpr Duration kEarlyCloseWait = 100ms;
// How long a write may take beyond its line time before the server counts as stuck.
constexpr Duration kWriteMargin = 1s;

// Telnet (RFC 854) and its Com Port Control option (RFC 2217).
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kOptionBinary = 0, kOptionSuppressGoAhead = 3, kOptionComPort = 44;
// Com Port Control commands, client to server; the server's reply is the command + 100.
constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                       kSetControl = 5;
constexpr std::uint8_t kServerReply = 100;
constexpr std::uint8_t kControlNoFlow = 1;

// The option's values, indexed by the library's code - 1 (parity: even, odd,
// none, mark, space; stop bits: one, one and a half, two).
constexpr std::uint8_t kTelnetParity[] = {3, 2, 1, 4, 5};
constexpr std::uint8_t kTelnetStopSize[] = {1, 3, 2};

// The name of an option's value, as the command lines spell it.
template <typename Code, std::size_t N>
std::string telnetValueName(const std::uint8_t (&values)[N], int value,
                            std::string_view (*name)(Code)) {
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == value)
            return std::string(name(static_cast<Code>(i + 1)));
    return "code " + std::to_string(value);
}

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
    char *text = nullptr;
    const DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = size && text ? std::string(text, size) : "error " + std::to_string(error);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}
bool startSockets() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
DWORD millisecondsUntil(TimePoint deadline) {
    if (deadline == TimePoint::max())
        return INFINITE; // no deadline: the wait ends for the socket or a wake
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero())
        return 0;
    return static_cast<DWORD>(
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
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
int millisecondsUntil(TimePoint deadline) {
    if (deadline == TimePoint::max())
        return -1; // no deadline: poll waits for the socket or a wake
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero())
        return 0;
    return static_cast<int>(
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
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

// Waits until the socket can be written (or a connection attempt has ended).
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

// Tries each address of the name in turn until one takes the connection,
// all of them within kConnectBound.
Connected connectTo(const PortUrl &url) {
    Connected c;
    if (!startSockets()) {
        c.error = "the system's sockets cannot be used";
        return c;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *addresses = nullptr;
    const std::string service = std::to_string(url.port);
    if (const int r = getaddrinfo(url.host.c_str(), service.c_str(), &hints, &addresses); r != 0) {
        c.outcome = OutcomeCode::NoDevice;
#if defined(_WIN32)
        c.error = "host " + url.host + " not found (" + errorText(r) + ")";
#else
        c.error = "host " + url.host + " not found (" +
                  (r == EAI_SYSTEM ? errorText(errno) : std::string(gai_strerror(r))) + ")";
#endif
        return c;
    }
    const TimePoint deadline = std::chrono::steady_clock::now() + kConnectBound;
    for (const addrinfo *a = addresses; a; a = a->ai_next) {
#if defined(_WIN32)
        Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#else
        Socket s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
#endif
        if (s == kNoSocket) {
            c.error = errorText(socketError());
            continue;
        }
        const std::string address = addressText(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
        int error = 0;
        if (!setNonBlocking(s)) {
            error = socketError();
        } else if (::connect(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0 &&
                   !wouldBlock(error = socketError())) {
            // refused at once
        } else {
            error = 0;
            const Wait w = waitWritable(s, deadline);
            if (w == Wait::Timeout) {
                closeSocket(s);
                c.error =
                    "no connection to " + address + " within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(kConnectBound).count()) +
                    " s";
                break;
            }
            socklen_t size = sizeof error;
            if (w == Wait::Failed)
                error = socketError();
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size) !=
                     0)
                error = socketError();
        }
        if (error != 0) {
            closeSocket(s);
            c.error = address + ": " + errorText(error);
            continue;
        }
        // The frames are small and each waits for its reply: no Nagle delay.
        const int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
        c.socket = s;
        c.address = address;
        c.outcome = OutcomeCode::Ok;
        c.error.clear();
        break;
    }
    freeaddrinfo(addresses);
    return c;
}

class TcpPort final : public Port {
public:
    TcpPort(Socket socket, bool telnet, std::string path, const LineSettings &settings)
        : socket_(socket), telnet_(telnet), path_(std::move(path)), settings_(settings) {}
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
    // server agreed to everything, the reason otherwise.
    std::string negotiate() {
        const TimePoint deadline = std::chrono::steady_clock::now() + kNegotiationBound;
        const std::uint8_t offer[] = {
            kIac, kWill, kOptionBinary,          kIac, kDo, kOptionBinary,
            kIac, kWill, kOptionSuppressGoAhead, kIac, kDo, kOptionSuppressGoAhead,
            kIac, kWill, kOptionComPort};
        if (!sendAll(offer, sizeof offer))
            return "the server closed the connection (" + lastError_ + ")";
        while (!comPortAgreed_) {
            if (comPortRefused_)
                return "the server does not offer RFC 2217 port control";
            if (std::string why = take(deadline); !why.empty())
                return why + " while waiting for RFC 2217 port control";
        }
        const auto speed = static_cast<std::uint32_t>(settings_.speed);
        const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> settings = {
            {kSetBaudRate,
             {static_cast<std::uint8_t>(speed >> 24), static_cast<std::uint8_t>(speed >> 16),
              static_cast<std::uint8_t>(speed >> 8), static_cast<std::uint8_t>(speed)}},
            {kSetDataSize, {static_cast<std::uint8_t>(settings_.dataBits)}},
            {kSetParity, {kTelnetParity[settings_.parity - 1]}},
            {kSetStopSize, {kTelnetStopSize[settings_.stopBits - 1]}},
            {kSetControl, {kControlNoFlow}},
        };
        std::vector<std::uint8_t> out;
        for (const auto &[command, value] : settings) {
            out.insert(out.end(), {kIac, kSb, kOptionComPort, command});
            for (const std::uint8_t b : value) {
                out.push_back(b);
                if (b == kIac)
                    out.push_back(kIac);
            }
            out.insert(out.end(), {kIac, kSe});
        }
        if (!sendAll(out.data(), out.size()))
            return "the server closed the connection (" + lastError_ + ")";
        for (const auto &[command, value] : settings) {
            const std::uint8_t reply = static_cast<std::uint8_t>(command + kServerReply);
            while (!replies_[reply]) {
                if (std::string why = take(deadline); !why.empty())
                    return why + " while waiting for the server to set the " + settingName(command);
            }
            if (*replies_[reply] != value)
                return "the server did not agree to " + settingName(command) + " " +
                       valueText(command, value) + ": it answered " +
                       valueText(command, *replies_[reply]);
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
                for (std::size_t i = 0; i < r.count && said.size() < 80; ++i)
                    if (raw[i] >= 0x20 && raw[i] < 0x7F)
                        said += static_cast<char>(raw[i]);
                continue;
            }
            if (r.closed || r.failed)
                return "the server closed the connection at once" +
                       (said.empty() ? std::string(" (another client holds it?)")
                                     : " (\"" + said + "\")");
            const Wait w = waitReadable(deadline, false);
            if (w == Wait::Timeout)
                return {};
            if (w == Wait::Failed)
                return "the server closed the connection at once";
        }
    }

    IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) override {
        for (;;) {
            if (!data_.empty()) {
                const std::size_t n = std::min(size, data_.size());
                std::copy_n(data_.begin(), n, buffer);
                data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
                return {IoStatus::Ok, n};
            }
            std::uint8_t raw[512];
            const Received r = receive(raw, sizeof raw);
            if (r.count > 0) {
                decode(raw, r.count);
                continue;
            }
            if (r.closed) {
                lastError_ = "connection closed by the server";
                return {IoStatus::Error, 0};
            }
            if (r.failed)
                return {IoStatus::Error, 0};
            switch (waitReadable(deadline, true)) {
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
        out.reserve(size + 8);
        for (std::size_t i = 0; i < size; ++i) {
            out.push_back(bytes[i]);
            if (bytes[i] == kIac)
                out.push_back(kIac);
        }
        return sendAll(out.data(), out.size()) ? IoResult{IoStatus::Ok, size}
                                               : IoResult{IoStatus::Error, 0};
    }

    void discardInput() override {
        // What has arrived goes through the decoder, so that a Telnet command
        // split across the discard stays whole; the data is dropped.
        for (;;) {
            std::uint8_t raw[512];
            const Received r = receive(raw, sizeof raw);
            if (r.count == 0)
                break;
            decode(raw, r.count);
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

    // Waits until the socket is readable, the deadline has passed or (when
    // wakeable) wake() has been called.
    Wait waitReadable(TimePoint deadline, bool wakeable) {
        for (;;) {
#if defined(_WIN32)
            const HANDLE events[] = {socketEvent_, wakeEvent_};
            const DWORD woke = WaitForMultipleObjects(wakeable ? 2 : 1, events, FALSE,
                                                      millisecondsUntil(deadline));
            if (woke == WAIT_OBJECT_0) {
                WSANETWORKEVENTS happened{};
                WSAEnumNetworkEvents(socket_, socketEvent_, &happened);
                return Wait::Ready;
            }
            if (woke == WAIT_OBJECT_0 + 1)
                return Wait::Woken;
            if (woke != WAIT_TIMEOUT)
                return Wait::Failed;
#else
            pollfd p[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            const int r = ::poll(p, wakeable ? 2 : 1, millisecondsUntil(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return Wait::Failed;
            if (wakeable && (p[1].revents & POLLIN)) {
                clearWake();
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
        std::uint8_t raw[512];
        const Received r = receive(raw, sizeof raw);
        if (r.count > 0) {
            decode(raw, r.count);
            return {};
        }
        // A busy server takes the connection, then closes or resets it.
        if (r.closed || r.failed)
            return "the server closed the connection (" +
                   (r.failed ? lastError_ : std::string("another client holds it?")) + ")";
        const Wait w = waitReadable(deadline, false);
        if (w == Wait::Timeout)
            return "no reply from the server within " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::seconds>(kNegotiationBound)
                           .count()) +
                   " s";
        if (w == Wait::Failed)
            return "the connection failed (" + errorText(socketError()) + ")";
        return {};
    }

    // The line's bytes out of what the server sent: all of them for a raw
    // connection; for Telnet the commands are taken out and answered.
    void decode(const std::uint8_t *raw, std::size_t size) {
        if (!telnet_) {
            data_.insert(data_.end(), raw, raw + size);
            return;
        }
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint8_t b = raw[i];
            switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    data_.push_back(b);
                break;
            case State::Iac:
                state_ = State::Data;
                if (b == kIac)
                    data_.push_back(kIac);
                else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    verb_ = b;
                    state_ = State::Option;
                } else if (b == kSb) {
                    sub_.clear();
                    state_ = State::Sub;
                }
                // Any other command (NOP, GA, ...) carries nothing for the line.
                break;
            case State::Option:
                state_ = State::Data;
                answerOption(verb_, b);
                break;
            case State::Sub:
                if (b == kIac)
                    state_ = State::SubIac;
                else if (sub_.size() < 64)
                    sub_.push_back(b);
                break;
            case State::SubIac:
                if (b == kSe) {
                    state_ = State::Data;
                    subnegotiation();
                } else {
                    // IAC IAC inside is a data 0xFF; anything else is taken as it comes.
                    if (sub_.size() < 64)
                        sub_.push_back(b);
                    state_ = State::Sub;
                }
                break;
            }
        }
    }

    void answerOption(std::uint8_t verb, std::uint8_t option) {
        const bool ours = option == kOptionBinary || option == kOptionSuppressGoAhead ||
                          (option == kOptionComPort && (verb == kDo || verb == kDont));
        if (option == kOptionComPort && verb == kDo)
            comPortAgreed_ = true;
        if (option == kOptionComPort && verb == kDont)
            comPortRefused_ = true;
        if (ours || refused_[option])
            return; // our own offers, answered; or refused once already
        // Anything else the server asks for or offers is declined, once.
        if (verb == kWill || verb == kDo) {
            refused_[option] = true;
            const std::uint8_t no[] = {kIac, verb == kWill ? kDont : kWont, option};
            sendAll(no, sizeof no);
        }
    }

    void subnegotiation() {
        if (sub_.size() < 2 || sub_[0] != kOptionComPort)
            return;
        const std::uint8_t command = sub_[1];
        if (command > kServerReply && command <= kServerReply + kSetControl)
            replies_[command] = std::vector<std::uint8_t>(sub_.begin() + 2, sub_.end());
        // Line and modem state notices say nothing the link needs.
    }

    std::string settingName(std::uint8_t command) const {
        switch (command) {
        case kSetBaudRate:
            return "speed";
        case kSetDataSize:
            return "data bits";
        case kSetParity:
            return "parity";
        case kSetStopSize:
            return "stop bits";
        default:
            return "flow control";
        }
    }

    std::string valueText(std::uint8_t command, const std::vector<std::uint8_t> &value) const {
        if (command == kSetBaudRate) {
            if (value.size() != 4)
                return "a speed of " + std::to_string(value.size()) + " bytes";
            const std::uint32_t speed = (std::uint32_t{value[0]} << 24) |
                                        (std::uint32_t{value[1]} << 16) |
                                        (std::uint32_t{value[2]} << 8) | value[3];
            return std::to_string(speed);
        }
        if (value.size() != 1)
            return "a value of " + std::to_string(value.size()) + " bytes";
        const int v = value[0];
        if (command == kSetParity)
            return telnetValueName<Parity>(kTelnetParity, v, parityName);
        if (command == kSetStopSize)
            return telnetValueName<StopBits>(kTelnetStopSize, v, stopBitsName);
        if (command == kSetControl)
            return v == kControlNoFlow ? "none" : "code " + std::to_string(v);
        return std::to_string(v);
    }

    enum class State { Data, Iac, Option, Sub, SubIac };

    Socket socket_;
    bool telnet_;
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
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    bool comPortAgreed_ = false;
    bool comPortRefused_ = false;
    std::array<bool, 256> refused_{};
    std::array<std::optional<std::vector<std::uint8_t>>, 256> replies_{};
};

} // namespace

PortOpened openRemotePort(const std::string &url, const LineSettings &settings) {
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
    auto port = std::make_unique<TcpPort>(c.socket, telnet, url, settings);
    if (!port->prepare(why)) {
        opened.error = why;
        return opened;
    }
    const auto started = std::chrono::steady_clock::now();
    why = telnet ? port->negotiate() : port->earlyClose();
    if (!why.empty()) {
        opened.outcome = OutcomeCode::OpenFailed;
        opened.error = why;
        return opened;
    }
    port->discardInput();
    opened.detail = "connected to " + c.address;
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
