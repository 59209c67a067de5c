// The closed list of reasons a terminal behind a serial device server can
// fail for, each with the English words the library's texts start with
// ("name not found: shop-3.example (...)"). The tool's French texts are
// checked against this table at compile time.
#pragma once

#include "byte_stream.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace vantelo {

using namespace std::chrono_literals;

// How long connecting may take, name look-up and every address together.
inline constexpr Duration kConnectBound = 3s;
// How long the server may take to agree to the line settings.
inline constexpr Duration kNegotiationBound = 3s;

enum class RemoteReason {
    NameNotFound,     // the name server does not know the host
    NameServerSilent, // the name server did not answer within kConnectBound
    Refused,          // nobody listens on the server's port
    NoConnection,     // no address took the connection within kConnectBound
    Unreachable,      // the system could not reach an address (its words follow)
    Closed,           // the server closed or reset the connection, maybe with its words
    NoReply,          // the server did not answer the negotiation within kNegotiationBound
    NoPortControl,    // the server does not offer RFC 2217
    NotAgreed,        // the server answered a setting with another value
    ProtocolFault,    // the server broke the Telnet protocol
    NoByteBack,       // a request got no byte back: the connection is made anew
    StoppedConnecting,
    UnknownOption, // the URL names an option the library does not know
};

struct RemoteReasonInfo {
    RemoteReason reason;
    std::string_view text;
};

inline constexpr std::array<RemoteReasonInfo, 13> kRemoteReasons{{
    {RemoteReason::NameNotFound, "name not found"},
    {RemoteReason::NameServerSilent, "no answer from the name server within 3 s"},
    {RemoteReason::Refused, "connection refused"},
    {RemoteReason::NoConnection, "no connection within 3 s"},
    {RemoteReason::Unreachable, "cannot reach"},
    {RemoteReason::Closed, "the server closed the connection"},
    {RemoteReason::NoReply, "no reply from the server within 3 s"},
    {RemoteReason::NoPortControl, "the server does not offer RFC 2217 port control"},
    {RemoteReason::NotAgreed, "the server did not agree to"},
    {RemoteReason::ProtocolFault, "the server broke the Telnet protocol"},
    {RemoteReason::NoByteBack, "no byte back from the terminal"},
    {RemoteReason::StoppedConnecting, "stopped while connecting"},
    {RemoteReason::UnknownOption, "unknown option"},
}};
// Added to a reason met while the server had not yet agreed to port control.
inline constexpr std::string_view kWhileWaitingForPortControl =
    " while waiting for RFC 2217 port control";
static_assert(kConnectBound == 3s && kNegotiationBound == 3s,
              "the texts of NameServerSilent, NoConnection and NoReply give these bounds");

namespace detail {
constexpr bool remoteReasonsInOrder() {
    for (std::size_t i = 0; i < kRemoteReasons.size(); ++i)
        if (static_cast<std::size_t>(kRemoteReasons[i].reason) != i)
            return false;
    return kRemoteReasons.size() == static_cast<std::size_t>(RemoteReason::UnknownOption) + 1;
}
} // namespace detail
static_assert(detail::remoteReasonsInOrder(), "kRemoteReasons is indexed by the reason");

constexpr std::string_view remoteReasonText(RemoteReason reason) {
    return kRemoteReasons[static_cast<std::size_t>(reason)].text;
}

} // namespace vantelo
