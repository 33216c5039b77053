// Scanning programs other than the web client (eSCL clients: the scan apps of Windows, macOS
// and phones, SANE's airscan) are served by a subsystem above the server. The server keeps
// their rows in its route table and applies their guard; this is all it knows of them.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "server/http.h"

namespace pelorix::server {

class ScanClients {
 public:
  virtual ~ScanClients() = default;
  // A request under /eSCL/, past its guard.
  virtual core::Status Serve(ResponseWriter& w, HttpRequest& r) = 0;
  // What the admin's settings page shows: the switches, the announcer's state and the address
  // of each profile.
  virtual core::Json Settings(const HttpRequest& r) = 0;
  // Applies a settings body; the answer is what Settings then gives.
  virtual core::Result<core::Json> ChangeSettings(const HttpRequest& r) = 0;
};

}  // namespace pelorix::server
