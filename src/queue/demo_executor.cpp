/*
 * Plays a scan without a device: for each page it reports a status text, waits, generates an image
 * and hands it to the page callback. Both public entries end in runDemo, one with a generator and
 * wait held in a closure, the other with the built-in image generator and 900 ms. Neither uses the
 * logger it is given.
 */
#include "queue/demo_executor.h"

#include "imgproc/imgproc.h"

#include <fmt/format.h>

namespace pelorix::queue {

namespace {

protocol::ScanResult runDemo(const DemoPageGenerator& generate, std::chrono::milliseconds pageWait,
                             const core::Context& ctx, const protocol::ScannerInfo& info,
                             const protocol::ProgressCallbacks& cb, const protocol::ScanSettings& settings) {
  const int pages = settings.Source == "adf" || settings.Source == "adf_duplex" ? 3 : 1;
  for (int i = 1; i <= pages; ++i) {
    if (cb.OnStatus) cb.OnStatus(fmt::format("Демо-сканирование страницы {} из {} ({})...", i, pages, info.Model));
    // The wait comes before the page is made, so a cancel while page 2 of 3 is pending returns 1
    // page, with the context's own error or CanceledError when it has none.
    if (!ctx.SleepFor(pageWait)) return {i - 1, ctx.Err() ? ctx.Err() : core::CanceledError()};
    protocol::ScannedPage page;
    page.Data = generate(i);
    page.MimeType = "image/jpeg";
    page.PageNumber = i;
    page.DPI = settings.DPI;
    page.UsedProtocol = "demo";
    if (cb.OnPage) {
      core::Status st = cb.OnPage(std::move(page));
      // A refusal by the callback ends the scan, and page i is left out of the count.
      if (!st.ok()) return {i - 1, st.error()};
    }
  }
  return {pages, std::nullopt};
}

}  // namespace

protocol::ScanFunc MakeDemoExecutor(DemoPageGenerator generate, std::chrono::milliseconds pageWait) {
  return [generate = std::move(generate), pageWait](const core::Context& ctx, const protocol::ScannerInfo& info,
                                                    const protocol::ProgressCallbacks& cb, protocol::Logger*,
                                                    const protocol::ScanSettings& settings) {
    return runDemo(generate, pageWait, ctx, info, cb, settings);
  };
}

protocol::ScanResult demoExecute(const core::Context& ctx, const protocol::ScannerInfo& info,
                                 const protocol::ProgressCallbacks& cb, protocol::Logger*,
                                 const protocol::ScanSettings& settings) {
  return runDemo(imgproc::GenerateDemoScanJPEG, std::chrono::milliseconds(900), ctx, info, cb, settings);
}

}  // namespace pelorix::queue
