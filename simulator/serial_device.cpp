// termios2 (for BOTHER: any speed, including 14400, 56000, 128000, 256000).
// <asm/termbits.h> clashes with <termios.h>, so this file keeps to the former.
#include "serial_device.h"

#include "line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace simulator {

static_assert(vantelo::kParityEnable == PARENB && vantelo::kParityOdd == PARODD &&
                  vantelo::kParitySticky == CMSPAR && vantelo::kCharacterSizes[0] == CS5 &&
                  vantelo::kCharacterSizes[3] == CS8 && vantelo::kTwoStopBits == CSTOPB &&
                  vantelo::kReceiverOn == CREAD && vantelo::kModemLinesIgnored == CLOCAL &&
                  vantelo::kBotherFlag == BOTHER && vantelo::kIgnoreBreak == IGNBRK &&
                  vantelo::kCheckParity == INPCK,
              "line_framing.h has the flags of <asm/termbits.h>");

void configureSerialDevice(int fd, const Options &options) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        throw LineError(std::string("not a serial device: ") + std::strerror(errno));

    // The library's own framing: raw, no flow control, any speed.
    const vantelo::LineFlags flags =
        vantelo::lineFlags(options.speed, options.dataBits, options.parity, options.stopBits);
    tio.c_iflag = flags.iflag;
    tio.c_oflag = flags.oflag;
    tio.c_cflag = flags.cflag;
    tio.c_lflag = flags.lflag;
    tio.c_ispeed = flags.speed;
    tio.c_ospeed = flags.speed;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0)
        throw LineError(std::string("the device refuses these settings: ") + std::strerror(errno));
    ioctl(fd, TCFLSH, TCIOFLUSH);
}

} // namespace simulator
