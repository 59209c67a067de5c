// The least a terminal can do for one debit: on a new pseudo-terminal, read
// the cash register's bytes and write the terminal's, in the same turns and
// with the same byte counts as the real exchange, without looking at them.
// It prints the device path on a line, then serves exchanges until killed.
// The benchmark measures the library against this floor.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int line = -1;

void raw(int fd) {
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
}

// Reads exactly n bytes; false when the peer is gone.
bool readBytes(std::size_t n) {
    char buffer[64];
    while (n > 0) {
        pollfd p{line, POLLIN, 0};
        if (poll(&p, 1, -1) < 0)
            return false;
        const auto got = read(line, buffer, n < sizeof buffer ? n : sizeof buffer);
        if (got <= 0)
            return false;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void writeBytes(const std::string &bytes) {
    [[maybe_unused]] const auto n = write(line, bytes.data(), bytes.size());
}

} // namespace

int main() {
    line = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (line < 0 || grantpt(line) != 0 || unlockpt(line) != 0 ||
        ptsname_r(line, name, sizeof name) != 0)
        return 1;
    raw(line);
    const int hold = open(name, O_RDWR | O_NOCTTY); // the line stays up between openers
    raw(hold);
    std::printf("%s\n", name);
    std::fflush(stdout);

    // The answer frame: STX, 25 characters, ETX, check byte.
    const std::string answer = "\x02"
                               "010000012501978          "
                               "\x03"
                               "\x33";
    for (;;) {
        if (!readBytes(1)) // ENQ
            return 0;
        writeBytes("\x06");
        if (!readBytes(29)) // the request frame
            return 0;
        writeBytes("\x06");
        if (!readBytes(1)) // EOT
            return 0;
        writeBytes("\x05");
        if (!readBytes(1)) // ACK
            return 0;
        writeBytes(answer);
        if (!readBytes(1)) // ACK
            return 0;
        writeBytes("\x04");
    }
}
