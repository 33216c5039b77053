// eSCL driver: capability probe, the scan-settings document and the scan loop over
// NextDocument (503 polling, 404/204 as end of batch, DELETE of the job on every exit).
#pragma once

#include "core/context.h"
#include "protocol/driver.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

// True when a base address answered with capabilities; sets HasESCL, ESCLBaseURL and what
// parseESCLCapabilities fills.
bool ProbeESCL(const core::Context& ctx, const std::string& ip, const std::string& baseURLHint,
               ScannerInfo& info, Logger* log);

void parseESCLCapabilities(std::string_view xml, ScannerInfo& info);
std::string buildESCLSettingsXML(ScannerInfo info, const ScanSettings& settings);

// Every time limit and retry count of the scan. The defaults are what real devices need;
// tests shorten the waits.
struct ESCLTiming {
  std::chrono::milliseconds Retry{1000};          // pause after a 503 and between status checks
  std::chrono::milliseconds NextLoadDelay{1000};  // upper bound of the pause before the next page
  int CreateAttempts = 10;                         // POST /ScanJobs answered 503
  int LoadAttempts = 30;                           // NextDocument answered 503 (or 404 while busy)
};

ScanResult ScanESCL(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                    Logger* log, const ScanSettings& settings);
ScanResult ScanESCLWithTiming(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                              Logger* log, const ScanSettings& settings, const ESCLTiming& timing);

// ---- pieces of the scan, exposed for tests

// What the capabilities say about one input source.
struct esclSourceCaps {
  bool Present = false;
  std::vector<std::string> ColorModes;  // as listed: "BlackAndWhite1", "Grayscale8", "RGB24", ...
  int MaxWidth = 0;                     // three-hundredths of an inch, 0 when not given
  int MaxHeight = 0;
};
struct esclCaps {
  bool Known = false;  // false: no capabilities could be read; the scan asks as the profile says
  esclSourceCaps Platen, Adf, AdfDuplex;
};
esclCaps parseESCLSourceCaps(std::string_view xml);

// The job's address from a Location header: only its path is taken, on the scheme, host and
// port the hub used for the job creation. "" when the header names no path.
std::string esclJobURL(const std::string& jobsURL, const std::string& location);

// The media type of a page from its Content-Type, or from its first bytes when the
// Content-Type is not an image type; "" when the bytes are no JPEG or PNG.
std::string esclPageMediaType(std::string_view contentType, std::string_view body);

}  // namespace pelorix::protocol
