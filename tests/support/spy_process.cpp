/*
 * Runs the build's concert in spy mode as a child process, optionally under prlimit, with its
 * standard output on a pipe. A background reader thread splits that output into lines, parses them
 * as JSON and stores both under mutex_, waking waiters through changed_. The constructor waits for
 * the ready event. stop() sends SIGINT, waits for the reader to see end of file, then reaps the
 * child and joins the reader.
 */
#include "spy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace concert_test {

using namespace std::chrono_literals;

const char *concertPath() {
    return CONCERT_PATH;
}

// Absent members give an empty string; true, false and null come back as those words, and other
// kinds as their text.
std::string member(const concert_json::Object &object, std::string_view name) {
    const auto *value = object.find(name);
    if (!value)
        return {};
    switch (value->kind) {
    case concert_json::Value::Kind::True:
        return "true";
    case concert_json::Value::Kind::False:
        return "false";
    case concert_json::Value::Kind::Null:
        return "null";
    default:
        return value->text;
    }
}

SpyProcess::SpyProcess(std::vector<std::string> arguments,
                       std::optional<std::size_t> fileSizeLimit) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The later insert goes in front, so with a limit argv becomes prlimit --fsize=N concert spy
    // --json, followed by the caller's arguments.
    arguments.insert(arguments.begin(), {concertPath(), "spy", "--json"});
    if (fileSizeLimit)
        arguments.insert(arguments.begin(),
                         {"prlimit", "--fsize=" + std::to_string(*fileSizeLimit)});
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks prlimit up on PATH; concert is started from its build path directly.
    const int rc =
        fileSizeLimit
            ? posix_spawnp(&pid_, "prlimit", &actions, nullptr, argv.data(), environ)
            : posix_spawn(&pid_, concertPath(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (rc != 0) {
        close(output[0]);
        throw std::runtime_error(std::string("cannot start concert spy: ") + std::strerror(rc));
    }
    outputFd_ = output[0];
    reader_ = std::thread([this] { readOutput(); });
    // A failed start is stopped before throwing, since the destructor does not run when the
    // constructor throws.
    if (!waitFor([](const auto &e) { return member(e, "event") == "ready"; }, 10s)) {
        stop();
        throw std::runtime_error("concert spy did not get ready");
    }
}

SpyProcess::~SpyProcess() {
    stop();
}

void SpyProcess::readOutput() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto n = read(outputFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        // Every complete line goes to lines_, and only those that parse as a JSON object also go
        // to events_; a partial line waits in pending for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto parsed = concert_json::parseLine(line);
            if (auto *object = std::get_if<concert_json::Object>(&parsed))
                events_.push_back(std::move(*object));
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    // closed_ lets waitFor and stop() end their waits once the output has ended.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string SpyProcess::cashRegisterPath() const {
    std::lock_guard lock(mutex_);
    return events_.empty() ? std::string() : member(events_.front(), "cash_register");
}

std::string SpyProcess::terminalPath() const {
    std::lock_guard lock(mutex_);
    return events_.empty() ? std::string() : member(events_.front(), "terminal");
}

std::vector<concert_json::Object> SpyProcess::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> SpyProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// seen survives repeated wakeups, so each event is tested only once; the wait also ends without a
// match once the output is closed.
bool SpyProcess::waitFor(const std::function<bool(const concert_json::Object &)> &test,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    bool found = false;
    changed_.wait_for(lock, timeout, [&] {
        for (; seen < events_.size(); ++seen)
            if (test(events_[seen]))
                return found = true;
        return closed_;
    });
    return found;
}

int SpyProcess::stop() {
    if (exitStatus_)
        return *exitStatus_;
    kill(pid_, SIGINT);
    {
        std::unique_lock lock(mutex_);
        // Waits for the reader to reach end of file rather than for the exit itself; the blocking
        // waitpid below then reaps the child.
        if (!changed_.wait_for(lock, 10s, [this] { return closed_; }))
            kill(pid_, SIGKILL);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    if (reader_.joinable())
        reader_.join();
    close(outputFd_);
    // Same encoding as decodeStatus: a child ended by SIGKILL (9) gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exitStatus_;
}

} // namespace concert_test
