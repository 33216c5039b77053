// Collects what a driver hands to its callbacks, for the driver tests.
#pragma once

#include "core/context.h"
#include "protocol/types.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::protocol::testing {

struct ScanRecorder {
  std::vector<ScannedPage> pages;
  std::vector<std::string> statuses;
  std::function<Status(const ScannedPage&)> onPage;  // optional: fail a page

  ProgressCallbacks Callbacks() {
    ProgressCallbacks cb;
    cb.OnStatus = [this](const std::string& s) { statuses.push_back(s); };
    cb.OnPage = [this](ScannedPage p) -> Status {
      pages.push_back(p);
      if (onPage) return onPage(pages.back());
      return core::OK();
    };
    return cb;
  }
};

// Loopback addresses of these tests (127.0.1.0/24): 127.0.1.1 for devices on free ports;
// every test that needs a fixed port (80, 443, 8080, 5357, UDP 3702) has an address of its own.
inline std::string FreePortAddress() { return "127.0.1.1"; }

}  // namespace pelorix::protocol::testing
