// The Windows back end of the serial port: the Win32 communications API with
// overlapped reads and writes, so that a wait for a byte ends at once for a
// byte, a deadline or a wake-up, without polling.
#include "serial_port.h"

#include "port_names.h"

#include <algorithm>

#include <windows.h>

namespace vantelo {

namespace {

// How long a write may take beyond its line time before the port counts as stuck.
constexpr Duration kWriteMargin = std::chrono::seconds(1);
// A read's own timeout is at most this long; a longer wait is several reads.
constexpr DWORD kLongestReadMs = 60'000;
// How long beyond its own timeout a read may stay pending before it is cancelled.
constexpr DWORD kReadGraceMs = 1'000;

// Milliseconds until the deadline, rounded up so that a read does not end
// just before it and spin; 0 once it has passed.
DWORD millisecondsUntil(TimePoint deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<long long>(ms, kLongestReadMs));
}

std::wstring widen(const std::string &text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string systemText(DWORD error) {
    char *text = nullptr;
    const DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = size && text ? std::string(text, size) : "error " + std::to_string(error);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

std::string lastErrorText(const std::string &what) {
    return what + ": " + systemText(GetLastError());
}

} // namespace

struct SerialPort::Handles {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE readDone = nullptr;      // manual-reset, the overlapped read's
    HANDLE writeDone = nullptr;     // manual-reset, the overlapped write's
    HANDLE wakeUp = nullptr;        // auto-reset: one wake-up ends one wait
    DWORD readTimeoutMs = MAXDWORD; // the read timeout the device is set to

    ~Handles() {
        for (HANDLE event : {readDone, writeDone, wakeUp})
            if (event)
                CloseHandle(event);
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
    }

    // A read returns as soon as one byte is there, or after timeoutMs with
    // nothing; set only when it changes.
    bool setReadTimeout(DWORD timeoutMs) {
        if (timeoutMs == readTimeoutMs)
            return true;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = timeoutMs;
        // Writes: no timeout of the driver; write() waits with its own.
        if (!SetCommTimeouts(device, &timeouts))
            return false;
        readTimeoutMs = timeoutMs;
        return true;
    }
};

DcbFields dcbFields(const LineSettings &s) {
    DcbFields f;
    f.baudRate = static_cast<std::uint32_t>(s.speed); // any value: the driver says if it can
    f.byteSize = static_cast<std::uint8_t>(s.dataBits);
    switch (static_cast<Parity>(s.parity)) {
    case Parity::Even:
        f.parity = EVENPARITY;
        break;
    case Parity::Odd:
        f.parity = ODDPARITY;
        break;
    case Parity::None:
        f.parity = NOPARITY;
        break;
    case Parity::Mark:
        f.parity = MARKPARITY;
        break;
    case Parity::Space:
        f.parity = SPACEPARITY;
        break;
    }
    switch (static_cast<StopBits>(s.stopBits)) {
    case StopBits::One:
        f.stopBits = ONESTOPBIT;
        break;
    case StopBits::OneAndHalf:
        f.stopBits = ONE5STOPBITS;
        break;
    case StopBits::Two:
        f.stopBits = TWOSTOPBITS;
        break;
    }
    return f;
}

namespace {

// Raw binary line: no flow control of either kind, the modem lines ignored
// (DTR and RTS raised, as a POSIX open does), parity errors read as NUL,
// which fails the frame, and no abort of pending I/O on a line error.
bool configure(HANDLE device, const LineSettings &settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(device, &dcb))
        return false;
    const DcbFields f = dcbFields(settings);
    dcb.BaudRate = f.baudRate;
    dcb.ByteSize = f.byteSize;
    dcb.Parity = f.parity;
    dcb.StopBits = f.stopBits;
    dcb.fBinary = TRUE;
    dcb.fParity = f.parity != NOPARITY;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = f.parity != NOPARITY;
    dcb.ErrorChar = 0;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return SetCommState(device, &dcb) != 0;
}

} // namespace

SerialPort::Opened SerialPort::open(const LineSettings &settings) {
    Opened opened;
    opened.result = checkLineSettings(settings);
    if (opened.result != InitResult::Ok)
        return opened;
    opened.result = InitResult::OpenFailed;
    const std::string path = devicePath(settings.portNumber);
    auto handles = std::make_unique<Handles>();
    // No sharing: a second opener is refused while we hold the port.
    handles->device = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handles->device == INVALID_HANDLE_VALUE) {
        opened.error = lastErrorText(path);
        return opened;
    }
    if (GetFileType(handles->device) != FILE_TYPE_CHAR) {
        opened.error = path + ": not a serial device";
        return opened;
    }
    if (!configure(handles->device, settings) || !handles->setReadTimeout(0) ||
        !PurgeComm(handles->device, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        opened.error = lastErrorText("configuring the port");
        return opened;
    }
    handles->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles->writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles->wakeUp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!handles->readDone || !handles->writeDone || !handles->wakeUp) {
        opened.error = lastErrorText("creating events");
        return opened;
    }
    opened.result = InitResult::Ok;
    opened.port.reset(new SerialPort(std::move(handles), path, settings));
    return opened;
}

SerialPort::SerialPort(std::unique_ptr<Handles> handles, std::string path,
                       const LineSettings &settings)
    : handles_(std::move(handles)), path_(std::move(path)), settings_(settings) {}

SerialPort::~SerialPort() = default;

IoResult SerialPort::read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) {
    Handles &h = *handles_;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    for (;;) {
        const DWORD timeoutMs = millisecondsUntil(deadline);
        if (!h.setReadTimeout(timeoutMs))
            return {IoStatus::Error, 0};
        OVERLAPPED overlapped{};
        overlapped.hEvent = h.readDone;
        ResetEvent(h.readDone);
        DWORD got = 0;
        if (!ReadFile(h.device, buffer, want, &got, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return {IoStatus::Error, 0}; // the device is gone
            // The read ends by itself at the timeout; the wake-up ends it early.
            const HANDLE events[] = {h.readDone, h.wakeUp};
            const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeoutMs + kReadGraceMs);
            if (woke != WAIT_OBJECT_0)
                CancelIoEx(h.device, &overlapped);
            // A cancelled read may still have taken bytes: they are kept.
            if (!GetOverlappedResult(h.device, &overlapped, &got, TRUE) &&
                GetLastError() != ERROR_OPERATION_ABORTED)
                return {IoStatus::Error, 0};
            if (got == 0 && woke == WAIT_OBJECT_0 + 1)
                return {IoStatus::Woken, 0};
        }
        if (got > 0)
            return {IoStatus::Ok, got};
        if (timeoutMs == 0 || millisecondsUntil(deadline) == 0)
            return {IoStatus::Timeout, 0};
        // Ended early with nothing (a longer wait than one read's timeout): again.
    }
}

IoResult SerialPort::write(const std::uint8_t *bytes, std::size_t size) {
    Handles &h = *handles_;
    const TimePoint deadline = std::chrono::steady_clock::now() + lineTime(size) + kWriteMargin;
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = h.writeDone;
        ResetEvent(h.writeDone);
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, MAXDWORD));
        if (!WriteFile(h.device, bytes + done, chunk, &wrote, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return {IoStatus::Error, done};
            if (WaitForSingleObject(h.writeDone, millisecondsUntil(deadline)) != WAIT_OBJECT_0)
                CancelIoEx(h.device, &overlapped); // the line does not take the bytes
            if (!GetOverlappedResult(h.device, &overlapped, &wrote, TRUE))
                return {IoStatus::Error, done + wrote};
        }
        done += wrote;
        if (wrote == 0 && millisecondsUntil(deadline) == 0)
            return {IoStatus::Error, done};
    }
    return {IoStatus::Ok, done};
}

void SerialPort::discardInput() {
    PurgeComm(handles_->device, PURGE_RXCLEAR);
}

void SerialPort::wake() {
    SetEvent(handles_->wakeUp);
}

Duration SerialPort::lineTime(std::size_t size) const {
    return vantelo::lineTime(settings_, size);
}

} // namespace vantelo
