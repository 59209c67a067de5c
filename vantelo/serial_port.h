// The serial port: the only part of the library that knows the system's serial
// interface. One back end per system behind the same class: serial_port.cpp
// (termios2, poll) and serial_win32.cpp (the Win32 communications API).
#pragma once

#include "byte_stream.h"
#include "line_framing.h"
#include "port.h"
#include "results.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantelo {

inline constexpr std::array<int, 15> kSpeeds = {110,   300,   600,    1200,   2400,
                                                4800,  9600,  14400,  19200,  38400,
                                                56000, 57600, 115200, 128000, 256000};

// Checks the arguments in the order port, speed, data bits, parity, stop bits
// and gives the first fault, or Ok. One and a half stop bits go only with 5
// data bits, two only with 6 to 8.
InitResult checkLineSettings(const LineSettings &settings);
// The outcome code of a settings fault that checkLineSettings gave.
OutcomeCode settingsOutcome(InitResult fault);
// The words for a settings fault that checkLineSettings gave, with the value
// refused ("speed 9601 is not one of the fifteen speeds"): the outcome's text,
// and what the programs that read line options refuse them with.
std::string lineSettingsText(InitResult fault, const LineSettings &settings);

// How long size characters take on the line with these settings: start bit,
// data bits, parity bit and stop bits at the speed.
Duration lineTime(const LineSettings &settings, std::size_t size);

#if defined(_WIN32)
// The fields of the Win32 DCB that the settings decide (DCB values: NOPARITY,
// ONE5STOPBITS, ...); flow control is off and the modem lines are ignored.
struct DcbFields {
    std::uint32_t baudRate = 0;
    std::uint8_t byteSize = 0;
    std::uint8_t parity = 0;
    std::uint8_t stopBits = 0;
};
// The settings must pass checkLineSettings.
DcbFields dcbFields(const LineSettings &settings);
#else
// Raw mode, no flow control, modem lines ignored, the speed as BOTHER.
// The settings must pass checkLineSettings.
LineFlags lineFlags(const LineSettings &settings);
#endif

class SerialPort final : public Port {
public:
    struct Opened {
        InitResult result = InitResult::OpenFailed;
        std::unique_ptr<SerialPort> port; // set when result is Ok
        // Why: the settings' fault, or what kept the device from opening
        // (NoDevice, DeviceBusy, PermissionDenied, NotSerial, OpenFailed).
        OutcomeCode outcome = OutcomeCode::OpenFailed;
        std::string path;  // the device tried, once the settings passed
        std::string error; // the system's reason, as it said it
    };

    // Checks the settings, then opens the device for exclusive use (a second
    // opener is refused, root included), configures it and discards its input.
    static Opened open(const LineSettings &settings);
    // The same for the device named, not the one COM<n> names now.
    static Opened open(const LineSettings &settings, const std::string &path);
    ~SerialPort() override;

    // Bytes already there are returned at once, a wake pending or not; a read
    // that has to wait returns Woken, with nothing read, once wake() has been
    // called since the last read that returned Woken (or since clearWake()),
    // before or during the wait. TimePoint::max() waits with no timer at all.
    IoResult read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) override;
    IoResult write(const std::uint8_t *bytes, std::size_t size) override;
    void discardInput() override;
    Duration lineTime(std::size_t size) const override;

    // Makes a pending or the next read return Woken. Safe from any thread (on
    // Linux also from a signal handler: it only writes to an eventfd).
    void wake() override;
    // Forgets a wake that no read has seen yet.
    void clearWake() override;

    const std::string &path() const override { return path_; }
    // The system's reason for the last failed read or write ("Input/output error").
    const std::string &lastError() const override { return lastError_; }

#if defined(_WIN32)
private:
    struct Handles; // the device, the events of its overlapped I/O and the wake event
    SerialPort(std::unique_ptr<Handles> handles, std::string path, const LineSettings &settings);
    IoResult failed(std::size_t count, unsigned long error);

    std::unique_ptr<Handles> handles_;
#else
    // What the device reports it is set to.
    std::optional<LineFlags> deviceFlags() const;
    // In a child process after fork: closes the child's copies of the
    // descriptors, leaving the line's settings and lock to the parent.
    void abandonInChild() override;

private:
    SerialPort(int fd, int wakeFd, std::string path, const LineSettings &settings);
    IoResult failed(std::size_t count);

    int fd_;
    int wakeFd_;
#endif
    std::string lastError_;
    std::string path_;
    LineSettings settings_;
};

#if !defined(_WIN32)
// termios2 access, kept in its own file: <asm/termbits.h> clashes with <termios.h>.
bool applyLineFlags(int fd, const LineFlags &flags);
std::optional<LineFlags> readLineFlags(int fd);
bool discardDeviceInput(int fd);

#endif

} // namespace vantelo
