// WSD device probe: WS-Discovery addresses, WS-Transfer Get of the device metadata, the scan
// service lookup and WS-Scan GetScannerElements. Also the WS-Discovery Probe message and the
// reader of its answers, which discovery multicasts and reads too.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "protocol/http_client.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

// True when the device offers a WSD scan service; fills info (see parse* below).
bool ProbeWSD(const core::Context& ctx, const std::string& ip, const std::string& deviceURLHint,
              ScannerInfo& info, Logger* log);

// A new WS-Discovery Probe for wsdp:Device (a new message identifier each call).
std::string BuildWSDiscoveryProbeXML();

// The transport addresses of a WS-Discovery answer: every http:// or https:// piece of every
// XAddrs element, in document order.
std::vector<std::string> ParseXAddrs(std::string_view xml);

// One unicast Probe to ip:3702; the addresses of the first answer, or none. The wait also
// ends, with none, soon after ctx ends.
std::vector<std::string> probeWSDUnicastUDP(const core::Context& ctx, const std::string& ip,
                                            std::chrono::milliseconds timeout);
std::vector<std::string> probeWSDUnicastUDP(const std::string& ip, std::chrono::milliseconds timeout);
// The first answer of one unicast Probe as received, or "".
std::string probeWSDUnicastAnswer(const core::Context& ctx, const std::string& ip, std::chrono::milliseconds timeout);
// The endpoint reference of a WS-Discovery answer (its urn: address), or "".
std::string ParseEndpointAddress(std::string_view xml);

// Reply text of a 2xx reply, else "HTTP %d: %v".
// wsa:To names the endpoint reference when one is known, else the endpoint address.
core::Result<std::string> sendWSTransferGet(const core::Context& ctx, const HTTPClient& client,
                                             const std::string& endpoint, const std::string& endpointReference = "");
core::Result<std::string> sendGetScannerElements(const core::Context& ctx, const HTTPClient& client,
                                                 const std::string& endpoint);

void parseWSDDeviceMeta(std::string_view meta, ScannerInfo& info);
std::string extractWSDScanServiceURL(std::string_view meta, const std::string& ip);
void parseWSDElements(std::string_view reply, ScannerInfo& info);

}  // namespace pelorix::protocol
