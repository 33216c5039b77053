// What a page from a device may declare before the hub decodes it. A broken or hostile device
// once sent a 1 MB PNG declaring 20000 x 20000 pixels and a progressive JPEG of 19999 x 19999:
// decoding them took the hub to 2.6 and 1.2 GB, and under a small office box's memory limit the
// kernel killed it and the queue with it.
#pragma once

#include "core/error.h"
#include "protocol/types.h"

namespace pelorix::queue {

// OK when the page's declared size is within what the profile's device can deliver at the
// page's resolution (its largest area, twice over in each direction for devices that deliver
// more than asked), and within the decoders' pixel limit; else the Russian reason. Data whose
// size the header does not tell passes: its decode decides.
core::Status CheckPageBounds(const protocol::ScannedPage& page, const protocol::ScannerInfo& profile,
                             const protocol::ScanSettings& settings);

}  // namespace pelorix::queue
