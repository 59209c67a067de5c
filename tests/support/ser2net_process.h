// Test support: ser2net serving a device (a simulator's pseudo-terminal) on
// 127.0.0.1, in raw TCP mode or in Telnet mode with RFC 2217, with a
// configuration of its own. Ready once its port is listening (read from
// /proc/net/tcp); stopped by its process id. On Windows (under Wine) the
// simulator host runs it on the Linux side (ser2net_process_win32.cpp), in
// front of the simulator linked to the COM name given as the device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace concert_test {

class Ser2netProcess {
public:
    enum class Mode { RawTcp, Rfc2217 };

    // Picks a free port on 127.0.0.1 and starts ser2net on it, with the
    // connection's options given as YAML lines ("kickolduser: true"). Throws
    // std::runtime_error when it cannot start or does not listen within 10 s.
    Ser2netProcess(std::string device, Mode mode, const std::vector<std::string> &options = {});
    ~Ser2netProcess();
    Ser2netProcess(const Ser2netProcess &) = delete;
    Ser2netProcess &operator=(const Ser2netProcess &) = delete;

    int port() const { return port_; }
    // socket://127.0.0.1:PORT or rfc2217://127.0.0.1:PORT
    std::string url() const;

    // SIGKILL, then waits for the exit: the connections are reset by the system.
    void kill();
    // Starts it again on the same port, after kill().
    void start();

private:
    int port_ = 0;
#if defined(_WIN32)
    // The simulator host's ser2net: its answer to each request.
    void request(const std::string &line, const char *expected);
    std::uintptr_t host_ = ~std::uintptr_t{0};
    std::string url_;
#else
    std::string device_;
    Mode mode_;
    std::string configPath_;
    pid_t pid_ = -1;
#endif
};

#if !defined(_WIN32)
// True when the ser2net program is installed.
bool haveSer2net();

// A port on 127.0.0.1 that nothing listens on (just bound and released).
int freeLoopbackPort();
#endif

} // namespace concert_test
