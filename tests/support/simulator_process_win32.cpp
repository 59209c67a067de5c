// SimulatorProcess on Windows (under Wine): the simulator is a Linux program,
// so the simulator host (simulator_host.cpp, started by the test driver on the
// Linux side) starts it. One TCP connection to the host per simulator: this
// side sends the arguments, the host answers with a "link" line naming the
// COM port it has linked to the simulator's line, then the simulator's own
// output; closing our sending side stops the simulator, and the host ends
// with an "exit" line that carries its status.
#include "simulator_process.h"

#include <cstdlib>
#include <stdexcept>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace concert_test {

namespace {

SOCKET connectToHost() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    const char *port = std::getenv("CONCERT_SIMULATOR_HOST");
    if (!started || !port || !*port)
        throw std::runtime_error("CONCERT_SIMULATOR_HOST (the simulator host's port) is not set");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo("127.0.0.1", port, &hints, &found) != 0)
        throw std::runtime_error(std::string("bad simulator host port: ") + port);
    const SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const bool connected =
        s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    freeaddrinfo(found);
    if (!connected) {
        if (s != INVALID_SOCKET)
            closesocket(s);
        throw std::runtime_error(std::string("cannot reach the simulator host on port ") + port);
    }
    return s;
}

bool sendAll(SOCKET s, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

const char *simulatorPath() {
    return "terminal-simulator (through the simulator host)";
}

SimulatorProcess::SimulatorProcess(std::vector<std::string> arguments) {
    const SOCKET s = connectToHost();
    host_ = static_cast<std::uintptr_t>(s);
    // One line: the arguments separated by tabs.
    std::string line;
    for (const auto &argument : arguments) {
        if (argument.find_first_of("\t\n") != std::string::npos)
            throw std::runtime_error("a simulator argument holds a tab or a line feed");
        line += (line.empty() ? "" : "\t") + argument;
    }
    line += '\n';
    if (!sendAll(s, line)) {
        closesocket(s);
        host_ = ~std::uintptr_t{0};
        throw std::runtime_error("cannot send to the simulator host");
    }
    reader_ = std::thread([this] { readOutput(); });
    waitUntilReady();
}

SimulatorProcess::~SimulatorProcess() {
    stop();
}

void SimulatorProcess::readOutput() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const int n = recv(static_cast<SOCKET>(host_), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        takeLines(pending);
    }
    closeOutput();
}

int SimulatorProcess::stop() {
    if (exitStatus_)
        return *exitStatus_;
    if (host_ == ~std::uintptr_t{0})
        return -1;
    // The host stops the simulator (SIGTERM, then SIGKILL) and reports.
    shutdown(static_cast<SOCKET>(host_), SD_SEND);
    if (reader_.joinable())
        reader_.join();
    closesocket(static_cast<SOCKET>(host_));
    host_ = ~std::uintptr_t{0};
    exitStatus_ = -1;
    for (const auto &e : events())
        if (e.count("event") && e.at("event") == "exit" && e.count("status"))
            exitStatus_ = std::atoi(e.at("status").c_str());
    return *exitStatus_;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
        previous_ = old;
    // The C runtime's copy, which the library's getenv reads (an empty value
    // removes the variable).
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
}

ScopedEnv::~ScopedEnv() {
    _putenv_s(name_.c_str(), previous_ ? previous_->c_str() : "");
}

} // namespace concert_test
