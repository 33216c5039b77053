// The two demo scanner profiles saved in demo mode when the profile list is empty.
#pragma once

#include "protocol/types.h"
#include "storage/store.h"

#include <cstdint>
#include <vector>

namespace pelorix::queue {

// The profiles as given to the store (defaults not yet filled), checked at `now`.
std::vector<protocol::ScannerInfo> DemoScannerProfiles(int64_t now);

// Saves both profiles with UpsertScanner. The entry calls it only in demo mode and only when
// the store holds no profile.
void seedDemoScanners(storage::Store& store);

}  // namespace pelorix::queue
