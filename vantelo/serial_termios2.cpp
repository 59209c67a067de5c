// The termios2 ioctls, which set any speed (BOTHER). <asm/termbits.h> and
// <termios.h> define the same names differently: this file sees only the first.
#include "serial_port.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vantelo {

static_assert(BOTHER == kBotherFlag, "line_framing.h has the flags of <asm/termbits.h>");

bool applyLineFlags(int fd, const LineFlags &flags) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false; // not a serial device
    tio.c_iflag = flags.iflag;
    tio.c_oflag = flags.oflag;
    tio.c_cflag = flags.cflag;
    tio.c_lflag = flags.lflag;
    tio.c_ispeed = flags.speed;
    tio.c_ospeed = flags.speed;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

std::optional<LineFlags> readLineFlags(int fd) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return std::nullopt;
    return LineFlags{tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_ospeed};
}

bool discardDeviceInput(int fd) {
    return ioctl(fd, TCFLSH, TCIFLUSH) == 0;
}

} // namespace vantelo
