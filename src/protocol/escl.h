// eSCL driver: capability probe, the scan-settings document and the scan loop over
// NextDocument (503 polling, 404/204 as end of batch, DELETE of the job on every exit).
#pragma once

#include "core/context.h"
#include "protocol/driver.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <string>
#include <string_view>

namespace pelorix::protocol {

// True when a base address answered with capabilities; sets HasESCL, ESCLBaseURL and what
// parseESCLCapabilities fills.
bool ProbeESCL(const core::Context& ctx, const std::string& ip, const std::string& baseURLHint,
               ScannerInfo& info, Logger* log);

void parseESCLCapabilities(std::string_view xml, ScannerInfo& info);
std::string buildESCLSettingsXML(ScannerInfo info, const ScanSettings& settings);

ScanResult ScanESCL(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                    Logger* log, const ScanSettings& settings);

}  // namespace pelorix::protocol
