// The demo executor: a slow pretend scanner that reports progress, waits and delivers
// generated pages, so the hub can be tried end to end without hardware.
#pragma once

#include "core/context.h"
#include "protocol/driver.h"

#include <chrono>
#include <functional>
#include <string>

namespace pelorix::queue {

// The encoded JPEG of demo page n (1-based).
using DemoPageGenerator = std::function<std::string(int pageNumber)>;

// A demo executor with its page image and wait per page; the hub's own is demoExecute.
protocol::ScanFunc MakeDemoExecutor(DemoPageGenerator generate,
                                    std::chrono::milliseconds pageWait = std::chrono::milliseconds(900));

// Pages: 3 from the feeder ("adf", "adf_duplex"), else 1; 900 ms before each page; the pages
// carry the protocol key "demo". Cancellation ends the wait at once with the pages so far.
protocol::ScanResult demoExecute(const core::Context& ctx, const protocol::ScannerInfo& info,
                                 const protocol::ProgressCallbacks& cb, protocol::Logger* log,
                                 const protocol::ScanSettings& settings);

}  // namespace pelorix::queue
