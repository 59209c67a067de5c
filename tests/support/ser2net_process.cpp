/*
 * Runs ser2net as a child process for tests on Linux. The constructor takes a free loopback port,
 * writes a one-connection YAML configuration into a fresh directory under /tmp, and calls start.
 * start spawns ser2net in the foreground and polls /proc/net/tcp until that port listens. kill
 * sends SIGKILL, reaps the child and removes its pid file; start may then run ser2net again with
 * the same port and configuration. The destructor kills it and removes the configuration and its
 * directory.
 */
#include "ser2net_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char **environ;

namespace concert_test {

namespace {

// Whether something listens on 127.0.0.1:port ("0A" is LISTEN in /proc/net/tcp).
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

// The program unpacked into the build folder by scripts/install-deps.sh (the
// package is never installed: it would start a root service), else one that
// this machine's administrator installed.
const char *ser2netPath() {
    // The build's path is tried before the system's and the first executable one wins; nullptr
    // means neither is executable.
    for (const char *path : {CONCERT_SER2NET_PATH, "/usr/sbin/ser2net"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

} // namespace

bool haveSer2net() {
    return ser2netPath() != nullptr;
}

int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, so bind lets the system pick a port, which getsockname reads back. The
    // socket is then closed so that ser2net can bind that port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    ::close(s);
    return ntohs(a.sin_port);
}

Ser2netProcess::Ser2netProcess(std::string device, Mode mode,
                               const std::vector<std::string> &options)
    : port_(freeLoopbackPort()), device_(std::move(device)), mode_(mode) {
    char dir[] = "/tmp/ser2net-test-XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("no temporary directory for ser2net");
    configPath_ = std::string(dir) + "/ser2net.yaml";
    std::ofstream config(configPath_);
    config << "connection: &line\n"
           << "  accepter: " << (mode_ == Mode::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,")
           << "127.0.0.1," << port_ << "\n"
           << "  connector: serialdev," << device_ << ",9600n81,local\n";
    if (!options.empty())
        config << "  options:\n";
    for (const std::string &option : options)
        config << "    " << option << "\n";
    if (!config)
        throw std::runtime_error("cannot write " + configPath_);
    config.close();
    start();
}

// kill removes the pid file, so once the configuration is removed the directory is empty and rmdir
// can remove it.
Ser2netProcess::~Ser2netProcess() {
    kill();
    std::remove(configPath_.c_str());
    ::rmdir(configPath_.substr(0, configPath_.rfind('/')).c_str());
}

std::string Ser2netProcess::url() const {
    return (mode_ == Mode::Rfc2217 ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") +
           std::to_string(port_);
}

void Ser2netProcess::start() {
    const char *program = ser2netPath();
    if (!program)
        throw std::runtime_error("no ser2net at " CONCERT_SER2NET_PATH " (scripts/install-deps.sh tests)");
    // -n: in the foreground; -P: no pid file of the system's; no mDNS.
    const std::string pidFile = configPath_ + ".pid";
    // argv points into args, which must stay alive until posix_spawn returns. Standard input and
    // output go to /dev/null, while standard error stays the test's.
    std::vector<std::string> args = {program, "-n", "-c", configPath_, "-P", pidFile};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        pid_ = -1;
        throw std::runtime_error("cannot start ser2net");
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening(port_)) {
        int status = 0;
        // An exited child is reaped by this call, so pid_ is cleared before the throw and kill and
        // the destructor then skip it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ser2net exited at start");
        }
        // Polls every 5 ms for up to 10 s; on timeout the child is killed and reaped before the
        // throw.
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            throw std::runtime_error("ser2net does not listen on its port");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Ser2netProcess::kill() {
    // Returns at once when nothing runs, so kill after kill, or the destructor after kill, does
    // nothing.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    std::remove((configPath_ + ".pid").c_str());
}

} // namespace concert_test
