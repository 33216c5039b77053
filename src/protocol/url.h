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

}  // namespace pelorix::protocol
