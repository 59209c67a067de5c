// The simulator host: lets a Windows test program under Wine start Linux
// terminal simulators. It listens on a TCP port of 127.0.0.1; for each
// connection it reads one line of tab-separated simulator arguments, links a
// COM name of the Wine prefix to the simulator's line (the simulator's own
// --link, which follows the line when a hangup fault opens a new one), writes
// {"event":"link","device":"\\.\COM<n>"}, and hands the connection to the
// simulator as its standard output. When the other side closes its sending
// half, the simulator is stopped (SIGTERM, SIGKILL after 5 s) and the host
// writes {"event":"exit","status":N} and closes.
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One simulator for one connection; runs in a child process of its own.
[[noreturn]] void serve(int fd, const std::string &simulator, const std::string &dosdevices,
                        int com) {
    std::vector<std::string> arguments;
    if (!readArguments(fd, arguments))
        _exit(1);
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
            serve(fd, simulator, dosdevices, com);
        }
        if (child < 0)
            say(std::string("fork: ") + std::strerror(errno));
        close(fd);
        com = com == 99 ? firstCom : com + 1;
    }
}
