// The small operations the run modes need before any hub exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorix::hubmain {

// The port a hub is expected on: -listen when given, else listenAddr of the data directory's
// configuration; every failure gives 8787.
int detectConfiguredPort(const std::string& dataDir, const std::string& listen);
// The port part of a host:port address ("" host allowed, IPv6 in brackets), or 8787.
int portFromListenAddr(std::string_view addr);

// "http://127.0.0.1:<port>" when a hub answers GET /api/auth/status there with 200 within 400 ms.
std::optional<std::string> probeRunningLocalHub(int port);

// The user name of the process owner (USERNAME; on POSIX USER when USERNAME is unset), trimmed.
std::string currentOSUser();
// The address with user=<currentOSUser()> added unless it already carries a non-empty user.
std::string appendUserQuery(const std::string& address);
std::string appendUserQueryFor(const std::string& address, const std::string& user);

// Form encoding of one query component (spaces as "+", reserved bytes percent-encoded).
std::string queryEscape(std::string_view s);

}  // namespace pelorix::hubmain
