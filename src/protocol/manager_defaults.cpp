#include "protocol/escl.h"
#include "protocol/manager.h"
#include "protocol/wsd_probe.h"
#include "protocol/wsd_scan.h"

namespace pelorix::protocol {

ManagerDrivers ManagerDrivers::Defaults() {
  ManagerDrivers d;
  d.Scanners["wsd"] = ScanWSD;
  d.Scanners["escl"] = ScanESCL;
  d.WSD = ProbeWSD;
  d.ESCL = ProbeESCL;
  d.WebTitle = fetchWebTitle;
  return d;
}

}  // namespace pelorix::protocol
