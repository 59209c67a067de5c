#include "port.h"

#include "capture.h"

#include "port_names.h"
#include "port_url.h"
#include "remote_reasons.h"
#include "serial_port.h"

namespace vantelo {

PortOpened openPort(const LineSettings &settings) {
    if (checkLineSettings(settings) != InitResult::Ok)
        return openPort(settings, std::string());
    return openPort(settings, devicePath(settings.portNumber));
}

PortOpened openPort(const LineSettings &settings, const std::string &path) {
    PortOpened opened;
    opened.result = checkLineSettings(settings);
    if (opened.result != InitResult::Ok) {
        opened.outcome = settingsOutcome(opened.result);
        return opened;
    }
    if (isPortUrl(path))
        return openRemotePort(path, settings);
    SerialPort::Opened serial = SerialPort::open(settings, path);
    opened.result = serial.result;
    opened.port = std::move(serial.port);
    opened.outcome = serial.outcome;
    opened.path = std::move(serial.path);
    opened.error = std::move(serial.error);
    return opened;
}

PortOpened LinePort::open(const LineSettings &settings) {
    if (checkLineSettings(settings) != InitResult::Ok)
        return openPort(settings);
    std::string name = devicePath(settings.portNumber);
    PortOpened opened = openPort(settings, name);
    if (opened.port)
        opened.port.reset(new LinePort(std::move(opened.port), settings, std::move(name)));
    return opened;
}

LinePort::LinePort(std::unique_ptr<Port> device, const LineSettings &settings, std::string name)
    : device_(std::move(device)), settings_(std::make_unique<LineSettings>(settings)),
      name_(std::move(name)), path_(device_->path()) {}

LinePort::~LinePort() = default;

template <typename Work> void LinePort::captured(Work work) {
    // The capture never stops the link: out of memory, it is given up.
    try {
        work();
    } catch (...) {
        capture_.reset();
    }
}

void LinePort::setCapture(std::unique_ptr<CaptureFile> capture) {
    capture_ = std::move(capture);
    if (capture_)
        capture_->setDeferred(true); // written before each read: see writeQueued
}

bool LinePort::lost() const {
    std::lock_guard lock(mutex_);
    return !device_;
}

std::optional<PortOpened> LinePort::reopenIfLost(const std::function<bool()> &stopRequested) {
    if (!lost())
        return std::nullopt;
    // An older stopConnecting() is forgotten; one from now on ends the
    // connection. The stop is looked at after: a stop that comes between the
    // two still reaches the connection, as its stopConnecting() follows.
    clearConnectStop();
    if (stopRequested && stopRequested()) {
        PortOpened stopped;
        stopped.outcome = OutcomeCode::Stopped;
        stopped.path = name_;
        stopped.error = std::string(remoteReasonText(RemoteReason::StoppedConnecting));
        return stopped;
    }
    // The name found at the opening: the environment and the ports file are
    // the caller's, not read again from the line's thread.
    PortOpened opened = openPort(*settings_, name_);
    clearConnectStop();
    if (!opened.port)
        return opened;
    std::lock_guard lock(mutex_);
    device_ = std::move(opened.port);
    path_ = device_->path();
    lastError_.clear();
    return std::nullopt;
}

IoResult LinePort::checked(IoResult result) {
    if (result.status == IoStatus::Error) {
        // Closed at once: a USB adapter gets its device name back only
        // once nobody holds it, and a server takes a new client only then.
        std::unique_ptr<Port> closing;
        {
            std::lock_guard lock(mutex_);
            lastError_ = device_->lastError();
            closing = std::move(device_);
        }
    }
    return result;
}

bool LinePort::closeIfRemote(const std::string &why) {
    if (!device_ || !isPortUrl(name_))
        return false;
    std::unique_ptr<Port> closing;
    std::lock_guard lock(mutex_);
    lastError_ = why;
    closing = std::move(device_);
    return true;
}

IoResult LinePort::read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) {
    // Only the line's thread reads, writes or closes: device_ cannot change here.
    if (!device_)
        return {IoStatus::Error, 0};
    if (capture_)
        captured([this] { capture_->writeQueued(); });
    const IoResult result = checked(device_->read(buffer, size, deadline));
    if (result.status == IoStatus::Ok) {
        bytesRead_ += result.count;
        if (capture_)
            captured([&] { capture_->bytes(CaptureDirection::ToCashRegister, buffer, result.count); });
    }
    return result;
}

IoResult LinePort::write(const std::uint8_t *bytes, std::size_t size) {
    if (!device_)
        return {IoStatus::Error, 0};
    const IoResult result = checked(device_->write(bytes, size));
    // A write that failed may still have sent a first part.
    const std::size_t sent = result.status == IoStatus::Ok ? size : result.count;
    if (capture_ && sent > 0)
        captured([&] { capture_->bytes(CaptureDirection::ToTerminal, bytes, sent); });
    return result;
}

void LinePort::discardInput() {
    if (device_)
        device_->discardInput();
}

Duration LinePort::lineTime(std::size_t size) const {
    return vantelo::lineTime(*settings_, size);
}

#if !defined(_WIN32)
void LinePort::lockForFork() {
    mutex_.lock();
}

void LinePort::unlockAfterFork() {
    mutex_.unlock();
}

void LinePort::abandonInChild() {
    if (device_)
        device_->abandonInChild();
}
#endif

void LinePort::wake() {
    std::lock_guard lock(mutex_);
    if (device_)
        device_->wake();
}

void LinePort::clearWake() {
    std::lock_guard lock(mutex_);
    if (device_)
        device_->clearWake();
}

} // namespace vantelo
