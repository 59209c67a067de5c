// Ser2netProcess on Windows (under Wine): ser2net is a Linux program, so the
// simulator host runs it, on the Linux side, in front of the simulator it has
// linked to the COM name given as the device. One TCP connection to the host
// per server: this side sends "ser2net", the mode and the COM name, then
// "kill" and "start" lines; the host answers each with one line ("listening"
// with the port and the URL, "killed", or "error" with the reason). Closing
// the connection kills ser2net; the host closes its side once it has.
#include "ser2net_process.h"

#include "host_connection_win32.h"
#include "simulator_process.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace concert_test {

namespace {
constexpr std::uintptr_t kNoHost = ~std::uintptr_t{0};
}

Ser2netProcess::Ser2netProcess(std::string device, Mode mode, const std::vector<std::string> &) {
    if (device.find_first_of("\t\n") != std::string::npos)
        throw std::runtime_error("a device name holds a tab or a line feed");
    host_ = static_cast<std::uintptr_t>(connectToHost());
    try {
        request(std::string("ser2net\t") + (mode == Mode::Rfc2217 ? "rfc2217" : "raw") + "\t" +
                    device,
                "listening");
    } catch (...) {
        closesocket(static_cast<SOCKET>(host_));
        host_ = kNoHost;
        throw;
    }
}

Ser2netProcess::~Ser2netProcess() {
    if (host_ == kNoHost)
        return;
    // Waits for the host's end of the connection: ser2net is gone by then.
    const SOCKET s = static_cast<SOCKET>(host_);
    shutdown(s, SD_SEND);
    std::string line;
    while (readLine(s, line)) {
    }
    closesocket(s);
}

std::string Ser2netProcess::url() const {
    return url_;
}

void Ser2netProcess::kill() {
    try {
        request("kill", "killed");
    } catch (const std::exception &e) {
        // Called from any thread, as on Linux, where it cannot fail: the host
        // kills ser2net when the connection ends, which it does here.
        std::fprintf(stderr, "Ser2netProcess::kill: %s\n", e.what());
        if (host_ != kNoHost) {
            const SOCKET s = static_cast<SOCKET>(host_);
            host_ = kNoHost;
            shutdown(s, SD_SEND);
            std::string line;
            while (readLine(s, line)) {
            }
            closesocket(s);
        }
    }
}

void Ser2netProcess::start() {
    request("start", "listening");
}

void Ser2netProcess::request(const std::string &line, const char *expected) {
    const SOCKET s = static_cast<SOCKET>(host_);
    std::string answer;
    if (host_ == kNoHost || !sendAll(s, line + "\n") || !readLine(s, answer))
        throw std::runtime_error("the simulator host's ser2net connection is lost");
    const auto event = parseEventLine(answer);
    if (!event || !event->count("event"))
        throw std::runtime_error("the simulator host answered: " + answer);
    if (event->at("event") != expected)
        throw std::runtime_error(
            "ser2net through the simulator host: " +
            (event->count("reason") ? event->at("reason") : event->at("event")));
    if (event->count("port"))
        port_ = std::atoi(event->at("port").c_str());
    if (event->count("url"))
        url_ = event->at("url");
}

} // namespace concert_test
