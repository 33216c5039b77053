#pragma once
#include "core/crypto.h"

#include <string>

namespace pelorix::core {
// A random (version 4, RFC 4122 variant) identifier from the system's secure random source,
// as 36 lower-case characters in groups 8-4-4-4-12.
std::string NewUUID();
}  // namespace pelorix::core
