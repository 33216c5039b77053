/*
 * Fills the driver table a Manager uses when it is given none. The scanner keys must match the
 * names protocolOrder returns, since Scan reports a key it cannot find as an unknown protocol.
 */
#include "protocol/brother54921.h"
#include "protocol/escl.h"
#include "protocol/manager.h"
#include "protocol/wia.h"
#include "protocol/wsd_probe.h"
#include "protocol/wsd_scan.h"

namespace pelorix::protocol {

ManagerDrivers ManagerDrivers::Defaults() {
  ManagerDrivers d;
  d.Scanners["wsd"] = ScanWSD;
  d.Scanners["escl"] = ScanESCL;
  d.Scanners["brother_native"] = ScanBrotherNative;
  d.Scanners["wia"] = ScanWIA;
  d.WSD = ProbeWSD;
  d.ESCL = ProbeESCL;
  d.Brother = [](const core::Context& ctx, const std::string& ip, int port, ScannerInfo& out, Logger* log) {
    return ProbeBrotherNative(ctx, ip, port, out, log);
  };
  d.WebTitle = fetchWebTitle;
  return d;
}

}  // namespace pelorix::protocol
