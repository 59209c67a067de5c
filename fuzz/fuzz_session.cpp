// The library's session fed by a fuzzed terminal: any bytes, in chunks released after
// each write of the cash register at fuzzed delays, with fuzzed write and read failures
// and stop requests. The session always ends, and it reports a transaction as accepted
// only when the request went out and a good accepted answer for its till came back.

#include "scripted_line.h"
#include "session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

using namespace vantelo;
using vantelo::testing::FakeClock;

namespace {

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }
    std::string bytes(size_t n) {
        n = std::min(n, size_ - at_);
        std::string s(reinterpret_cast<const char *>(data_ + at_), n);
        at_ += n;
        return s;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct Chunk {
    Duration after;
    std::string bytes;
};
using Group = std::vector<Chunk>;

// The terminal's side: group 0 is on its way from the start, group k+1 is sent after the
// cash register's k-th write, each chunk after its delay from the previous one.
class FuzzedLine final : public ByteStream {
public:
    FuzzedLine(FakeClock &clock, std::deque<Group> groups)
        : clock_(clock), groups_(std::move(groups)) {
        release();
    }

    IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) override {
        if (readErrorAt_ && std::max(clock_.now(), deadline) >= *readErrorAt_) {
            clock_.advanceTo(*readErrorAt_);
            return {IoStatus::Error, 0};
        }
        if (!incoming_.empty() && incoming_.front().at <= std::max(clock_.now(), deadline)) {
            Timed &chunk = incoming_.front();
            clock_.advanceTo(chunk.at);
            const std::size_t n = std::min(size, chunk.bytes.size());
            std::copy_n(chunk.bytes.begin(), n, buffer);
            delivered_.append(chunk.bytes, 0, n);
            chunk.bytes.erase(0, n);
            if (chunk.bytes.empty())
                incoming_.pop_front();
            return {IoStatus::Ok, n};
        }
        // Like poll(), a read that times out returns a little after its deadline.
        clock_.advanceTo(std::max(clock_.now(), deadline) + std::chrono::milliseconds(1));
        return {IoStatus::Timeout, 0};
    }

    IoResult write(const std::uint8_t *bytes, std::size_t size) override {
        if (failWriteAt_ && writes_ >= *failWriteAt_)
            return {IoStatus::Error, 0};
        ++writes_;
        written_.append(reinterpret_cast<const char *>(bytes), size);
        release();
        return {IoStatus::Ok, size};
    }

    void discardInput() override {
        while (!incoming_.empty() && incoming_.front().at <= clock_.now())
            incoming_.pop_front();
    }

    Duration lineTime(std::size_t size) const override {
        return std::chrono::microseconds(1042) * size;
    }

    void failWriteAt(int index) { failWriteAt_ = index; }
    void readErrorAt(Duration t) { readErrorAt_ = TimePoint{} + t; }
    const std::string &written() const { return written_; }
    const std::string &delivered() const { return delivered_; }

private:
    struct Timed {
        TimePoint at;
        std::string bytes;
    };

    void release() {
        if (groups_.empty())
            return;
        TimePoint at =
            std::max(clock_.now(), incoming_.empty() ? clock_.now() : incoming_.back().at);
        for (Chunk &chunk : groups_.front()) {
            at += chunk.after;
            incoming_.push_back({at, std::move(chunk.bytes)});
        }
        groups_.pop_front();
    }

    FakeClock &clock_;
    std::deque<Group> groups_;
    std::deque<Timed> incoming_;
    std::string written_;
    std::string delivered_;
    int writes_ = 0;
    std::optional<int> failWriteAt_;
    std::optional<TimePoint> readErrorAt_;
};

class CollectTrace final : public TraceSink {
public:
    void event(TraceDirection, std::string_view text) override { size += text.size(); }
    std::size_t size = 0;
};

// A good, accepted answer frame for the till, with that card type, starting at one of the
// STX among the bytes (the session drops a frame cut short by a timeout and starts again).
bool containsAcceptedAnswer(const std::string &bytes, int tillNumber, char paymentMode) {
    for (std::size_t start = bytes.find(char(ctl::STX)); start != std::string::npos;
         start = bytes.find(char(ctl::STX), start + 1)) {
        FrameReader reader(FrameReader::Kind::Answer);
        for (std::size_t i = start; i < bytes.size(); ++i) {
            const auto status = reader.feed(static_cast<uint8_t>(bytes[i]));
            if (status == FrameReader::Status::NeedMore)
                continue;
            if (status == FrameReader::Status::Good) {
                const auto answer = decodeAnswer(reader.message());
                if (answer && answer->tillNumber == tillNumber &&
                    answer->status == kStatusAccepted && answer->paymentMode == paymentMode)
                    return true;
            }
            break;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.byte();
    Request request;
    static constexpr TransactionType types[] = {TransactionType::Debit, TransactionType::Credit,
                                                TransactionType::Cancellation,
                                                TransactionType::Duplicate};
    request.type = types[flags & 3];
    request.tillNumber = 1 + in.byte() % 99;
    request.amountCents =
        ((in.byte() << 16) | (in.byte() << 8) | in.byte()) % (kMaxAmountCents + 1);
    request.paymentMode = (flags & 0x40) ? kChequePaymentMode : '1';
    const uint8_t when = in.byte();

    std::deque<Group> groups;
    while (!in.done() && groups.size() < 64) {
        Group group(in.byte() % 4);
        for (Chunk &chunk : group) {
            const uint8_t delay = in.byte();
            chunk.after = delay == 255 ? Duration(std::chrono::seconds(200))
                                       : Duration(std::chrono::milliseconds(delay * 10));
            chunk.bytes = in.bytes(in.byte() % 100);
        }
        groups.push_back(std::move(group));
    }

    FakeClock clock;
    FuzzedLine line(clock, std::move(groups));
    if (flags & 0x04)
        line.failWriteAt(when % 8);
    if (flags & 0x08)
        line.readErrorAt(std::chrono::milliseconds(when * 37));

    CollectTrace trace;
    SessionHooks hooks;
    // A stop from a point of the fake time on, seen at the session's next step.
    if (flags & 0x10)
        hooks.stopRequested = [&clock, when] {
            return clock.elapsed() >= std::chrono::milliseconds(when * 20);
        };
    if (flags & 0x20)
        hooks.trace = &trace;

    const Duration answerTimeout = (flags & 0x80) ? Duration(std::chrono::seconds(5)) : T_ANSWER;
    Session session(line, clock, hooks);
    const Outcome outcome = session.run(request, answerTimeout);

    const auto result = static_cast<int32_t>(outcome.result);
    check(result >= 1 && result <= 7, "a result of the closed list");
    // Three tries of each step at most, each bounded: the request ends in bounded time.
    check(clock.elapsed() < std::chrono::hours(1), "ends in bounded time");
    if (outcome.result == TransactionResult::Accepted) {
        check(line.written().find(frame(encodeRequest(request))) != std::string::npos,
              "the request was sent");
        check(containsAcceptedAnswer(line.delivered(), request.tillNumber, outcome.paymentMode),
              "an accepted answer for the till came back");
    }
    return 0;
}
