// The two things the session needs from the outside world: a byte stream with
// deadlines (the serial port, or a scripted line in tests) and a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantelo {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The system's monotonic clock: the one the serial port's deadlines use.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

enum class IoStatus {
    Ok,      // count bytes were read or written
    Timeout, // the deadline passed with nothing read (not an error)
    Error,   // the device failed or vanished
    Woken,   // another thread woke the wait (a stop request): nothing read
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t count = 0;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Waits until at least one byte is there or the deadline (on the clock the
    // stream was made for) has passed; reads at most size bytes.
    virtual IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) = 0;
    // Writes all bytes, or fails.
    virtual IoResult write(const std::uint8_t *bytes, std::size_t size) = 0;
    // Drops whatever has been received and not read yet.
    virtual void discardInput() = 0;
    // How long size bytes take on the line once written: reply deadlines count
    // from the moment the last byte has left, which matters at low speeds.
    virtual Duration lineTime(std::size_t size) const = 0;
};

} // namespace vantelo
