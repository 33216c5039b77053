// The colour mode a scan asks the device for, from the modes the device itself lists, and
// what the hub does to each page when the device lacks the mode the job wants.
#pragma once

#include "core/error.h"

#include <string>
#include <vector>

namespace pelorix::protocol {

struct ColorPlan {
  std::string Request;  // "BlackAndWhite1", "Grayscale8" or "RGB24" (eSCL and WS-Scan share the names)
  std::string Convert;  // "" none, "bw" or "grayscale": the hub reduces the page
};

// colorMode is the job's ("bw", "grayscale", anything else colour). With nothing offered
// (the device's list is unknown) the job's own mode is asked for.
ColorPlan PlanColorMode(const std::vector<std::string>& offered, const std::string& colorMode);

// The device's name of the job's colour mode.
std::string DeviceColorName(const std::string& colorMode);

// A page the device delivered in plan.Request, reduced to what the job wants when the plan
// says so (a one-component JPEG), or unchanged.
core::Result<std::string> ReducePage(const ColorPlan& plan, std::string data);

}  // namespace pelorix::protocol
