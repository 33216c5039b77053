#include "queue/page_bounds.h"

#include "imgproc/imgproc.h"

#include <fmt/format.h>

#include <algorithm>

namespace pelorix::queue {

namespace {

// Devices deliver a little more than their capabilities say, and some a higher resolution
// than asked: twice the largest area in each direction still refuses every bomb seen.
constexpr int kSlack = 2;
constexpr int kUnknownDPI = 1200;

}  // namespace

core::Status CheckPageBounds(const protocol::ScannedPage& page, const protocol::ScannerInfo& profile,
                             const protocol::ScanSettings& settings) {
  const std::optional<imgproc::PageSize> size = imgproc::DeclaredPageSize(page.Bytes());
  if (!size) return core::OK();
  const int64_t w = size->Width, h = size->Height;
  if (uint64_t(w) * uint64_t(h) > imgproc::kMaxDecodePixels)
    return core::Errorf("страница {}×{} точек слишком велика (больше {} млн точек) и не сохранена", w, h,
                        imgproc::kMaxDecodePixels / 1000000);
  protocol::ScannerInfo p = profile;
  protocol::EnsureDefaults(p);
  const int dpi = page.DPI > 0 ? page.DPI : settings.DPI > 0 ? settings.DPI : kUnknownDPI;
  const int64_t side1000 = std::max({p.MaxPlatenWidth1000, p.MaxPlatenHeight1000, p.MaxADFWidth1000, p.MaxADFHeight1000});
  const int64_t across1000 = std::max(std::min(p.MaxPlatenWidth1000, p.MaxPlatenHeight1000),
                                      std::min(p.MaxADFWidth1000, p.MaxADFHeight1000));
  // The longer side against the device's longest, the shorter against its widest: a page may
  // come turned either way.
  const int64_t longMax = side1000 * dpi * kSlack / 1000, shortMax = across1000 * dpi * kSlack / 1000;
  if (std::max(w, h) > longMax || std::min(w, h) > shortMax)
    return core::Errorf("страница {}×{} точек больше, чем сканер может дать при {} dpi (не больше {}×{}), и не сохранена",
                        w, h, dpi, shortMax, longMax);
  return core::OK();
}

}  // namespace pelorix::queue
