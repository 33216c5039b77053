// The one calling shape of every scan driver and of the protocol manager's Scan:
// a cancellation context, the profile, the progress callbacks, the log and the settings in;
// the number of pages delivered and an error (or none) out.
#pragma once

#include "core/context.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <functional>
#include <optional>

namespace pelorix::protocol {

struct ScanResult {
  int Pages = 0;
  std::optional<core::Error> Err;  // none on success
};

using ScanFunc = std::function<ScanResult(const core::Context& ctx, const ScannerInfo& info,
                                          const ProgressCallbacks& cb, Logger* log, const ScanSettings& settings)>;

}  // namespace pelorix::protocol
