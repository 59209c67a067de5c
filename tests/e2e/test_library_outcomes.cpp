// The outcome of the last call: its code, its text and the parts it names,
// for each way a call can end, and the rules of the text export.
#include "test_library_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string lastText() {
    const int32_t length = GetLastOutcomeText(nullptr, 0);
    std::string text(static_cast<std::size_t>(length) + 1, '?');
    EXPECT_EQ(GetLastOutcomeText(text.data(), static_cast<int32_t>(text.size())), length);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

struct RequestRow {
    const char *name;
    std::vector<std::string> simulator; // arguments; empty name list: no simulator needed
    std::function<int32_t()> call;
    int32_t result;
    int32_t outcome;
    std::string text; // a fragment of the text
    bool stopFirst = false;
};

void PrintTo(const RequestRow &r, std::ostream *os) {
    *os << r.name;
}

int32_t debit(int32_t till, double amount, char card = '1') {
    return DebitCB(till, amount, &card);
}

const RequestRow kRequestRows[] = {
    {"accepted", {}, [] { return debit(1, 12.5); }, VANTELO_TR_ACCEPTED, VANTELO_OUTCOME_ACCEPTED,
     "accepted"},
    {"refused", {"--status", "7"}, [] { return debit(1, 12.5); }, VANTELO_TR_NOT_COMPLETED,
     VANTELO_OUTCOME_REFUSED, "refused by the terminal (status 7)"},
    {"stopped", {}, [] { return debit(1, 12.5); }, VANTELO_TR_NOT_COMPLETED,
     VANTELO_OUTCOME_STOPPED, "stopped by the operator", true},
    {"noAnswer", {"--no-answer"}, [] { return debit(1, 12.5); }, VANTELO_TR_NOT_COMPLETED,
     VANTELO_OUTCOME_NO_ANSWER, "no answer from the terminal within 0.5 s"},
    {"notDelivered", {"--nak-requests", "3"}, [] { return debit(1, 12.5); },
     VANTELO_TR_REQUEST_FAILED, VANTELO_OUTCOME_NOT_DELIVERED,
     "the terminal did not take the request"},
    {"badAnswer", {"--corrupt-answers", "3"}, [] { return debit(1, 12.5); },
     VANTELO_TR_NOT_COMPLETED, VANTELO_OUTCOME_BAD_ANSWER, "bad answer (bad check byte)"},
    {"otherTill", {"--other-till"}, [] { return debit(12, 12.5); }, VANTELO_TR_NOT_COMPLETED,
     VANTELO_OUTCOME_OTHER_TILL, "answer for another till (13)"},
    {"lineLost", {"--hangup-mid-request"}, [] { return debit(1, 12.5); },
     VANTELO_TR_REQUEST_FAILED, VANTELO_OUTCOME_LINE_LOST, "line lost: /dev/pts/"},
    {"badTill", {}, [] { return Cheque(0, 1.0); }, VANTELO_TR_BAD_TILL, VANTELO_OUTCOME_BAD_TILL,
     "till number 0 outside 1 to 99"},
    {"badAmount", {}, [] { return debit(1, -1.0); }, VANTELO_TR_BAD_AMOUNT,
     VANTELO_OUTCOME_BAD_AMOUNT, "amount -1.00 refused"},
    {"badAmountNaN", {}, [] { return debit(1, std::nan("")); }, VANTELO_TR_BAD_AMOUNT,
     VANTELO_OUTCOME_BAD_AMOUNT, "amount not a number refused"},
    {"badAmountInfinity", {}, [] { return debit(1, -HUGE_VAL); }, VANTELO_TR_BAD_AMOUNT,
     VANTELO_OUTCOME_BAD_AMOUNT, "amount minus infinity refused"},
    {"badCardType", {}, [] { return debit(1, 1.0, 'Z'); }, VANTELO_TR_BAD_TYPE,
     VANTELO_OUTCOME_BAD_CARD_TYPE, "card type 'Z' unknown"},
    {"nullCardType", {}, [] { return CreditCB(1, 1.0, nullptr); }, VANTELO_TR_BAD_TYPE,
     VANTELO_OUTCOME_BAD_CARD_TYPE, "no card type"},
};

class RequestOutcome : public LibraryEndToEnd, public testing::WithParamInterface<RequestRow> {};

} // namespace

TEST_P(RequestOutcome, GivesItsCodeAndText) {
    const auto &row = GetParam();
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "0.5");
    start(row.simulator);
    if (row.stopFirst)
        StopTransac();
    const std::string linkDevice = sim().devicePath(); // a hang-up makes the next one anew
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(GetLastOutcome(), row.outcome);
    const std::string text = lastText();
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    // Only a line lost names a device and the system's words, as its text does.
    const std::string device = lastOutcomeString(GetLastOutcomeDevice);
    const std::string message = lastOutcomeString(GetLastOutcomeSystemMessage);
    if (row.outcome == VANTELO_OUTCOME_LINE_LOST) {
        EXPECT_EQ(device, linkDevice);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(text, "line lost: " + device + ": " + message);
    } else {
        EXPECT_EQ(device, "");
        EXPECT_EQ(message, "");
    }
    EXPECT_EQ(GetLastOutcomeCause(), VANTELO_OUTCOME_NONE);
    // The getters and the calls that leave the outcome alone.
    EXPECT_EQ(TestNoDll(), 16);
    StopTransac();
    SetWaitCallback(nullptr);
    EXPECT_EQ(GetLastOutcome(), row.outcome);
    EXPECT_EQ(lastText(), text);
    EXPECT_EQ(lastOutcomeString(GetLastOutcomeDevice), device);
    EXPECT_EQ(lastOutcomeString(GetLastOutcomeSystemMessage), message);
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestOutcome, testing::ValuesIn(kRequestRows),
                         [](const auto &test) { return std::string(test.param.name); });

// The cash register's toolkit sets the user's locale; the texts stay English,
// and a decimal comma in the timeout reads as a point.
TEST_F(LibraryEndToEnd, TextsAndTimeoutIgnoreTheLocale) {
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "0,5");
    start({"--no-answer"});
    ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr)
        << "locale fr_FR.UTF-8 missing: scripts/install-deps.sh generates it";
    EXPECT_EQ(debit(1, -1.0), VANTELO_TR_BAD_AMOUNT);
    EXPECT_EQ(lastText(), "amount -1.00 refused");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(debit(1, 12.5), VANTELO_TR_NOT_COMPLETED);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    const std::string text = lastText();
    std::setlocale(LC_ALL, "C");
    EXPECT_NE(text.find("within 0.5 s"), std::string::npos) << text;
}

// A timeout that cannot be read waits the default time, and the trace says so.
TEST_F(LibraryEndToEnd, AnUnreadableTimeoutIsNotedInTheTrace) {
    const std::string file = testing::TempDir() + "outcome-timeout-" + std::to_string(getpid());
    unlink(file.c_str());
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "abc");
    concert_test::ScopedEnv trace("VANTELO_TRACE", file);
    start();
    EXPECT_EQ(debit(1, 12.5), VANTELO_TR_ACCEPTED);
    std::ifstream in(file);
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(file.c_str());
    EXPECT_NE(lines.find("-- VANTELO_ANSWER_TIMEOUT 'abc' not read: 180 s"), std::string::npos)
        << lines;
}

TEST_F(LibraryEndToEnd, InitialiseAndFinaliseGiveTheirOutcome) {
    start();
    const std::string device = sim().devicePath();
    const std::string file = testing::TempDir() + "outcome-not-a-tty-" + std::to_string(getpid());
    { std::ofstream(file) << "x"; }
    FinaliseConcert();
    // Held by another program: a lock of its own on the device.
    const int holder = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);

    struct {
        const char *name;
        const char *path; // VANTELO_COM9
        int32_t speed, dataBits, parity, stopBits;
        int32_t result, outcome;
        std::string text;
        bool lockFirst = false;
    } const rows[] = {
        {"speed", "", 12345, 8, 3, 1, VANTELO_INIT_BAD_SPEED, VANTELO_OUTCOME_BAD_SPEED,
         "speed 12345 is not one of the fifteen speeds"},
        {"data bits", "", 9600, 9, 3, 1, VANTELO_INIT_BAD_DATA_BITS, VANTELO_OUTCOME_BAD_DATA_BITS,
         "data bits 9"},
        {"parity", "", 9600, 8, 0, 1, VANTELO_INIT_BAD_PARITY, VANTELO_OUTCOME_BAD_PARITY,
         "parity code 0 is not one of 1 even, 2 odd, 3 none, 4 mark, 5 space"},
        {"one and a half stop bits", "", 9600, 8, 3, 2, VANTELO_INIT_BAD_STOP_BITS,
         VANTELO_OUTCOME_BAD_STOP_BITS, "1.5 stop bits are not possible with 8 data bits"},
        {"two stop bits", "", 9600, 5, 3, 3, VANTELO_INIT_BAD_STOP_BITS,
         VANTELO_OUTCOME_BAD_STOP_BITS, "2 stop bits are not possible with 5 data bits"},
        {"stop bits code", "", 9600, 8, 3, 4, VANTELO_INIT_BAD_STOP_BITS,
         VANTELO_OUTCOME_BAD_STOP_BITS,
         "stop bits code 4 is not one of 1 one, 2 one and a half, 3 two"},
        {"missing", "/nonexistent/ttyUSB0", 9600, 8, 3, 1, VANTELO_INIT_OPEN_FAILED,
         VANTELO_OUTCOME_NO_DEVICE, "/nonexistent/ttyUSB0: no such device"},
        {"not a tty", file.c_str(), 9600, 8, 3, 1, VANTELO_INIT_OPEN_FAILED,
         VANTELO_OUTCOME_NOT_SERIAL, file + ": not a serial device ("},
        {"busy", device.c_str(), 9600, 8, 3, 1, VANTELO_INIT_OPEN_FAILED,
         VANTELO_OUTCOME_DEVICE_BUSY, device + ": in use by another program", true},
        {"open", device.c_str(), 9600, 8, 3, 1, VANTELO_INIT_OK, VANTELO_OUTCOME_OK,
         "link open on " + device},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        concert_test::ScopedEnv com("VANTELO_COM9", std::string(row.path));
        if (row.lockFirst) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(InitialiseConcert(9, row.speed, row.dataBits, row.parity, row.stopBits),
                  row.result);
        if (row.lockFirst)
            flock(holder, LOCK_UN);
        EXPECT_EQ(GetLastOutcome(), row.outcome);
        const std::string text = lastText();
        EXPECT_NE(text.find(row.text), std::string::npos) << text;
    }
    EXPECT_EQ(InitialiseConcert(0, 9600, 8, 3, 1), VANTELO_INIT_BAD_PORT);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_BAD_PORT);
    EXPECT_EQ(lastText(), "port 0 outside 1 to 99");
    EXPECT_EQ(FinaliseConcert(), 1);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_OK);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_NOT_CONNECTED);
    EXPECT_EQ(lastText(), "link not open");
    close(holder);
    unlink(file.c_str());
}

namespace {

// A loopback port with nothing listening: bound, then closed.
int closedLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    close(s);
    return ntohs(address.sin_port);
}

} // namespace

// A failed open names its device and, where the text gives them, the system's
// or the server's words: the same as in its text, whatever separators they
// hold; the other outcomes name none.
TEST_F(LibraryEndToEnd, AFailedOpenNamesItsDeviceAndTheSystemsWords) {
    start();
    const std::string device = sim().devicePath();
    // A name with the text's own separators: ": " and brackets.
    const std::string file = testing::TempDir() + "outcome: not (a) tty " + std::to_string(getpid());
    { std::ofstream(file) << "x"; }
    const int port = closedLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string url = "socket://127.0.0.1:" + std::to_string(port);
    FinaliseConcert();
    const int holder = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);

    struct {
        const char *name;
        std::string path; // VANTELO_COM9
        int32_t speed;
        int32_t outcome;
        std::string device, message; // expected
        bool lockFirst = false;
    } const rows[] = {
        {"missing", "/nonexistent/tty USB0", 9600, VANTELO_OUTCOME_NO_DEVICE,
         "/nonexistent/tty USB0", ""},
        {"not a tty", file, 9600, VANTELO_OUTCOME_NOT_SERIAL, file, std::strerror(ENOTTY)},
        {"busy", device, 9600, VANTELO_OUTCOME_DEVICE_BUSY, device, "", true},
        {"server refused", url, 9600, VANTELO_OUTCOME_OPEN_FAILED, url,
         "connection refused: 127.0.0.1:" + std::to_string(port)},
        {"settings refused", device, 12345, VANTELO_OUTCOME_BAD_SPEED, "", ""},
        {"open", device, 9600, VANTELO_OUTCOME_OK, "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        concert_test::ScopedEnv com("VANTELO_COM9", row.path);
        if (row.lockFirst) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        InitialiseConcert(9, row.speed, 8, 3, 1);
        if (row.lockFirst)
            flock(holder, LOCK_UN);
        EXPECT_EQ(GetLastOutcome(), row.outcome);
        const std::string text = lastText();
        EXPECT_EQ(lastOutcomeString(GetLastOutcomeDevice), row.device) << text;
        EXPECT_EQ(lastOutcomeString(GetLastOutcomeSystemMessage), row.message) << text;
        EXPECT_EQ(GetLastOutcomeCause(), VANTELO_OUTCOME_NONE);
        // The text is built from them: the device first, the words in brackets last.
        if (!row.device.empty()) {
            EXPECT_TRUE(text.starts_with(row.device + ": ")) << text;
        }
        if (!row.message.empty()) {
            EXPECT_TRUE(text.ends_with(" (" + row.message + ")")) << text;
        } else {
            EXPECT_FALSE(text.ends_with(")")) << text;
        }
    }
    // Copied as the text is: the whole length, a NUL within the size.
    concert_test::ScopedEnv com("VANTELO_COM9", file);
    InitialiseConcert(9, 9600, 8, 3, 1);
    char buffer[4];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetLastOutcomeDevice(buffer, 3), static_cast<int32_t>(file.size()));
    EXPECT_EQ(std::string(buffer, 4), file.substr(0, 2) + '\0' + '#');
    EXPECT_EQ(GetLastOutcomeSystemMessage(nullptr, 0),
              static_cast<int32_t>(std::strlen(std::strerror(ENOTTY))));
    close(holder);
    unlink(file.c_str());
}

// Root opens a mode-000 file all the same: as root the open is made by a child
// that has become nobody first. The child is forked before any other thread.
TEST(Outcome, PermissionDeniedNamesTheDialoutGroup) {
    const std::string file = testing::TempDir() + "outcome-no-access-" + std::to_string(getpid());
    { std::ofstream(file) << "x"; }
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    concert_test::ScopedEnv com("VANTELO_COM9", file);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(100);
        }
        const int32_t result = InitialiseConcert(9, 9600, 8, 3, 1);
        char text[512];
        GetLastOutcomeText(text, sizeof text);
        [[maybe_unused]] const ssize_t n = write(out[1], text, std::strlen(text));
        // It names the device, and no system words.
        if (lastOutcomeString(GetLastOutcomeDevice) != file ||
            GetLastOutcomeSystemMessage(nullptr, 0) != 0)
            _exit(102);
        _exit(result == VANTELO_INIT_OPEN_FAILED ? GetLastOutcome() : 101);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unlink(file.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), VANTELO_OUTCOME_PERMISSION_DENIED) << text;
    EXPECT_EQ(text, file + ": permission denied; add yourself to the dialout group: sudo adduser "
                           "$USER dialout, then log in again");
}

namespace {

// The exclusive-use flag of a terminal device, read on a descriptor of its
// own; -1 when it cannot be read.
int exclusiveFlag(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? 1 : -1; // not root: the flag refuses this open
    int flag = -1;
    if (ioctl(fd, TIOCGEXCL, &flag) != 0)
        flag = -1;
    close(fd);
    return flag;
}

// The errno of opening path in a child that, when we are root, has become
// nobody first (root ignores the exclusive-use flag); 0 when it opens.
int openErrorAsNobody(const std::string &path) {
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(200);
        _exit(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : errno);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Kills the child, if it still runs, when the test ends.
struct KilledAtEnd {
    pid_t pid;
    ~KilledAtEnd() {
        if (pid > 0 && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
};

} // namespace

// A cash register killed while it holds the port leaves the exclusive-use flag
// on the simulator's pseudo-terminal (its own descriptor keeps the line open);
// the simulator clears it once the cash register's lock has gone, and never
// while it is held. The cash register is forked before any thread and opens
// the port whose path it is sent.
TEST(AbandonedPort, FreedOnceTheCashRegisterIsKilled) {
    int toTill[2];
    int fromTill[2];
    ASSERT_EQ(pipe(toTill), 0);
    ASSERT_EQ(pipe(fromTill), 0);
    const pid_t till = fork();
    ASSERT_GE(till, 0);
    if (till == 0) {
        close(toTill[1]);
        close(fromTill[0]);
        char path[256] = {};
        if (read(toTill[0], path, sizeof path - 1) <= 0)
            _exit(1);
        setenv("VANTELO_COM1", path, 1);
        const char opened = InitialiseConcert(1, 9600, 8, 1, 1) == VANTELO_INIT_OK ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = write(fromTill[1], &opened, 1);
        for (;;)
            pause(); // dies holding the port
    }
    KilledAtEnd killTill{till};
    close(toTill[0]);
    close(fromTill[1]);

    concert_test::SimulatorProcess sim;
    const std::string path = sim.devicePath();
    ASSERT_EQ(chmod(path.c_str(), 0666), 0); // for nobody
    ASSERT_EQ(write(toTill[1], path.data(), path.size()), static_cast<ssize_t>(path.size()));
    close(toTill[1]);
    char opened = 0;
    ASSERT_EQ(read(fromTill[0], &opened, 1), 1);
    close(fromTill[0]);
    ASSERT_EQ(opened, 'y');

    std::this_thread::sleep_for(1200ms); // more than two of the simulator's idle checks
    EXPECT_EQ(exclusiveFlag(path), 1) << "cleared while the cash register holds the port";
    EXPECT_EQ(openErrorAsNobody(path), EBUSY);

    ASSERT_EQ(kill(till, SIGKILL), 0);
    ASSERT_EQ(waitpid(till, nullptr, 0), till);
    killTill.pid = -1;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (exclusiveFlag(path) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(exclusiveFlag(path), 0);
    EXPECT_EQ(openErrorAsNobody(path), 0);
}

TEST(Outcome, TextIsCopiedLikeSnprintfAndKeptPerThread) {
    EXPECT_EQ(DebitCB(0, 1.0, nullptr), VANTELO_TR_NOT_CONNECTED);
    const std::string full = "link not open";
    const auto length = static_cast<int32_t>(full.size());
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetLastOutcomeText(buffer, 0), length);
    EXPECT_EQ(GetLastOutcomeText(buffer, -1), length);
    EXPECT_EQ(buffer[0], '#'); // nothing written
    EXPECT_EQ(GetLastOutcomeText(buffer, 1), length);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    EXPECT_EQ(GetLastOutcomeText(buffer, 5), length);
    EXPECT_STREQ(buffer, "link");
    EXPECT_EQ(buffer[5], '#');

    // Another thread has its own, untouched by this thread's calls.
    int32_t otherCode = -1;
    std::string otherText;
    std::thread([&] {
        otherCode = GetLastOutcome();
        otherText = lastText();
    }).join();
    EXPECT_EQ(otherCode, VANTELO_OUTCOME_NONE);
    EXPECT_EQ(otherText, "no call yet");
    EXPECT_EQ(GetLastOutcome(), VANTELO_OUTCOME_NOT_CONNECTED);
}

// A trace at the file-size limit (RLIMIT_FSIZE) in a caller whose SIGXFSZ
// keeps its default action (ending the process): the opening's note (written
// on the caller's thread) and the request's lines (on the line's) are dropped,
// and the acceptance is reported. In a child, so that the limit stays there,
// forked before any other thread; it is told the simulator's device once that
// runs.
TEST(Outcome, ATraceAtTheFileSizeLimitLosesNoPayment) {
    const std::string tracePath =
        testing::TempDir() + "outcome-size-limit-" + std::to_string(getpid());
    const std::string before = std::string(999, 'p') + "\n";
    { std::ofstream(tracePath) << before; }
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "5");
    int device[2], out[2];
    ASSERT_EQ(pipe(device), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(device[1]);
        close(out[0]);
        std::string path;
        char buffer[256];
        for (ssize_t n; (n = read(device[0], buffer, sizeof buffer)) > 0;)
            path.append(buffer, static_cast<std::size_t>(n));
        setenv("VANTELO_COM1", path.c_str(), 1);
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = before.size();
        setrlimit(RLIMIT_FSIZE, &limit);
        const int32_t opened = InitialiseConcert(1, 9600, 8, 1, 1);
        char card = '1';
        const int32_t debit = DebitCB(1, 12.5, &card);
        FinaliseConcert();
        const std::string said =
            "opened " + std::to_string(opened) + ", debit " + std::to_string(debit);
        [[maybe_unused]] const ssize_t n = write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(device[0]);
    close(out[1]);
    // Closed on every path: the child, told nothing, ends.
    struct Closed {
        int fd;
        ~Closed() { close(fd); }
    };
    std::optional<concert_test::SimulatorProcess> sim;
    {
        const Closed toChild{device[1]};
        sim.emplace();
        const std::string path = sim->devicePath();
        [[maybe_unused]] const ssize_t written = write(device[1], path.data(), path.size());
    }
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::ifstream in(tracePath);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tracePath.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(said, "opened " + std::to_string(VANTELO_INIT_OK) + ", debit " +
                        std::to_string(VANTELO_TR_ACCEPTED));
    EXPECT_EQ(content, before);
    // The simulator prints the request it took on its own time.
    sim->waitForRequests(1, std::chrono::seconds(5));
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].amountCents, 1250);
}
