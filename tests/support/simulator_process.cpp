#include "simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace concert_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Parses one flat JSON object of string and integer values; empty on anything else.
std::optional<SimulatorEvent> parseLine(std::string_view line) {
    SimulatorEvent event;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
    };
    auto readString = [&]() -> std::optional<std::string> {
        if (i >= line.size() || line[i] != '"')
            return std::nullopt;
        std::string out;
        for (++i; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                ++i;
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (++i >= line.size())
                return std::nullopt;
            switch (line[i]) {
            case 'u': {
                if (i + 4 >= line.size())
                    return std::nullopt;
                const auto code =
                    std::strtol(std::string(line.substr(i + 1, 4)).c_str(), nullptr, 16);
                if (code > 0x7F)
                    return std::nullopt; // the simulator escapes only control codes
                out += static_cast<char>(code);
                i += 4;
                break;
            }
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += line[i];
                break;
            }
        }
        return std::nullopt;
    };
    skipSpace();
    if (i >= line.size() || line[i++] != '{')
        return std::nullopt;
    for (;;) {
        skipSpace();
        if (i < line.size() && line[i] == '}')
            break;
        const auto key = readString();
        skipSpace();
        if (!key || i >= line.size() || line[i++] != ':')
            return std::nullopt;
        skipSpace();
        std::optional<std::string> value;
        if (i < line.size() && line[i] == '"') {
            value = readString();
        } else {
            const auto start = i;
            while (i < line.size() && (line[i] == '-' || (line[i] >= '0' && line[i] <= '9')))
                ++i;
            if (i > start)
                value = std::string(line.substr(start, i - start));
        }
        if (!value)
            return std::nullopt;
        event[*key] = *value;
        skipSpace();
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}')
            break;
        return std::nullopt;
    }
    return event;
}

int decodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child to exit until the deadline; its status, or empty.
std::optional<int> waitForExit(pid_t pid, Clock::time_point deadline) {
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (pidFd >= 0)
                close(pidFd);
            return decodeStatus(status);
        }
        if (done < 0 && errno != EINTR) {
            if (pidFd >= 0)
                close(pidFd);
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (pidFd >= 0)
                close(pidFd);
            return std::nullopt;
        }
        if (pidFd >= 0) {
            pollfd fd{pidFd, POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()) + 1);
        } else {
            // No pidfd on this kernel: look again shortly.
            poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)) + 1);
        }
    }
}

struct Spawned {
    pid_t pid;
    int outputFd;
    int errorFd; // -1 unless asked for
};

Spawned spawnSimulator(const std::vector<std::string> &arguments, bool captureError) {
    int output[2];
    int error[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error(systemError("pipe"));
    if (captureError && pipe2(error, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        throw std::runtime_error(systemError("pipe"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (captureError)
        posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
    // Nothing else of the test (an open port, say) leaks into the simulator.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(simulatorPath());
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, simulatorPath(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (captureError)
        close(error[1]);
    if (rc != 0) {
        close(output[0]);
        if (captureError)
            close(error[0]);
        throw std::runtime_error(std::string("cannot start ") + simulatorPath() + ": " +
                                 std::strerror(rc));
    }
    return {pid, output[0], captureError ? error[0] : -1};
}

} // namespace

const char *simulatorPath() {
    return CONCERT_SIMULATOR_PATH;
}

SimulatorProcess::SimulatorProcess(std::vector<std::string> arguments) {
    const auto spawned = spawnSimulator(arguments, false);
    pid_ = spawned.pid;
    outputFd_ = spawned.outputFd;
    reader_ = std::thread([this] { readOutput(); });

    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(10), [this] {
        return countLocked("ready") > 0 || outputClosed_;
    });
    if (ready && countLocked("ready") > 0)
        return;
    lock.unlock();
    const int status = stop();
    throw std::runtime_error(std::string("the simulator did not get ready (") +
                             (ready ? "it exited with status " + std::to_string(status)
                                    : std::string("no ready line within 10 s")) +
                             ")");
}

SimulatorProcess::~SimulatorProcess() {
    stop();
}

void SimulatorProcess::readOutput() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto n = read(outputFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const auto event = parseLine(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
            if (!event)
                continue;
            std::lock_guard lock(mutex_);
            events_.push_back(*event);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

std::size_t SimulatorProcess::countLocked(std::string_view event) const {
    std::size_t n = 0;
    for (const auto &e : events_) {
        const auto it = e.find("event");
        if (it != e.end() && it->second == event)
            ++n;
    }
    return n;
}

std::string SimulatorProcess::devicePath() const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->count("event") && it->at("event") == "ready" && it->count("device"))
            return it->at("device");
    return {};
}

std::vector<SimulatorRequest> SimulatorProcess::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<SimulatorRequest> out;
    for (const auto &e : events_) {
        if (!e.count("event") || e.at("event") != "request")
            continue;
        SimulatorRequest r;
        auto field = [&](const char *name) {
            const auto it = e.find(name);
            return it == e.end() ? std::string() : it->second;
        };
        r.till = std::atoi(field("till").c_str());
        r.amountCents = std::atoll(field("amount_cents").c_str());
        const auto mode = field("payment_mode");
        const auto type = field("type");
        r.paymentMode = mode.size() == 1 ? mode[0] : 0;
        r.type = type.size() == 1 ? type[0] : 0;
        out.push_back(r);
    }
    return out;
}

std::vector<SimulatorEvent> SimulatorProcess::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool SimulatorProcess::waitForEvents(std::string_view event, std::size_t n,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(event) >= n; });
}

bool SimulatorProcess::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    return waitForEvents("request", n, timeout);
}

int SimulatorProcess::stop() {
    if (exitStatus_)
        return *exitStatus_;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto status = waitForExit(pid_, Clock::now() + std::chrono::seconds(5));
        if (!status) {
            kill(pid_, SIGKILL);
            status = waitForExit(pid_, Clock::now() + std::chrono::seconds(5));
        }
        exitStatus_ = status.value_or(-1);
    }
    if (reader_.joinable())
        reader_.join();
    if (outputFd_ >= 0)
        close(outputFd_);
    outputFd_ = -1;
    return exitStatus_.value_or(-1);
}

SimulatorRun runSimulator(const std::vector<std::string> &arguments,
                          std::chrono::milliseconds timeout) {
    const auto spawned = spawnSimulator(arguments, true);
    SimulatorRun run;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{spawned.outputFd, POLLIN, 0}, {spawned.errorFd, POLLIN, 0}};
    std::string *sinks[2] = {&run.standardOutput, &run.standardError};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !fds[k].revents)
                continue;
            char buffer[4096];
            const auto n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    auto status = waitForExit(spawned.pid, deadline);
    if (!status) {
        kill(spawned.pid, SIGKILL);
        status = waitForExit(spawned.pid, Clock::now() + std::chrono::seconds(5));
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    run.exitStatus = status.value_or(-1);
    return run;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
        previous_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace concert_test
