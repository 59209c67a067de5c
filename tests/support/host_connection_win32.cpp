#include "host_connection_win32.h"

#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>

namespace concert_test {

SOCKET connectToHost() {
    // A function-local static, so WSAStartup runs only on the first call.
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
    // The address is numeric and fixed, so only the port string from the environment can make this
    // fail.
    if (getaddrinfo("127.0.0.1", port, &hints, &found) != 0)
        throw std::runtime_error(std::string("bad simulator host port: ") + port);
    const SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const bool connected =
        s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    // Freed before the connect result is checked, so both the success path and the error path
    // release it.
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
        // send may take only part of the buffer, so the loop resends from done until all bytes are
        // sent.
        const int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readLine(SOCKET s, std::string &line) {
    line.clear();
    for (;;) {
        char c;
        // Reading one byte per recv stops exactly at the line feed. recv returns 0 when the peer
        // closes and SOCKET_ERROR on failure; both end the read with false.
        if (recv(s, &c, 1, 0) != 1)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

} // namespace concert_test
