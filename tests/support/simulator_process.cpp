/*
 * Starts the simulator binary as a child process with posix_spawn, its standard output (and, for
 * runSimulator, its standard error too) on close-on-exec pipes. SimulatorProcess hands the output
 * pipe to a background reader thread and waits for the ready line. Its stop() first signals and
 * reaps the child, then joins the reader and closes the pipe. runSimulator instead drains both
 * pipes itself with poll until both end or the deadline passes, then reaps the child. ScopedEnv
 * swaps an environment variable and puts it back when destroyed.
 */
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

// Passed to posix_spawn so the child gets this process's environment, including variables set
// through ScopedEnv.
extern char **environ;

namespace concert_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Maps a wait status to a shell-style code: the exit code, or 128 plus the signal number, so a
// child ended by SIGTERM (15) gives 143; -1 for any other status.
int decodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child to exit until the deadline; its status, or empty.
std::optional<int> waitForExit(pid_t pid, Clock::time_point deadline) {
    // A pidfd becomes readable when the child exits, so poll can sleep until then; when the call
    // fails (-1), the loop falls back to short sleeps.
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
            // The timeout is the remaining time truncated to milliseconds, plus one, so poll does
            // not wake just before the deadline and spin.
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

// Only the read ends stay open in the parent; throws std::runtime_error when a pipe or the spawn
// fails, after closing the descriptors made so far.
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
    // The parent closes its copies of the write ends, so the read ends see end of file once the
    // child's copies are gone.
    close(output[1]);
    if (captureError)
        close(error[1]);
    // posix_spawn reports failure through its return value, not errno, hence strerror(rc).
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

    waitUntilReady();
}

SimulatorProcess::~SimulatorProcess() {
    stop();
}

// Reads until end of file or a read error. The pending buffer carries a partial line over to the
// next read. Then it calls closeOutput.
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
        takeLines(pending);
    }
    closeOutput();
}

// The first call stores the status in exitStatus_, so later calls, the destructor's included,
// return it without signalling again.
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
    // Joined only after the child is reaped: the reader ends at end of file, which comes once the
    // child's end of the pipe is closed.
    if (reader_.joinable())
        reader_.join();
    if (outputFd_ >= 0)
        close(outputFd_);
    outputFd_ = -1;
    return exitStatus_.value_or(-1);
}

std::string simulatorFileName(const std::string &path) {
    return path;
}

// One deadline covers both the reading and the wait for the exit; a child still running then gets
// SIGKILL and 5 s more.
SimulatorRun runSimulator(const std::vector<std::string> &arguments,
                          std::chrono::milliseconds timeout) {
    const auto spawned = spawnSimulator(arguments, true);
    SimulatorRun run;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{spawned.outputFd, POLLIN, 0}, {spawned.errorFd, POLLIN, 0}};
    std::string *sinks[2] = {&run.standardOutput, &run.standardError};
    // Count of streams not yet at end of file; a closed entry's fd becomes -1, which poll ignores.
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            // revents also reports POLLHUP and errors, so a closed pipe is read here; the read
            // gives 0 or -1, and that stream is closed.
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
