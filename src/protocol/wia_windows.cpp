// Local scanners on Windows through Windows Image Acquisition: the generated PowerShell
// scripts of wia.cpp, run hidden with captured output and killed on cancellation.
#include "core/subprocess.h"
#include "core/text.h"
#include "protocol/wia.h"

#include "core/path.h"

#include <chrono>

namespace pelorix::protocol {

using namespace std::chrono_literals;

// Built once and kept until the program ends, so the reference stays valid for callers.
const wiaProduct& wiaPlatformProduct() {
  static const wiaProduct p = wiaWindowsProduct();
  return p;
}

namespace {

constexpr auto kListLimit = 5s;

// The common start of both operations. Discovery adds a time limit, and the scan adds merged
// output.
core::ProcessOptions powerShell(const std::string& script) {
  core::ProcessOptions o;
  o.Argv = wiaPowerShellArgv(script);
  o.HideWindow = true;
  return o;
}

}  // namespace

std::vector<ScannerInfo> DiscoverLocalWIAScanners(const core::Context& ctx, Logger* log) {
  core::ProcessOptions o = powerShell(BuildWIAListScript());
  o.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit);
  core::ProcessResult r = core::RunProcess(ctx, o);
  // A listing that fails or runs out of time gives an empty list, since discovery reports no
  // errors.
  if (r.Err) return {};
  return wiaProfilesFrom(parseWIAListOutput(r.Stdout), wiaPlatformProduct(), log);
}

ScanResult ScanWIA(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                   const ScanSettings& in) {
  const wiaProduct& product = wiaPlatformProduct();
  ScanSettings s = in;
  Normalize(s);
  if (info.WIADeviceID.empty()) return {0, core::Error("не указан WIADeviceID")};
  if (cb.OnStatus) cb.OnStatus(wiaScanStatus(product, s.Source));

  // The folder is deleted when this function returns, so the script must have ended and the pages
  // must be delivered before that.
  auto folder = wiaTempFolder::Create();
  if (!folder) return {0, folder.error()};
  wiaScanParams p = wiaParamsFor(info, s, core::Utf8FromPath(folder->Path()));

  core::ProcessOptions o = powerShell(BuildWIAScanScript(p));
  // With the error stream merged in, wiaRunError gets the script's messages along with its normal
  // output.
  o.MergeOutput = true;
  core::ProcessResult r = core::RunProcess(ctx, o);
  if (r.Err) return {0, core::Error::Wrap(wiaRunError(product, r.Stdout, r.Err), *r.Err)};
  // Pages are recorded with the normalised requested resolution.
  return deliverWIAPages(folder->Path(), s.DPI, cb, product);
}

}  // namespace pelorix::protocol
