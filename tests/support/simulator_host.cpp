// The simulator host: lets a Windows test program under Wine start Linux
// terminal simulators, and ser2net in front of them. It listens on a TCP port
// of 127.0.0.1; each connection begins with one line of tab-separated fields,
// the first naming what to start.
//
// "simulator", then the simulator's arguments: the host links a COM name of
// the Wine prefix to the simulator's line (the simulator's own --link, which
// follows the line when a hangup fault opens a new one), writes
// {"event":"link","device":"\\.\COM<n>"}, and hands the connection to the
// simulator as its standard output. When the other side closes its sending
// half, the simulator is stopped (SIGTERM, SIGKILL after 5 s) and the host
// writes {"event":"exit","status":N} and closes.
//
// "ser2net", "raw" or "rfc2217", and a COM name that a simulator's line is
// linked to: ser2net serves that line on 127.0.0.1 (the tests' own
// Ser2netProcess); the host writes {"event":"listening","port":P,"url":U}.
// Then each line "kill" (SIGKILL, the connections reset) is answered with
// {"event":"killed"}, and "start" (again, on the same port) with the
// listening line; a failure with {"event":"error","reason":R}. When the
// other side closes its sending half, ser2net is killed and the host closes.
//
//   simulator-host --simulator PATH --dosdevices DIR --first-com N
// prints {"event":"listening","port":P} once it accepts connections; it runs
// until SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json_line.h"
#include "ser2net_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

void say(const std::string &text) {
    std::fprintf(stderr, "simulator-host: %s\n", text.c_str());
}

void sendLine(int fd, const std::string &line) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The arguments line, read a byte at a time so that nothing after it is taken.
bool readArguments(int fd, std::vector<std::string> &arguments) {
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            break;
        line += c;
        if (line.size() > 4096)
            return false;
    }
    std::size_t start = 0;
    while (!line.empty()) {
        const std::size_t tab = line.find('\t', start);
        arguments.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return true;
}

int decodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits until the process has exited or timeoutMs has passed; its status, or -2.
int waitForExit(pid_t pid, int pidFd, int timeoutMs) {
    pollfd p{pidFd, POLLIN, 0};
    if (pidFd >= 0)
        while (poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
        }
    int status = 0;
    return waitpid(pid, &status, pidFd >= 0 ? WNOHANG : 0) == pid ? decodeStatus(status) : -2;
}

// The link in the prefix behind a COM name "\\.\COM<n>" (1 to 99).
std::optional<std::string> linkOf(const std::string &dosdevices, const std::string &name) {
    const std::string prefix = "\\\\.\\COM";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 2 ||
        name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0')
        return std::nullopt;
    return dosdevices + "/com" + digits;
}

std::string listeningLine(const concert_test::Ser2netProcess &server) {
    return "{\"event\":\"listening\",\"port\":" + std::to_string(server.port()) +
           ",\"url\":" + concert_json::quote(server.url()) + "}";
}

// ser2net for one connection, in front of a simulator's line; runs in a child
// process of its own. arguments: "ser2net", the mode, the COM name.
[[noreturn]] void serveSer2net(int fd, const std::string &dosdevices,
                               const std::vector<std::string> &arguments) {
    const auto error = [fd](const std::string &reason) {
        sendLine(fd, "{\"event\":\"error\",\"reason\":" + concert_json::quote(reason) + "}");
    };
    const auto link = arguments.size() == 3 ? linkOf(dosdevices, arguments[2]) : std::nullopt;
    if (!link || (arguments[1] != "raw" && arguments[1] != "rfc2217")) {
        error("expected: ser2net, raw or rfc2217, \\\\.\\COM<n> (1 to 99)");
        close(fd);
        _exit(1);
    }
    {
        std::optional<concert_test::Ser2netProcess> server;
        try {
            server.emplace(*link, arguments[1] == "raw"
                                      ? concert_test::Ser2netProcess::Mode::RawTcp
                                      : concert_test::Ser2netProcess::Mode::Rfc2217);
            sendLine(fd, listeningLine(*server));
        } catch (const std::exception &e) {
            error(e.what());
        }
        std::vector<std::string> command;
        while (server && readArguments(fd, command)) {
            if (command.size() == 1 && command[0] == "kill") {
                server->kill();
                sendLine(fd, "{\"event\":\"killed\"}");
            } else if (command.size() == 1 && command[0] == "start") {
                try {
                    server->start();
                    sendLine(fd, listeningLine(*server));
                } catch (const std::exception &e) {
                    error(e.what());
                }
            } else {
                error("expected: kill or start");
            }
            command.clear();
        }
    } // ser2net killed here
    close(fd);
    _exit(0);
}

// One simulator for one connection; runs in a child process of its own.
// arguments: "simulator", then the simulator's own.
[[noreturn]] void serveSimulator(int fd, const std::string &simulator,
                                 const std::string &dosdevices, int com,
                                 std::vector<std::string> arguments) {
    arguments.erase(arguments.begin());
    const std::string link = dosdevices + "/com" + std::to_string(com);
    std::vector<std::string> argvStrings{simulator};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    argvStrings.insert(argvStrings.end(), {"--link", link});
    std::vector<char *> argv;
    for (auto &s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    sendLine(fd, "{\"event\":\"link\",\"device\":\"\\\\\\\\.\\\\COM" + std::to_string(com) + "\"}");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, simulator.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        say("cannot start " + simulator + ": " + std::strerror(rc));
        sendLine(fd, "{\"event\":\"exit\",\"status\":127}");
        _exit(1);
    }
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    // Until the other side is done with it, or it exits by itself.
    int status = -2;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
        if (poll(fds, pidFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents) {
            status = waitForExit(pid, pidFd, 0);
            break;
        }
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    if (status == -2) {
        kill(pid, SIGTERM);
        status = waitForExit(pid, pidFd, 5000);
        if (status == -2) {
            kill(pid, SIGKILL);
            status = waitForExit(pid, pidFd, 5000);
        }
    }
    unlink(link.c_str()); // already gone unless the simulator was killed
    sendLine(fd, "{\"event\":\"exit\",\"status\":" + std::to_string(status) + "}");
    close(fd);
    _exit(0);
}

} // namespace

int main(int argc, char **argv) {
    std::string simulator, dosdevices;
    int firstCom = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--simulator")
            simulator = argv[i + 1];
        else if (name == "--dosdevices")
            dosdevices = argv[i + 1];
        else if (name == "--first-com")
            firstCom = std::atoi(argv[i + 1]);
    }
    if (simulator.empty() || dosdevices.empty() || firstCom < 1 || firstCom > 99) {
        say("usage: simulator-host --simulator PATH --dosdevices DIR --first-com N (1 to 99)");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN); // the connections' processes are reaped by the system

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        say(std::string("cannot listen: ") + std::strerror(errno));
        return 1;
    }
    std::printf("{\"event\":\"listening\",\"port\":%d}\n", ntohs(address.sin_port));
    std::fflush(stdout);

    // COM numbers from firstCom to 99 in turn: a test's line is never the
    // previous test's, whose simulator may still be stopping.
    int com = firstCom;
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            say(std::string("accept: ") + std::strerror(errno));
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(listener);
            signal(SIGCHLD, SIG_DFL);
            std::vector<std::string> arguments;
            if (!readArguments(fd, arguments) || arguments.empty())
                _exit(1);
            if (arguments[0] == "ser2net")
                serveSer2net(fd, dosdevices, arguments);
            if (arguments[0] == "simulator")
                serveSimulator(fd, simulator, dosdevices, com, std::move(arguments));
            say("unknown request: " + arguments[0]);
            _exit(1);
        }
        if (child < 0)
            say(std::string("fork: ") + std::strerror(errno));
        close(fd);
        com = com == 99 ? firstCom : com + 1;
    }
}
