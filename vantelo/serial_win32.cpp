// The Windows back end of the serial port: the Win32 communications API with
// overlapped reads and writes. A wait for input is one outstanding read of one
// byte with no driver timeout, waited for together with the wake event until
// the deadline: it ends at once for a byte, a deadline or a wake-up, without
// polling. What else has arrived by then is taken without waiting.
#include "serial_port.h"

#include "port_clock.h"
#include "port_names.h"
#include "win32_error.h"

#include <algorithm>

#include <windows.h>

namespace vantelo {

namespace {

std::wstring widen(const std::string &text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

} // namespace

struct SerialPort::Handles {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE readDone = nullptr;  // manual-reset, the overlapped read's
    HANDLE writeDone = nullptr; // manual-reset, the overlapped write's
    HANDLE wakeUp = nullptr;    // auto-reset: one wake-up ends one wait
    // The read of one byte that waits for input. It stays outstanding from
    // one read() to the next when a deadline or a wake-up ends the wait, so
    // that a byte arriving meanwhile is kept for the next read().
    OVERLAPPED pendingRead{};
    bool readPending = false;
    std::uint8_t firstByte = 0;

    ~Handles() {
        settlePendingRead();
        for (HANDLE event : {readDone, writeDone, wakeUp})
            if (event)
                CloseHandle(event);
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
    }

    // Cancels the outstanding read and waits until the system lets go of it;
    // true when it had taken its byte all the same.
    bool settlePendingRead() {
        if (!readPending)
            return false;
        readPending = false;
        CancelIoEx(device, &pendingRead);
        DWORD got = 0;
        return GetOverlappedResult(device, &pendingRead, &got, TRUE) && got == 1;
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
    if (!SetCommState(device, &dcb))
        return false;
    // No driver timeouts at all: a read ends when all its bytes are there.
    // The waits of read() and write() keep the deadlines.
    COMMTIMEOUTS timeouts{};
    return SetCommTimeouts(device, &timeouts) != 0;
}

} // namespace

SerialPort::Opened SerialPort::open(const LineSettings &settings) {
    if (checkLineSettings(settings) != InitResult::Ok)
        return open(settings, std::string());
    return open(settings, devicePath(settings.portNumber));
}

SerialPort::Opened SerialPort::open(const LineSettings &settings, const std::string &path) {
    Opened opened;
    opened.result = checkLineSettings(settings);
    if (opened.result != InitResult::Ok) {
        opened.outcome = settingsOutcome(opened.result);
        return opened;
    }
    opened.result = InitResult::OpenFailed;
    opened.path = path;
    const auto fail = [&opened](OutcomeCode outcome, DWORD error) {
        opened.outcome = outcome;
        opened.error = win32ErrorText(error);
        return std::move(opened);
    };
    auto handles = std::make_unique<Handles>();
    // No sharing: a second opener is refused while we hold the port.
    handles->device = CreateFileW(widen(opened.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handles->device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return fail(OutcomeCode::NoDevice, error);
        // A COM port that another program holds is refused with "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return fail(OutcomeCode::DeviceBusy, error);
        default:
            return fail(OutcomeCode::OpenFailed, error);
        }
    }
    if (GetFileType(handles->device) != FILE_TYPE_CHAR)
        return fail(OutcomeCode::NotSerial, ERROR_BAD_DEVICE);
    if (!configure(handles->device, settings))
        return fail(OutcomeCode::NotSerial, GetLastError());
    if (!PurgeComm(handles->device, PURGE_RXCLEAR | PURGE_TXCLEAR))
        return fail(OutcomeCode::OpenFailed, GetLastError());
    handles->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles->writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles->wakeUp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!handles->readDone || !handles->writeDone || !handles->wakeUp)
        return fail(OutcomeCode::OpenFailed, GetLastError());
    opened.result = InitResult::Ok;
    opened.outcome = OutcomeCode::Ok;
    opened.port.reset(new SerialPort(std::move(handles), opened.path, settings));
    return opened;
}

SerialPort::SerialPort(std::unique_ptr<Handles> handles, std::string path,
                       const LineSettings &settings)
    : handles_(std::move(handles)), path_(std::move(path)), settings_(settings) {}

SerialPort::~SerialPort() = default;

IoResult SerialPort::failed(std::size_t count, unsigned long error) {
    lastError_ = win32ErrorText(error);
    return {IoStatus::Error, count};
}

IoResult SerialPort::read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) {
    Handles &h = *handles_;
    if (size == 0)
        return {IoStatus::Ok, 0};
    // Windows cancels a thread's reads when the thread ends. The link's one
    // line thread reads from the port's opening to its closing, so a read
    // left pending should never come back aborted; if one does (a caller's
    // thread read this port and has ended since), it is started again, once.
    for (bool restarted = false;; restarted = true) {
        if (!h.readPending) {
            h.pendingRead = OVERLAPPED{};
            h.pendingRead.hEvent = h.readDone;
            ResetEvent(h.readDone);
            DWORD got = 0;
            if (!ReadFile(h.device, &h.firstByte, 1, &got, &h.pendingRead) &&
                GetLastError() != ERROR_IO_PENDING)
                return failed(0, GetLastError()); // the device is gone
            // Done at once or not, the result comes through GetOverlappedResult.
            h.readPending = true;
        }
        for (;;) {
            const HANDLE events[] = {h.readDone, h.wakeUp};
            const DWORD woke =
                WaitForMultipleObjects(2, events, FALSE, millisecondsUntil(deadline));
            if (woke == WAIT_OBJECT_0)
                break;
            if (woke == WAIT_OBJECT_0 + 1)
                return {IoStatus::Woken, 0};
            if (woke != WAIT_TIMEOUT)
                return failed(0, GetLastError());
            if (millisecondsUntil(deadline) == 0)
                return {IoStatus::Timeout, 0};
            // A deadline beyond one wait's longest: wait again.
        }
        h.readPending = false;
        DWORD got = 0;
        if (GetOverlappedResult(h.device, &h.pendingRead, &got, FALSE)) {
            if (got == 0)
                return failed(0, ERROR_HANDLE_EOF); // the line has ended
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_OPERATION_ABORTED || restarted)
            return failed(0, error);
    }
    buffer[0] = h.firstByte;
    std::size_t total = 1;

    // Whatever else is already there, without waiting: a read of exactly
    // what the driver holds ends at once.
    DWORD errors = 0;
    COMSTAT status{};
    if (size > 1 && ClearCommError(h.device, &errors, &status) && status.cbInQue > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - 1, status.cbInQue));
        OVERLAPPED overlapped{};
        overlapped.hEvent = h.readDone;
        ResetEvent(h.readDone);
        DWORD more = 0;
        if (ReadFile(h.device, buffer + 1, want, &more, &overlapped) ||
            GetLastError() == ERROR_IO_PENDING) {
            if (GetOverlappedResult(h.device, &overlapped, &more, TRUE))
                total += more;
        }
    }
    return {IoStatus::Ok, total};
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
                return failed(done, GetLastError());
            if (WaitForSingleObject(h.writeDone, millisecondsUntil(deadline)) != WAIT_OBJECT_0)
                CancelIoEx(h.device, &overlapped); // the line does not take the bytes
            if (!GetOverlappedResult(h.device, &overlapped, &wrote, TRUE))
                return failed(done + wrote, GetLastError());
        }
        done += wrote;
        if (wrote == 0 && millisecondsUntil(deadline) == 0)
            return failed(done, ERROR_TIMEOUT);
    }
    return {IoStatus::Ok, done};
}

void SerialPort::discardInput() {
    // A byte the outstanding read has taken is input too: dropped with the rest.
    handles_->settlePendingRead();
    PurgeComm(handles_->device, PURGE_RXCLEAR);
}

void SerialPort::wake() {
    SetEvent(handles_->wakeUp);
}

void SerialPort::clearWake() {
    ResetEvent(handles_->wakeUp);
}

Duration SerialPort::lineTime(std::size_t size) const {
    return vantelo::lineTime(settings_, size);
}

} // namespace vantelo
