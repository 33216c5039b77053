// The protocol manager: the one entry through which the hub scans and probes devices.
// Scan picks the protocols to try for a profile and falls back from one driver to the next;
// ProbeIPWithPort asks one address, in parallel, which protocols it speaks and merges the
// answers into one profile. The manager also holds the process's protocol log.
#pragma once

#include "core/context.h"
#include "protocol/driver.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pelorix::protocol {

// A protocol check: fills `out` and says whether the device answered. The hint is the WSD
// device address for WSD and the eSCL base address for eSCL.
using ProbeFunc = std::function<bool(const core::Context& ctx, const std::string& ip, const std::string& hint,
                                     ScannerInfo& out, Logger* log)>;
using PortProbeFunc =
    std::function<bool(const core::Context& ctx, const std::string& ip, int port, ScannerInfo& out, Logger* log)>;
using TitleFunc = std::function<std::string(const core::Context& ctx, const std::string& ip)>;

// What the manager calls. The real drivers are the default; tests replace single entries.
struct ManagerDrivers {
  std::map<std::string, ScanFunc> Scanners;  // protocol key -> driver
  ProbeFunc WSD;
  PortProbeFunc Brother;
  ProbeFunc ESCL;
  TitleFunc WebTitle;

  // "wsd", "escl", "brother_native", "wia" and the four probes of this platform.
  static ManagerDrivers Defaults();
};

struct ProbeOptions {
  // Re-checking a saved profile: its eSCL base address is the scanner; another base on the
  // same host that answers instead is not taken.
  bool StayOnESCLBase = false;
};

class Manager {
 public:
  // Without a logger the manager makes its own of 400 lines.
  explicit Manager(std::shared_ptr<Logger> logger = nullptr);
  Manager(std::shared_ptr<Logger> logger, ManagerDrivers drivers);

  Logger* Log() const { return logger_.get(); }
  const std::shared_ptr<Logger>& SharedLog() const { return logger_; }

  // Runs one job; `info` may be absent. Returns the pages delivered and the error, if any.
  ScanResult Scan(const core::Context& ctx, const ScannerInfo* info, const ScanSettings& settings,
                  const ProgressCallbacks& cb) const;
  ScanResult Scan(const core::Context& ctx, const ScannerInfo& info, const ScanSettings& settings,
                  const ProgressCallbacks& cb) const {
    return Scan(ctx, &info, settings, cb);
  }

  // Never fails: an address that answers nothing gives a profile with Online false.
  ScannerInfo ProbeIPWithPort(const core::Context& ctx, std::string_view ip, const std::string& wsdHint,
                              const std::string& esclHint, int nativePort, ProbeOptions opts = {}) const;
  ScannerInfo ProbeIP(const core::Context& ctx, std::string_view ip, const std::string& wsdHint) const {
    return ProbeIPWithPort(ctx, ip, wsdHint, "", 54921);
  }

 private:
  std::shared_ptr<Logger> logger_;
  ManagerDrivers drivers_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<Logger> logger);

// The protocols Scan tries for a profile and normalised settings, in order.
std::vector<std::string> protocolOrder(const ScannerInfo& info, const ScanSettings& normalized);

// The title of a device's web page, or "" (status page first, then the root page).
std::string fetchWebTitle(const core::Context& ctx, const std::string& ip);
// The trimmed first <title> of an HTML text when it is not empty and shorter than 80 bytes.
std::string extractWebTitle(std::string_view html);

}  // namespace pelorix::protocol
