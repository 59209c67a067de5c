// The Windows back end's line settings: the DCB fields for each setting, and
// the ports it refuses to open.
#include "port_names.h"
#include "serial_port.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <windows.h>

using namespace vantelo;

// Every speed in kSpeeds, crossed with each parity code and four data-bit and stop-code pairs,
// must pass checkLineSettings. dcbFields must then give the Windows constants: parity 1 even, 2
// odd, 3 none, 4 mark, 5 space; stop code 1 one bit, 2 one and a half, 3 two.
TEST(SerialSettingsWin32, DcbFieldsOfEveryListValue) {
    const struct {
        int code;
        BYTE parity;
    } parities[] = {
        {1, EVENPARITY}, {2, ODDPARITY}, {3, NOPARITY}, {4, MARKPARITY}, {5, SPACEPARITY}};
    const struct {
        int code;
        int dataBits;
        BYTE stopBits;
    } stops[] = {{1, 8, ONESTOPBIT}, {2, 5, ONE5STOPBITS}, {3, 6, TWOSTOPBITS}, {1, 7, ONESTOPBIT}};
    for (int speed : kSpeeds)
        for (const auto &parity : parities)
            for (const auto &stop : stops) {
                const LineSettings s = lineSettings(1, speed, stop.dataBits, parity.code, stop.code);
                ASSERT_EQ(checkLineSettings(s), InitResult::Ok);
                const DcbFields f = dcbFields(s);
                EXPECT_EQ(f.baudRate, static_cast<std::uint32_t>(speed));
                EXPECT_EQ(f.byteSize, stop.dataBits);
                EXPECT_EQ(f.parity, parity.parity) << "parity code " << parity.code;
                EXPECT_EQ(f.stopBits, stop.stopBits) << "stop-bit code " << stop.code;
            }
}

// devicePath(42) reads VANTELO_COM42. When it is empty the result is the COM42 device-namespace
// name. The cases show a trailing colon dropped and lowercase raised, while "COM", "COMX1" and
// "COM1234" are passed through as given.
TEST(SerialPortWin32, ComNIsTheDeviceNamespaceNameUnlessTheEnvironmentSaysOtherwise) {
    _putenv_s("VANTELO_COM42", "");
    EXPECT_EQ(devicePath(42), "\\\\.\\COM42");
    // A bare COM name as Windows programs take it, or any other device as given.
    const struct {
        const char *value, *device;
    } cases[] = {{"\\\\.\\COM7", "\\\\.\\COM7"},  {"COM10", "\\\\.\\COM10"},
                 {"com3", "\\\\.\\COM3"},           {"COM12:", "\\\\.\\COM12"},
                 {"COM", "COM"},                      {"COMX1", "COMX1"},
                 {"COM1234", "COM1234"},              {"socket://127.0.0.1:2000", "socket://127.0.0.1:2000"},
                 {"\\\\.\\CNCA0", "\\\\.\\CNCA0"}};
    for (const auto &c : cases) {
        _putenv_s("VANTELO_COM42", c.value);
        EXPECT_EQ(devicePath(42), c.device) << "VANTELO_COM42=" << c.value;
    }
    // Clears the variable so later tests see no leftover device.
    _putenv_s("VANTELO_COM42", "");
}

// A missing device and a plain temporary file must both give OpenFailed, no port object and a
// non-empty error text.
TEST(SerialPortWin32, DevicesThatCannotBeOpened) {
    // No such device, and a file that is not a serial device.
    char folder[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
    const std::string file = std::string(folder) + "vantelo-not-a-port.txt";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Each path goes through VANTELO_COM42, so opening port 42 reaches it.
    for (const std::string &path : {std::string("\\\\.\\VanteloNoSuchPort"), file}) {
        _putenv_s("VANTELO_COM42", path.c_str());
        const auto opened = SerialPort::open(lineSettings(42, 9600, 8, 1, 1));
        EXPECT_EQ(opened.result, InitResult::OpenFailed) << path;
        EXPECT_FALSE(opened.port) << path;
        EXPECT_FALSE(opened.error.empty()) << path;
    }
    _putenv_s("VANTELO_COM42", "");
    DeleteFileA(file.c_str());
}
