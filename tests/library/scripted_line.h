// A line to the terminal played by a script, and a clock that only moves
// when the line is asked to wait: session tests spend no real time.
#pragma once

#include "byte_stream.h"
#include "frames.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vantelo::testing {

class FakeClock final : public Clock {
public:
    TimePoint now() const override { return now_; }
    void advanceTo(TimePoint t) { now_ = std::max(now_, t); }
    Duration elapsed() const { return now_ - TimePoint{}; }

private:
    TimePoint now_{};
};

// Bytes the terminal sends, after a delay (from the previous chunk of the same
// reply, the first one from the end of what it replies to).
struct Say {
    Duration after;
    std::string bytes;
};

// Once the cash register has written `expect`, the terminal sends `replies`.
struct Exchange {
    std::string expect;
    std::vector<Say> replies;
};

class ScriptedLine final : public ByteStream {
public:
    ScriptedLine(FakeClock &clock, std::vector<Exchange> script, std::vector<Say> pending = {})
        : clock_(clock), script_(std::move(script)) {
        schedule(pending);
    }

    IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) override {
        // A session polling without end fails its test instead of hanging it.
        if (++reads_ > kReadLimit)
            return {IoStatus::Error, 0};
        if (failReadsFrom_ && clock_.now() >= *failReadsFrom_)
            return {IoStatus::Error, 0};
        // A wake (another thread's stop request) before any byte or the deadline.
        if (!wakes_.empty() && wakes_.front() <= deadline &&
            (incoming_.empty() || wakes_.front() < incoming_.front().at)) {
            clock_.advanceTo(wakes_.front());
            wakes_.erase(wakes_.begin());
            return {IoStatus::Woken, 0};
        }
        if (!incoming_.empty() && incoming_.front().at <= std::max(clock_.now(), deadline)) {
            Chunk &chunk = incoming_.front();
            clock_.advanceTo(chunk.at);
            const std::size_t n = std::min(size, chunk.bytes.size());
            std::copy_n(chunk.bytes.begin(), n, buffer);
            chunk.bytes.erase(0, n);
            if (chunk.bytes.empty())
                incoming_.erase(incoming_.begin());
            clock_.advanceTo(clock_.now() + readCost_);
            return {IoStatus::Ok, n};
        }
        if (deadline <= clock_.now() && !afterSilentPoll_.empty()) {
            // Comes in just after a poll found the line silent.
            incoming_.push_front({clock_.now(), std::move(afterSilentPoll_)});
            afterSilentPoll_.clear();
            return {IoStatus::Timeout, 0};
        }
        if (failReadsFrom_ && deadline >= *failReadsFrom_) {
            clock_.advanceTo(*failReadsFrom_);
            return {IoStatus::Error, 0};
        }
        clock_.advanceTo(deadline);
        return {IoStatus::Timeout, 0};
    }

    IoResult write(const std::uint8_t *bytes, std::size_t size) override {
        if (failWritesFrom_ && writes_ >= *failWritesFrom_)
            return {IoStatus::Error, 0};
        ++writes_;
        const std::string text(reinterpret_cast<const char *>(bytes), size);
        written_ += text;
        unmatched_ += text;
        while (next_ < script_.size() && unmatched_.starts_with(script_[next_].expect)) {
            unmatched_.erase(0, script_[next_].expect.size());
            schedule(script_[next_].replies, lineTime(size));
            ++next_;
        }
        return {IoStatus::Ok, size};
    }

    void discardInput() override {
        while (!incoming_.empty() && incoming_.front().at <= clock_.now())
            incoming_.erase(incoming_.begin());
    }

    Duration lineTime(std::size_t size) const override {
        return lineTime_ * static_cast<int>(size);
    }

    const std::string &written() const { return written_; }
    int writes() const { return writes_; }
    int reads() const { return reads_; }
    bool scriptDone() const { return next_ == script_.size(); }
    // The writes the script expects, in order.
    std::string expectedWrites() const {
        std::string all;
        for (const auto &e : script_)
            all += e.expect;
        return all;
    }

    void failWritesFrom(int writeIndex) { failWritesFrom_ = writeIndex; }
    void failReadsFrom(Duration t) { failReadsFrom_ = TimePoint{} + t; }
    void setLineTimePerByte(Duration d) { lineTime_ = d; }
    // Time a read that returns bytes takes: with it, a line that keeps sending
    // always has bytes waiting, as a real one does while the reader works.
    void setReadCost(Duration d) { readCost_ = d; }
    // The read waiting at this time returns Woken (times in order).
    void wakeAt(Duration t) { wakes_.push_back(TimePoint{} + t); }
    // Bytes that come in the moment after the first poll that finds nothing
    // (a read without waiting): what a flush of the input then would lose.
    void arriveAfterSilentPoll(std::string bytes) { afterSilentPoll_ = std::move(bytes); }

private:
    static constexpr int kReadLimit = 100'000;

    struct Chunk {
        TimePoint at;
        std::string bytes;
    };
    std::string afterSilentPoll_;

    void schedule(const std::vector<Say> &replies, Duration lineTimePerByte = {}) {
        TimePoint at = clock_.now() + lineTimePerByte;
        for (const auto &say : replies) {
            at += say.after;
            incoming_.push_back({at, say.bytes});
        }
        std::stable_sort(incoming_.begin(), incoming_.end(),
                         [](const Chunk &a, const Chunk &b) { return a.at < b.at; });
    }

    FakeClock &clock_;
    std::vector<Exchange> script_;
    std::size_t next_ = 0;
    std::deque<Chunk> incoming_;
    std::string written_;
    std::string unmatched_;
    int writes_ = 0;
    int reads_ = 0;
    std::optional<int> failWritesFrom_;
    std::optional<TimePoint> failReadsFrom_;
    std::vector<TimePoint> wakes_;
    Duration lineTime_{};
    Duration readCost_{};
};

} // namespace vantelo::testing
