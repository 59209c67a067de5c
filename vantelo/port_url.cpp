/*
 * Recognises and takes apart a port URL: isPortUrl only tests the scheme, while parsePortUrl fills
 * a PortUrl in a fixed order: the kind from the scheme, then the options after '?', which need the
 * kind, then the host, bracketed or not, and last the port. The first check that fails ends the
 * parse, and its reason goes to *error when that is given. Nothing is resolved or opened.
 */
#include "port_url.h"

#include "remote_reasons.h"

namespace vantelo {

namespace {

// Kept in lower case, because startsWithScheme folds only the name's letters before comparing.
constexpr std::string_view kRawScheme = "socket://";
constexpr std::string_view kTelnetScheme = "rfc2217://";

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// True when name starts with scheme, letters in any case.
bool startsWithScheme(std::string_view name, std::string_view scheme) {
    // Checked first so that name[i] stays in range for a name shorter than the scheme.
    if (name.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

// pyserial's options: ign_set_control is honoured, the others are noted as ignored.
constexpr std::string_view kIgnoreSetControl = "ign_set_control";
// Any other option name makes the whole URL fail, and this list, in this order, ends that reason's
// text.
constexpr std::string_view kKnownOptions[] = {"logging", "timeout", "poll_modem",
                                              kIgnoreSetControl};

// The query after '?', "a=b&c" or "a=b;c"; false with the reason.
bool readOptions(std::string_view query, PortUrl &url, std::string &why) {
    while (!query.empty()) {
        // Both '&' and ';' separate options; an empty piece, as in "a&&b", is skipped.
        const std::size_t end = query.find_first_of("&;");
        const std::string_view option = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (option.empty())
            continue;
        // Only the part before '=' is compared, so "timeout=5" and a bare "timeout" both pass, and
        // their values are never checked.
        const std::string_view name = option.substr(0, option.find('='));
        bool known = false;
        for (const std::string_view k : kKnownOptions)
            known = known || name == k;
        if (!known) {
            // As in "unknown option 'foo' (logging, timeout, poll_modem, ign_set_control)".
            why = std::string(remoteReasonText(RemoteReason::UnknownOption)) + " '" +
                  std::string(name) + "' (";
            for (const std::string_view k : kKnownOptions)
                why += std::string(k) + (k == kKnownOptions[std::size(kKnownOptions) - 1] ? ")" : ", ");
            return false;
        }
        if (name == kIgnoreSetControl && url.kind == RemoteKind::Rfc2217)
            url.ignoreSetControl = true;
        else
            url.ignoredOptions.emplace_back(option);
    }
    return true;
}

// Hex digits, ':' and '.' only, so a zone such as "%eth0" is refused.
bool isIpv6Character(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

} // namespace

bool isPortUrl(std::string_view name) {
    return startsWithScheme(name, kRawScheme) || startsWithScheme(name, kTelnetScheme);
}

std::optional<PortUrl> parsePortUrl(std::string_view name, std::string *error) {
    const auto fail = [error](std::string why) -> std::optional<PortUrl> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    PortUrl url;
    std::string_view rest;
    if (startsWithScheme(name, kRawScheme)) {
        url.kind = RemoteKind::RawTcp;
        rest = name.substr(kRawScheme.size());
    } else if (startsWithScheme(name, kTelnetScheme)) {
        url.kind = RemoteKind::Rfc2217;
        rest = name.substr(kTelnetScheme.size());
    } else {
        return fail("not socket://HOST:PORT or rfc2217://HOST:PORT");
    }
    // Options come before the host, so when both are wrong, the option's reason is the one
    // reported.
    if (const std::size_t query = rest.find('?'); query != std::string_view::npos) {
        std::string why;
        if (!readOptions(rest.substr(query + 1), url, why))
            return fail(std::move(why));
        rest = rest.substr(0, query);
    }
    std::string_view host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return fail("no ']' after the IPv6 address");
        host = rest.substr(1, close - 1);
        if (host.empty() || host.find(':') == std::string_view::npos)
            return fail("no IPv6 address between the brackets");
        for (const char c : host)
            if (!isIpv6Character(c))
                return fail("the IPv6 address between the brackets holds a '" + std::string(1, c) +
                            "'");
        rest.remove_prefix(close + 1);
    } else {
        // More than one colon: an IPv6 address written without brackets.
        if (rest.find(':') != rest.rfind(':'))
            return fail("an IPv6 address stands in brackets, as in rfc2217://[::1]:2000");
        // With no colon, host takes all of rest, and the check below reports that no port follows.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (host.empty())
            return fail("no host");
        for (const char c : host)
            if (!isHostCharacter(c))
                return fail("the host holds a character that is not a letter, a digit, '-', "
                            "'.' or '_'");
        rest.remove_prefix(host.size());
    }
    if (!rest.starts_with(':'))
        return fail(rest.empty() ? "no port after the host (HOST:PORT)"
                                 : "garbage after the host: '" + std::string(rest) + "'");
    rest.remove_prefix(1);
    if (rest.empty())
        return fail("no port after the host (HOST:PORT)");
    std::size_t digits = 0;
    long port = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        // Digits are still counted once the value passes 65535 but are no longer added, so it
        // cannot overflow: "700000" stops at 70000 and fails the range check.
        if (port <= 65535)
            port = port * 10 + (rest[digits] - '0');
        ++digits;
    }
    if (digits == 0)
        return fail("the port is not a number: '" + std::string(rest) + "'");
    if (digits < rest.size())
        return fail("garbage after the port: '" + std::string(rest.substr(digits)) + "'");
    // Leading zeros pass, so "0080" is 80, while "0" fails here.
    if (port < 1 || port > 65535)
        return fail("port " + std::string(rest) + " outside 1 to 65535");
    url.host = std::string(host);
    url.port = static_cast<int>(port);
    return url;
}

} // namespace vantelo
