// Address helpers for device replies that name other endpoints.
#pragma once

#include <string>
#include <string_view>

namespace pelorix::protocol {

// An absolute "http://" / "https://" reference comes back unchanged; otherwise the reference
// is resolved against the base (RFC 3986). Unparsable input returns the reference unchanged.
std::string ResolveRelativeURL(std::string_view base, std::string_view ref);

// Devices often name themselves by a host other machines cannot use (localhost, 127.x,
// 0.0.0.0, an empty host, Brother's default BRN.../BRW... names): such a host is replaced by
// the IP that answered, keeping the port. Anything else comes back unchanged.
std::string RewriteHostIfNeeded(std::string_view address, std::string_view deviceIP);

// Two texts that name one endpoint compare equal here: scheme and host ignore case, a missing
// port is the scheme's default, an empty path is "/", and an IPv6 host is compared as written
// inside its brackets. Anything that does not parse is compared as the text it is.
bool SameAddress(std::string_view a, std::string_view b);
// The host of an absolute address (without brackets), or "" when it does not parse.
std::string HostOf(std::string_view address);
// An address as it goes into a URL: an IPv6 address in brackets (a zone as "%25zone"),
// anything else unchanged.
std::string URLHost(std::string_view ip);
// An address as a user may type it ("::1", "[::1]", " 10.0.0.5 "): trimmed and without brackets.
std::string BareHost(std::string_view typed);

}  // namespace pelorix::protocol
