#include "protocol/color_plan.h"

#include "imgproc/imgproc.h"

#include <algorithm>

namespace pelorix::protocol {

namespace {
bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

std::string DeviceColorName(const std::string& colorMode) {
  return colorMode == "bw" ? "BlackAndWhite1" : colorMode == "grayscale" ? "Grayscale8" : "RGB24";
}

ColorPlan PlanColorMode(const std::vector<std::string>& offered, const std::string& colorMode) {
  std::string wanted = DeviceColorName(colorMode);
  if (offered.empty() || has(offered, wanted)) return {wanted, ""};
  // Many devices offer no 1-bit mode at all (it cannot travel as JPEG); asking for it anyway
  // gets a job accepted and then an empty page, or refused. Such a page is scanned in grey (or
  // colour) and reduced by the hub.
  if (wanted == "BlackAndWhite1") {
    if (has(offered, "Grayscale8")) return {"Grayscale8", "bw"};
    if (has(offered, "RGB24")) return {"RGB24", "bw"};
  }
  if (wanted == "Grayscale8" && has(offered, "RGB24")) return {"RGB24", "grayscale"};
  if (wanted == "RGB24" && has(offered, "Grayscale8")) return {"Grayscale8", ""};
  return {offered.front(), colorMode == "bw" ? "bw" : ""};
}

core::Result<std::string> ReducePage(const ColorPlan& plan, std::string data) {
  if (plan.Convert == "bw") return imgproc::ToBlackAndWhite(data);
  if (plan.Convert == "grayscale") return imgproc::ToGrayscale(data);
  return data;
}

}  // namespace pelorix::protocol
