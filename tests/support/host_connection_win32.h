// Test support on Windows (under Wine): a connection to the simulator host,
// the Linux program that starts simulators and ser2net for the tests
// (simulator_host.cpp). CONCERT_SIMULATOR_HOST names its port on 127.0.0.1.
#pragma once

#include <winsock2.h>

#include <string>

namespace concert_test {

// Connects to the simulator host; throws std::runtime_error with the reason
// when CONCERT_SIMULATOR_HOST is not set or the host cannot be reached.
SOCKET connectToHost();

// Sends all of bytes; false when the connection fails.
bool sendAll(SOCKET s, const std::string &bytes);

// Reads one line (without its line feed), a byte at a time so that nothing
// after it is taken; false when the connection ends first.
bool readLine(SOCKET s, std::string &line);

} // namespace concert_test
