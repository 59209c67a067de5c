// A port that names a terminal behind a serial device server:
// socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (Telnet with the Com
// Port Control option). HOST is a name, an IPv4 address or an IPv6 address
// in brackets. The scheme is read in any case, and pyserial's query options
// (?logging=debug&timeout=5&ign_set_control) are taken, so that a URL copied
// from a pyserial set-up works.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo {

enum class RemoteKind { RawTcp, Rfc2217 };

struct PortUrl {
    RemoteKind kind = RemoteKind::RawTcp;
    std::string host; // without the brackets of an IPv6 address
    int port = 0;     // 1 to 65535
    // ign_set_control: a server's missing or different reply to a setting is
    // noted, not refused.
    bool ignoreSetControl = false;
    // The options taken but not acted on, as written ("logging=debug"), for the trace.
    std::vector<std::string> ignoredOptions;
};

// True when the name starts with one of the two URL schemes, in any case: it
// is then a remote port, well formed or not, never a device path.
bool isPortUrl(std::string_view name);

// The URL's parts, or nullopt with the reason in *error ("no port after the
// host", "port 0 outside 1 to 65535", "unknown option 'x'", ...).
std::optional<PortUrl> parsePortUrl(std::string_view name, std::string *error);

} // namespace vantelo
