// A fixture folder of a real device's replies (tests/testdata/devices/<model>/), for the
// simulators to replay: each file that is present replaces the simulator's own document.
#pragma once

#include "core/error.h"

#include <string>

namespace pelorix::devsim {

struct ReplayFiles {
  std::string ESCLCapabilities;  // escl-capabilities.xml
  std::string ESCLStatus;        // escl-status.xml
  std::string WSDElements;       // wsd-scanner-elements.xml
};

// Fails when the folder cannot be read or holds none of the files.
core::Result<ReplayFiles> LoadReplay(const std::string& dir);

}  // namespace pelorix::devsim
