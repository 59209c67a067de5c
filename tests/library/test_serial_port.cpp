/*
 * Tests the serial layer in two halves. The first half needs no device: it checks how line
 * settings become termios flags, which argument is refused first, how a port number becomes a
 * device path and how a deadline becomes a poll wait. The second half opens a real pseudo
 * terminal: each test builds a Pty for kPort before calling SerialPort::open. That call returns an
 * InitResult, an error text and, on success, the port, on which read-back flags, exclusive
 * opening, raw reads and writes, discarding, line time, a vanished device and wakes are checked.
 */
#include "port_clock.h"
#include "port_names.h"
#include "pty.h"
#include "serial_port.h"
#include "session.h"
#include "simulator_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace vantelo;
using namespace vantelo::testing;
using namespace std::chrono_literals;

namespace {

// The port number every test opens; the test of unopenable devices redirects this same port
// through VANTELO_COM42.
constexpr int kPort = 42;

// Defaults give 9600 bauds, 8 data bits, parity code 3 and stop code 1, which the mapping test
// shows as no parity bits and no CSTOPB.
LineSettings settings(int speed = 9600, int dataBits = 8, int parity = 3, int stopBits = 1) {
    return lineSettings(kPort, speed, dataBits, parity, stopBits);
}

} // namespace

TEST(SerialSettings, MappingOfEveryListValue) {
    // Data bit counts paired with the CSIZE value each must produce.
    const struct {
        int dataBits;
        tcflag_t size;
    } sizes[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};
    // Under termios these are even (PARENB), odd (PARODD), none, mark (CMSPAR with PARODD) and
    // space (CMSPAR alone).
    const struct {
        int code;
        tcflag_t flags;
    } parities[] = {{1, PARENB},
                    {2, PARENB | PARODD},
                    {3, 0},
                    {4, PARENB | CMSPAR | PARODD},
                    {5, PARENB | CMSPAR}};
    // Codes 2 and 3 both set CSTOPB, which termios reads as 1.5 stop bits with CS5 and 2 stop bits
    // otherwise, so code 2 is allowed only with 5 data bits and code 3 only with 6 to 8.
    const struct {
        int code;
        tcflag_t flags;
        bool with5;
        bool with6to8;
    } stops[] = {{1, 0, true, true}, {2, CSTOPB, true, false}, {3, CSTOPB, false, true}};
    int combinations = 0;
    for (int speed : kSpeeds)
        for (const auto &size : sizes)
            for (const auto &parity : parities)
                for (const auto &stop : stops) {
                    const LineSettings s = settings(speed, size.dataBits, parity.code, stop.code);
                    const bool allowed = size.dataBits == 5 ? stop.with5 : stop.with6to8;
                    SCOPED_TRACE(::testing::Message() << speed << " " << size.dataBits << " "
                                                      << parity.code << " " << stop.code);
                    if (!allowed) {
                        EXPECT_EQ(checkLineSettings(s), InitResult::BadStopBits);
                        continue;
                    }
                    // ASSERT, not EXPECT: after an unexpected refusal, every flag check for this
                    // combination would be meaningless.
                    ASSERT_EQ(checkLineSettings(s), InitResult::Ok);
                    ++combinations;
                    const LineFlags f = lineFlags(s);
                    EXPECT_EQ(f.speed, static_cast<std::uint32_t>(speed));
                    // The speed travels as a plain number in f.speed, with the CBAUD bits set to
                    // kBotherFlag instead of a B constant.
                    EXPECT_EQ(f.cflag & CBAUD, kBotherFlag);
                    EXPECT_EQ(f.cflag & CSIZE, size.size);
                    EXPECT_EQ(f.cflag & (PARENB | PARODD | CMSPAR), parity.flags);
                    EXPECT_EQ(f.cflag & CSTOPB, stop.flags);
                    // The receiver is on and modem lines are ignored; neither hardware nor
                    // software flow control nor any input translation may touch the bytes.
                    EXPECT_EQ(f.cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
                    EXPECT_EQ(f.cflag & CRTSCTS, 0u);
                    EXPECT_EQ(f.iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP |
                                         PARMRK | BRKINT),
                              0u);
                    // Input parity checking is off only for code 3, the one without a parity bit.
                    EXPECT_EQ(f.iflag & INPCK, parity.code == 3 ? 0u : tcflag_t(INPCK));
                    // Raw output and a non-canonical line with no echo or signal characters, so
                    // control codes pass both ways untouched.
                    EXPECT_EQ(f.oflag & OPOST, 0u);
                    EXPECT_EQ(f.lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
                }
    // 15 speeds x 5 parities x (5 data bits: 2 stop codes + 6..8: 2 stop codes each).
    EXPECT_EQ(combinations, 15 * 5 * 8);
}

// A row that breaks several rules must get the error of the first bad field, in the order port,
// speed, data bits, parity, stop bits; ports 1 and 99 pass, while 0, 100 and -1 do not.
TEST(SerialSettings, RefusedArgumentsInTheirOrder) {
    const struct {
        int port, speed, dataBits, parity, stopBits;
        InitResult result;
    } cases[] = {
        {0, 9600, 8, 3, 1, InitResult::BadPort},
        {100, 9600, 8, 3, 1, InitResult::BadPort},
        {-1, 1, 1, 1, 1, InitResult::BadPort}, // port first
        {1, 9601, 8, 3, 1, InitResult::BadSpeed},
        {1, 0, 8, 3, 1, InitResult::BadSpeed},
        {1, 230400, 4, 0, 0, InitResult::BadSpeed}, // then speed
        {1, 9600, 4, 3, 1, InitResult::BadDataBits},
        {1, 9600, 9, 0, 0, InitResult::BadDataBits}, // then data bits
        {1, 9600, 8, 0, 1, InitResult::BadParity},
        {1, 9600, 8, 6, 0, InitResult::BadParity}, // then parity
        {1, 9600, 8, 3, 0, InitResult::BadStopBits},
        {1, 9600, 8, 3, 4, InitResult::BadStopBits},
        {1, 9600, 8, 3, 2, InitResult::BadStopBits}, // 1.5 only with 5 data bits
        {1, 9600, 5, 3, 3, InitResult::BadStopBits}, // 2 only with 6..8
        {99, 256000, 5, 5, 2, InitResult::Ok},
        {1, 110, 6, 4, 3, InitResult::Ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.port << " " << c.speed << " " << c.dataBits << " "
                                          << c.parity << " " << c.stopBits);
        EXPECT_EQ(checkLineSettings(lineSettings(c.port, c.speed, c.dataBits, c.parity, c.stopBits)),
                  c.result);
    }
}

// Only names are made here: no device is opened. The user's own VANTELO_COM1
// (the README suggests one) must not change the result.
TEST(SerialSettings, DevicePathFromTheEnvironment) {
    using concert_test::ScopedEnv;
    {
        // With both variables removed, port n maps to /dev/ttyS(n-1): port 1 gives ttyS0 and port
        // 7 gives ttyS6.
        ScopedEnv com1("VANTELO_COM1", std::nullopt);
        ScopedEnv com7("VANTELO_COM7", std::nullopt);
        EXPECT_EQ(devicePath(1), "/dev/ttyS0");
        EXPECT_EQ(devicePath(7), "/dev/ttyS6");
    }
    {
        ScopedEnv com7("VANTELO_COM7", "/dev/ttyACM3");
        EXPECT_EQ(devicePath(7), "/dev/ttyACM3");
    }
    {
        // An empty value counts as unset, so the built-in name comes back.
        ScopedEnv com7("VANTELO_COM7", "");
        EXPECT_EQ(devicePath(7), "/dev/ttyS6");
    }
}

// The wait the serial and TCP ports ask of poll for a deadline: forever
// without one, nothing once it has passed, at most a minute (a longer
// deadline is waited for in steps).
TEST(PortClock, DeadlineAsPollMilliseconds) {
    const TimePoint now = std::chrono::steady_clock::now();
    // No deadline gives -1, which poll takes as wait forever; a past deadline gives 0, a check
    // without waiting.
    EXPECT_EQ(millisecondsUntil(TimePoint::max()), -1);
    EXPECT_EQ(millisecondsUntil(now - 1ms), 0);
    // Ten hours away is capped at 60,000 ms.
    EXPECT_EQ(millisecondsUntil(now + 10h), 60'000);
    // A fresh now keeps the loss small, but some time passes and the value may round down, hence a
    // range rather than an exact 59,000.
    const int inAMinute = millisecondsUntil(std::chrono::steady_clock::now() + 59s);
    EXPECT_GT(inAMinute, 58'000);
    EXPECT_LE(inAMinute, 59'000);
}

TEST(SerialPort, SettingsReadBackFromThePty) {
    Pty pty(kPort);
    for (int speed : kSpeeds) {
        SCOPED_TRACE(speed);
        // Each iteration's port closes when opened leaves scope, so the next open is not refused
        // as a second opener.
        auto opened = SerialPort::open(settings(speed));
        ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
        // deviceFlags reads the settings from the device itself and is empty if that fails, hence
        // the ASSERT before dereferencing.
        const auto f = opened.port->deviceFlags();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->speed, static_cast<std::uint32_t>(speed));
        EXPECT_EQ(f->cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(f->cflag & CRTSCTS, 0u);
        EXPECT_EQ(f->iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(f->lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(f->oflag & OPOST, 0u);
    }
    // A pty forces CS8 without PARENB but keeps the rest of the framing.
    const struct {
        LineSettings s;
        tcflag_t kept;
    } framings[] = {
        {settings(9600, 7, 2, 1), PARODD},
        {settings(9600, 8, 4, 3), CMSPAR | PARODD | CSTOPB},
        {settings(9600, 7, 5, 3), CMSPAR | CSTOPB},
        {settings(9600, 5, 1, 2), CSTOPB},
        {settings(9600, 8, 3, 1), 0},
    };
    // The kept bits are the requested ones minus PARENB and CSIZE: parity code 2 (PARENB with
    // PARODD) keeps only PARODD.
    for (const auto &framing : framings) {
        auto opened = SerialPort::open(framing.s);
        ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
        const auto f = opened.port->deviceFlags();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->cflag & (CMSPAR | PARODD | CSTOPB), framing.kept);
    }
}

TEST(SerialPort, SecondOpenerIsRefusedEvenAsRoot) {
    Pty pty(kPort);
    auto first = SerialPort::open(settings());
    ASSERT_EQ(first.result, InitResult::Ok) << first.error;
    // A different speed is asked, so the later speed check shows the refused opener did not
    // reconfigure the device.
    auto second = SerialPort::open(settings(19200));
    EXPECT_EQ(second.result, InitResult::OpenFailed);
    EXPECT_FALSE(second.port);
    // The refused opener changed nothing.
    EXPECT_EQ(first.port->deviceFlags()->speed, 9600u);
    // A clean close leaves the port open to anyone (root ignores the flag;
    // anyone else is refused by it).
    const auto exclusive = [&pty] {
        // A raw nonblocking open of the same path returns 1 on EBUSY (the exclusive flag refusing
        // a non-root user). It returns -1 on any other open failure, and otherwise the TIOCGEXCL
        // value; flag starts at -1, so a failed ioctl reads as neither 0 nor 1.
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno == EBUSY ? 1 : -1;
        int flag = -1;
        ioctl(fd, TIOCGEXCL, &flag);
        ::close(fd);
        return flag;
    };
    // While the first port is open the result is 1 either way: the flag reads set for root, and
    // EBUSY comes back for anyone else.
    EXPECT_EQ(exclusive(), 1);
    // Destroying the port must clear the exclusive flag, so the raw open then succeeds and reads
    // 0.
    first.port.reset();
    EXPECT_EQ(exclusive(), 0);
    auto again = SerialPort::open(settings());
    EXPECT_EQ(again.result, InitResult::Ok) << again.error;
}

TEST(SerialPort, DevicesThatCannotBeOpened) {
    {
        concert_test::ScopedEnv com("VANTELO_COM42", "/nonexistent/ttyX");
        EXPECT_EQ(SerialPort::open(settings()).result, InitResult::OpenFailed);
    }
    // A regular file holding "keep" is offered as the device; reading it back afterwards shows the
    // failed open neither truncated nor wrote it.
    const std::string file = ::testing::TempDir() + "vantelo_not_a_tty";
    { std::ofstream(file) << "keep"; }
    {
        concert_test::ScopedEnv com("VANTELO_COM42", file);
        EXPECT_EQ(SerialPort::open(settings()).result, InitResult::OpenFailed);
    }
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    std::remove(file.c_str());
}

TEST(SerialPort, ReadsWritesAndDiscardsOnOpening) {
    Pty pty(kPort);
    pty.send("stale"); // before the port is opened: discarded
    // Waiting until the bytes are readable makes sure it is the discard on opening that removes
    // them, not a late arrival.
    ASSERT_TRUE(pty.waitForInput(2s));
    auto opened = SerialPort::open(settings(115200));
    ASSERT_EQ(opened.result, InitResult::Ok) << opened.error;
    SerialPort &port = *opened.port;
    std::uint8_t buffer[64];

    const auto start = std::chrono::steady_clock::now();
    // With the stale bytes dropped nothing is pending, so the read times out and returns no
    // earlier than its 50 ms deadline.
    EXPECT_EQ(port.read(buffer, sizeof buffer, start + 50ms).status, IoStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now(), start + 50ms); // not before its deadline

    const std::string bytes = frame("0100001250010978          ");
    ASSERT_EQ(port.write(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()).status,
              IoStatus::Ok);
    EXPECT_EQ(pty.receive(bytes.size(), 2s), bytes);

    // ACK, STX, ETX and ENQ must reach the reader exactly as sent.
    pty.send(std::string("\x06\x02\x03\x05", 4)); // no translation of control codes
    std::string got;
    // The pty may deliver the bytes over several reads, so the loop appends until all four have
    // come.
    while (got.size() < 4) {
        const IoResult r = port.read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 2s);
        ASSERT_EQ(r.status, IoStatus::Ok);
        got.append(reinterpret_cast<char *>(buffer), r.count);
    }
    EXPECT_EQ(got, std::string("\x06\x02\x03\x05", 4));

    pty.send("xyz");
    ASSERT_TRUE(pty.waitForInput(2s));
    // The pending xyz is dropped here, so the next read returns the NAK byte alone.
    port.discardInput();
    pty.send("\x15");
    const IoResult r = port.read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 2s);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), r.count), "\x15");
}

TEST(SerialPort, LineTimeFollowsTheFraming) {
    Pty pty(kPort);
    auto at9600 = SerialPort::open(settings(9600, 8, 1, 1)); // 11 bits a character
    ASSERT_EQ(at9600.result, InitResult::Ok);
    // Parity code 1 adds a parity bit: 1 + 8 + 1 + 1 = 11 bits a character, 65 × 11 = 715 bits,
    // and 715 / 9600 s = 74,479 µs after truncation.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(at9600.port->lineTime(65)),
              74479us); // 65 characters: 74.5 ms
    at9600.port.reset();
    auto at110 = SerialPort::open(settings(110, 5, 3, 2)); // 7.5 bits a character
    ASSERT_EQ(at110.result, InitResult::Ok);
    // 5 data bits, no parity and 1.5 stop bits give 7.5 bits a character; 22 × 7.5 = 165 bits at
    // 110 bauds is exactly 1.5 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at110.port->lineTime(22)),
              1500ms);
}

TEST(SerialPort, VanishedDeviceIsAnErrorNotAHang) {
    Pty pty(kPort);
    auto opened = SerialPort::open(settings());
    ASSERT_EQ(opened.result, InitResult::Ok);
    SerialPort &port = *opened.port;
    std::uint8_t buffer[16];
    // Pulled out while a read waits, or before it starts: an error either way.
    std::thread pull([&] { pty.closeMaster(); });
    // The thread may close the master before or during the read; both orders must give Error long
    // before the 10 s deadline.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer, start + 10s).status, IoStatus::Error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    pull.join();
    // Once the device is gone, a write and any further read must also report Error.
    const std::uint8_t enq = ctl::ENQ;
    EXPECT_EQ(port.write(&enq, 1).status, IoStatus::Error);
    EXPECT_EQ(port.read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 10s).status,
              IoStatus::Error);
}

// Runs a whole Session over a pty whose far side vanishes at three points; before the request is
// delivered the result is RequestFailed, afterwards NotCompleted.
TEST(SerialPort, DeviceVanishingDuringARequest) {
    const Request request{1, 1250, '1', TransactionType::Debit};
    SteadyClock clock;
    struct {
        const char *when;
        int repliesBeforeClosing; // the terminal acknowledges this many writes, then goes
        TransactionResult result;
    } const cases[] = {
        {"before the ENQ", -1, TransactionResult::RequestFailed},
        {"after the ENQ", 0, TransactionResult::RequestFailed},
        {"while waiting for the answer", 2, TransactionResult::NotCompleted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        Pty pty(kPort);
        auto opened = SerialPort::open(settings(115200));
        ASSERT_EQ(opened.result, InitResult::Ok);
        if (c.repliesBeforeClosing < 0)
            pty.closeMaster();
        std::thread terminal([&] {
            if (c.repliesBeforeClosing < 0)
                return;
            // ENQ, then the request frame; each acknowledged.
            const std::size_t sizes[] = {1, kRequestLength + 3};
            // Acknowledges the ENQ and then the request frame, as many as the case asks; a short
            // receive means the session stopped writing, so the loop ends.
            for (int i = 0; i < c.repliesBeforeClosing; ++i) {
                if (pty.receive(sizes[i], 3s).size() != sizes[i])
                    break;
                pty.send("\x06");
            }
            pty.receive(1, 3s); // the ENQ not acknowledged, or the EOT
            pty.closeMaster();
        });
        // With no hooks no stop can be asked for, so only the lost line can end the run before the
        // 60 s answer wait.
        Session session(*opened.port, clock, {});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.run(request, 60s).result, c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        terminal.join();
    }
}

TEST(SerialPort, WakeEndsAWaitingReadAtOnce) {
    Pty pty(kPort);
    auto opened = SerialPort::open(settings());
    ASSERT_EQ(opened.result, InitResult::Ok);
    SerialPort &port = *opened.port;
    std::uint8_t buffer[16];
    const auto far = [] { return std::chrono::steady_clock::now() + 10s; };

    // From another thread while the read waits.
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        port.wake();
    });
    auto start = std::chrono::steady_clock::now();
    // The waker sleeps 50 ms so the read is already waiting; Woken must come long before the 10 s
    // deadline.
    EXPECT_EQ(port.read(buffer, sizeof buffer, far()).status, IoStatus::Woken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    waker.join();

    // Before the read: seen once, then the read waits as usual.
    port.wake();
    // Two wakes before a read count as one: the first read returns Woken at once, and the next
    // waits out its 50 ms and times out.
    port.wake();
    EXPECT_EQ(port.read(buffer, sizeof buffer, far()).status, IoStatus::Woken);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer, start + 50ms).status, IoStatus::Timeout);

    // Forgotten by clearWake; data still reads.
    port.wake();
    // clearWake drops the pending wake, so the read waits for and returns the one byte sent.
    port.clearWake();
    pty.send("\x06");
    const IoResult r = port.read(buffer, sizeof buffer, far());
    EXPECT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.count, 1u);
}
