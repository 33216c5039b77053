// The service host: runs the hub under the platform's service manager (the Windows service
// control manager, or systemd on POSIX) until the manager asks it to stop.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <functional>
#include <string>

namespace pelorix::hubmain {

// The service run function: builds the hub, calls ready() once it serves, waits until stop
// ends, shuts the hub down, and returns an error only when the hub could not be set up.
using ServiceRunFunc = std::function<core::Status(const core::Context& stop, const std::function<void()>& ready)>;

inline constexpr const char* kServiceName = "PelorixHub";

// Runs the service until it stops. An empty name means "PelorixHub".
core::Status runAsService(const std::string& name, const ServiceRunFunc& run);

// True when the platform's service manager started this process.
bool startedByServiceManager();

}  // namespace pelorix::hubmain
