#include "events.h"

#include "json_line.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace simulator {

namespace {

// About 30 KiB of lines: far more than a reader that keeps up ever leaves.
constexpr std::size_t kQueuedLines = 256;
// How long a line waits to be written while the output keeps up: the reader
// then has it before what the simulator does next (a request line before its
// answer), as when it was written in place.
constexpr std::chrono::milliseconds kInOrderWait{100};

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // EPIPE, EFBIG (the signals are ignored), EIO...
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class EventOutput {
public:
    // Never destroyed: its thread may still be blocked in a write at exit.
    static EventOutput &instance() {
        static EventOutput *output = new EventOutput;
        return *output;
    }

    void post(std::string line) {
        std::unique_lock lock(mutex_);
        if (lines_.size() >= kQueuedLines) {
            ++dropped_;
            return;
        }
        if (dropped_ > 0) {
            line.insert(line.size() - 1, ",\"lines_dropped\":" + std::to_string(dropped_));
            dropped_ = 0;
        }
        // Nothing waiting and nothing being written: the reader keeps up.
        const bool keepingUp = lines_.empty() && !writing_;
        lines_.push_back(std::move(line) + '\n');
        const std::uint64_t mine = ++posted_;
        changed_.notify_all();
        // Once a write outlasts the wait, the lines after it go on without one
        // until the queue is empty again.
        if (keepingUp)
            changed_.wait_for(lock, kInOrderWait, [&] { return done_ >= mine; });
    }

    // Gives up at the bound, or sooner once no line has gone out for as long
    // as a line waits in order: the reader has stopped.
    void finish(std::chrono::milliseconds bound) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + bound;
        const auto idle = [this] { return lines_.empty() && !writing_; };
        std::unique_lock lock(mutex_);
        while (!idle() && Clock::now() < deadline) {
            const std::uint64_t before = done_;
            changed_.wait_until(lock, std::min(deadline, Clock::now() + kInOrderWait),
                                [&] { return idle() || done_ != before; });
            if (done_ == before)
                break;
        }
    }

private:
    EventOutput() {
        // No signal for this thread: the stop signals go to the line's, which
        // waits for them, whatever mask the program was started with.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread([this] { writeLines(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void writeLines() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !lines_.empty(); });
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            writing_ = true;
            lock.unlock();
            const bool written = writeAll(STDOUT_FILENO, line);
            lock.lock();
            writing_ = false;
            ++done_;
            if (!written)
                ++dropped_; // said by the next line that gets through
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool writing_ = false;
    std::uint64_t posted_ = 0; // lines queued so far
    std::uint64_t done_ = 0;   // lines written or failed so far
};

void printLine(std::string line) {
    EventOutput::instance().post(std::move(line));
}

} // namespace

void printReady(const std::string &devicePath) {
    printLine("{\"event\":\"ready\",\"device\":" + concert_json::quote(devicePath) + "}");
}

void printRequest(const vantelo::Request &request) {
    printLine("{\"event\":\"request\",\"till\":" + std::to_string(request.tillNumber) +
              ",\"amount_cents\":" + std::to_string(request.amountCents) +
              ",\"payment_mode\":" + concert_json::quote(std::string(1, request.paymentMode)) +
              ",\"type\":" + concert_json::quote(std::string(1, static_cast<char>(request.type))) + "}");
}

void printHangup() {
    printLine("{\"event\":\"hangup\"}");
}

void printAnswering() {
    printLine("{\"event\":\"answer\"}");
}

void finishEvents(std::chrono::milliseconds bound) {
    EventOutput::instance().finish(bound);
}

} // namespace simulator
