// A page's declared size against what its device can deliver, before any decode.
#include "queue/page_bounds.h"

#include "imgproc/imgproc.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorix::queue {
namespace {

// A PNG's first bytes: signature and an IHDR declaring w x h (nothing after it is needed).
std::string pngHeader(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xFF));
  return s + std::string("\x08\x00\x00\x00\x00", 5);
}

TEST(PageBounds, RefusesWhatTheDeviceCouldNotDeliver) {
  protocol::ScannerInfo profile;  // the default areas: 8.5 x 11.7 in on the glass, 8.5 x 14 in the feeder
  struct Case {
    const char* what;
    std::string data;
    int dpi;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"A4 at 300 dpi", pngHeader(2480, 3508), 300, true},
      {"A4 at 300 dpi, turned", pngHeader(3508, 2480), 300, true},
      {"a feeder page of legal length at 600 dpi", pngHeader(5100, 8400), 600, true},
      {"a device that sends twice the resolution asked", pngHeader(4960, 7016), 300, true},
      {"8000 x 8000 at 300 dpi", pngHeader(8000, 8000), 300, false},
      {"a strip longer than any feeder", pngHeader(100, 30000), 300, false},
      {"the 20000 x 20000 bomb at 1200 dpi: past the pixel limit", pngHeader(20000, 20000), 1200, false},
      {"the demo scanner's page", imgproc::GenerateDemoScanJPEG(1), 100, true},
      {"bytes that are no image: their decode decides", "not an image", 300, true},
  };
  for (const Case& c : cases) {
    protocol::ScannedPage page;
    page.Data = c.data;
    page.DPI = c.dpi;
    core::Status st = CheckPageBounds(page, profile, protocol::ScanSettings{});
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << (st.ok() ? "" : st.error().Message());
    if (!c.ok) {
      EXPECT_NE(st.error().Message().find("не сохранена"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace pelorix::queue
