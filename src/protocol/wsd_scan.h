// WS-Scan driver: CreateScanJob (full ticket, then a reduced one when the device refuses it),
// one RetrieveImage per page, CancelJob when the hub's job is cancelled or a later feeder page
// never arrives.
#pragma once

#include "core/context.h"
#include "protocol/driver.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::protocol {

// Every time limit of the driver. The defaults are the protocol's; tests shorten them.
struct WSDTiming {
  std::chrono::milliseconds Long{90'000};      // CreateScanJob, the first page and single-page mode
  std::chrono::milliseconds NextPage{35'000};  // feeder pages from the second on: silence ends the batch
  std::chrono::milliseconds Cancel{3'000};     // CancelJob, under its own token
  std::chrono::milliseconds Elements{3'500};   // GetScannerElements before the job
  std::chrono::milliseconds WarmUp{1'000};     // pause while the scanner calibrates or warms up
  int WarmUpAttempts = 30;                     // full tickets refused for that reason, at most
};

ScanResult ScanWSD(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                   Logger* log, const ScanSettings& settings);
ScanResult ScanWSDWithTiming(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                             Logger* log, const ScanSettings& settings, const WSDTiming& timing);

std::string buildCreateScanJobXML(const std::string& scanURL, ScannerInfo info, bool compatible,
                                  const ScanSettings& settings);
std::string buildRetrieveImageXML(const std::string& scanURL, const std::string& jobID,
                                  const std::string& jobToken, const std::string& documentName);
void cancelWSDJob(const std::string& scanURL, const std::string& jobID, Logger* log,
                  std::chrono::milliseconds timeout = WSDTiming{}.Cancel);

struct WSDImage {
  std::string Data;
  std::string MimeType;  // empty when no image was found
};
WSDImage extractWSDImage(std::string_view contentType, std::string_view body);

bool isNoMoreImagesFault(std::string_view text);
// The scanner refuses the job only for now: it is calibrating or its lamp is warming up.
bool isWarmingUpFault(std::string_view text);

// What the scanner elements say about the chosen source.
struct wsdSourceCaps {
  bool Known = false;  // the elements were read
  bool Present = false;
  bool Duplex = false;  // the feeder scans both sides
  std::vector<std::string> ColorEntries;
};
wsdSourceCaps parseWSDSourceCaps(std::string_view elements, const std::string& source);
bool isFatalWSDDeviceFault(std::string_view text);
std::string extractSoapFault(std::string_view body, int status);

}  // namespace pelorix::protocol
