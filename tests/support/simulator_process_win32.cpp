// SimulatorProcess on Windows (under Wine): the simulator is a Linux program,
// so the simulator host (simulator_host.cpp, started by the test driver on the
// Linux side) starts it. One TCP connection to the host per simulator: this
// side sends "simulator" and the arguments, the host answers with a "link"
// line naming the COM port it has linked to the simulator's line, then the
// simulator's own output; closing our sending side stops the simulator, and
// the host ends with an "exit" line that carries its status.
#include "simulator_process.h"

#include "host_connection_win32.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace concert_test {

const char *simulatorPath() {
    return "terminal-simulator (through the simulator host)";
}

std::string simulatorFileName(const std::string &path) {
    // Wine's own function (kernel32): the Unix name of a Windows path, in
    // memory of the process heap.
    using UnixName = char *(__cdecl *)(const wchar_t *);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        throw std::runtime_error("no wine_get_unix_file_name: the simulator runs only under Wine");
    const int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    if (size <= 0 || MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size) != size)
        throw std::runtime_error("not a path: " + path);
    char *name = unixName(wide.c_str());
    if (!name)
        throw std::runtime_error("no Unix name for " + path);
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

SimulatorProcess::SimulatorProcess(std::vector<std::string> arguments) {
    const SOCKET s = connectToHost();
    host_ = static_cast<std::uintptr_t>(s);
    // One line: what to start and its arguments, separated by tabs.
    std::string line = "simulator";
    for (const auto &argument : arguments) {
        if (argument.find_first_of("\t\n") != std::string::npos)
            throw std::runtime_error("a simulator argument holds a tab or a line feed");
        line += "\t" + argument;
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
