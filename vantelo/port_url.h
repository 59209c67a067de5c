// A port that names a terminal behind a serial device server:
// socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (Telnet with the Com
// Port Control option). HOST is a name, an IPv4 address or an IPv6 address
// in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantelo {

enum class RemoteKind { RawTcp, Rfc2217 };

struct PortUrl {
    RemoteKind kind = RemoteKind::RawTcp;
    std::string host; // without the brackets of an IPv6 address
    int port = 0;     // 1 to 65535
};

// True when the name starts with one of the two URL schemes: it is then a
// remote port, well formed or not, never a device path.
bool isPortUrl(std::string_view name);

// The URL's parts, or nullopt with the reason in *error ("no port after the
// host", "port 0 outside 1 to 65535", ...).
std::optional<PortUrl> parsePortUrl(std::string_view name, std::string *error);

} // namespace vantelo
