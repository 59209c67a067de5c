// The port the entry points hold: a byte stream that can be woken, whatever
// is behind it (a serial device, or a terminal behind a serial device
// server). The session sees only the ByteStream part.
#pragma once

#include "byte_stream.h"
#include "results.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantelo {

struct LineSettings;
class CaptureFile;

class Port : public ByteStream {
public:
    // Makes a pending or the next read return Woken. Safe from any thread.
    virtual void wake() = 0;
    // Forgets a wake that no read has seen yet.
    virtual void clearWake() = 0;
    // The device path or URL the port was opened on.
    virtual const std::string &path() const = 0;
    // The reason for the last failed read or write ("Input/output error").
    virtual const std::string &lastError() const = 0;
#if !defined(_WIN32)
    // In a child process after fork: closes the child's copies of the
    // descriptors and says nothing on the line, leaving the device, its
    // settings and the connection to the parent.
    virtual void abandonInChild() = 0;
#endif
};

struct PortOpened {
    InitResult result = InitResult::OpenFailed;
    std::unique_ptr<Port> port; // set when result is Ok
    // Why: the settings' fault, or what kept the device from opening.
    OutcomeCode outcome = OutcomeCode::OpenFailed;
    std::string path;   // the device or URL tried, once the settings passed
    std::string error;  // the system's or the server's reason
    std::string detail; // for the trace once open: the address reached, the negotiation
};

// Checks the settings, then opens what COM<n> names: a socket:// or rfc2217://
// URL connects to a serial device server, anything else is a serial device.
PortOpened openPort(const LineSettings &settings);
// The same for the device or URL named, not the one COM<n> names now.
PortOpened openPort(const LineSettings &settings, const std::string &path);

// The remote back end (tcp_port.cpp); the settings have passed the checks.
PortOpened openRemotePort(const std::string &url, const LineSettings &settings);

// Ends a connection to a device server under way, its name look-up and its
// negotiation included, at once (the opening gives OutcomeCode::Stopped).
// Safe from any thread and from a signal handler.
void stopConnecting();
// Forgets an earlier stopConnecting(): called before an opening.
void clearConnectStop();

// The link's port: it remembers the device and the settings, closes the
// device as soon as a read or write fails (the adapter pulled out, the server
// gone), and opens the same device again when asked before a request.
class LinePort final : public Port {
public:
    // Opens the port; on success the result's port is a LinePort.
    static PortOpened open(const LineSettings &settings);
    ~LinePort() override;

    // After a line lost: opens the same device again with the same settings.
    // Nothing when the port is open (again); the failure otherwise. A
    // stopConnecting() meanwhile ends a connection under way, as does a stop
    // request seen before it (then nothing is tried: OutcomeCode::Stopped).
    std::optional<PortOpened> reopenIfLost(const std::function<bool()> &stopRequested = {});
    bool lost() const;
    // A connection to a device server over which a request got no byte back
    // is closed, so that the next request connects anew rather than queue
    // behind TCP's back-off on a path that was down. True when it was one.
    bool closeIfRemote(const std::string &why);
    // Bytes read since the port was made, over every device it opened.
    std::uint64_t bytesRead() const { return bytesRead_; }

    // Every chunk read or written from now on goes to the capture as well
    // (null: none). Set before the line's thread starts; only that thread
    // uses it then.
    void setCapture(std::unique_ptr<CaptureFile> capture);
    CaptureFile *capture() const { return capture_.get(); }

    IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) override;
    IoResult write(const std::uint8_t *bytes, std::size_t size) override;
    void discardInput() override;
    Duration lineTime(std::size_t size) const override;
    void wake() override;
    void clearWake() override;
    const std::string &path() const override { return path_; }
    const std::string &lastError() const override { return lastError_; }
#if !defined(_WIN32)
    // Held across fork(), so that the child finds the device whole: the
    // line's thread may be closing or replacing it.
    void lockForFork();
    void unlockAfterFork();
    // In the child, where lockForFork's lock is its own: not taken again.
    void abandonInChild() override;
#endif

private:
    LinePort(std::unique_ptr<Port> device, const LineSettings &settings, std::string name);
    IoResult checked(IoResult result);
    template <typename Work> void captured(Work work);

    // Guards device_ against wake() from another thread while the line's
    // thread closes or replaces it.
    mutable std::mutex mutex_;
    std::unique_ptr<Port> device_; // null once lost
    std::unique_ptr<LineSettings> settings_;
    std::string name_; // the device or URL that COM<n> named at the opening
    std::string path_;
    std::string lastError_;
    std::unique_ptr<CaptureFile> capture_;
    std::uint64_t bytesRead_ = 0; // by the line's thread only
};

} // namespace vantelo
