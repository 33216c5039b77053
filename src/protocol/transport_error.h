// The device requests' transport failures as a Russian office reads them: the common ones
// (refused, no answer in time, unknown name, TLS, a connection cut) get a Russian message that
// names the device's address, with the library's own text kept as the wrapped cause.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace pelorix::protocol {

// host:port of an http(s) address (the scheme's port when none is written), or the address
// itself when it does not parse.
std::string DeviceAddressOf(const std::string& url);

// curlCode is libcurl's CURLcode of the failed transfer; cause carries the library's text.
// Codes without a Russian text give the cause back unchanged.
core::Error TransportError(int curlCode, std::string_view address, const core::Error& cause);

}  // namespace pelorix::protocol
