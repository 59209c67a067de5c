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
                  vantelo::kParitySticky == CMSPAR,
              "line_parity.h has the flags of <asm/termbits.h>");

void configureSerialDevice(int fd, const Options &options) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        throw LineError(std::string("not a serial device: ") + std::strerror(errno));

    // Raw: no echo, no line editing, no translation, no flow control.
    tio.c_iflag = IGNBRK;
    if (options.parity != Parity::None)
        tio.c_iflag |= INPCK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CREAD | CLOCAL | BOTHER;
    switch (options.dataBits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    default:
        tio.c_cflag |= CS8;
        break;
    }
    tio.c_cflag |= vantelo::parityFlags(options.parity);
    // CSTOPB means 1.5 stop bits with 5 data bits, 2 otherwise.
    if (options.stopBits != StopBits::One)
        tio.c_cflag |= CSTOPB;
    tio.c_ispeed = static_cast<speed_t>(options.speed);
    tio.c_ospeed = static_cast<speed_t>(options.speed);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0)
        throw LineError(std::string("the device refuses these settings: ") + std::strerror(errno));
    ioctl(fd, TCFLSH, TCIOFLUSH);
}

} // namespace simulator
