// The Brother device as pelorix-devsim runs it: the options read from the command line and a
// handle that keeps the device serving until stopped.
#pragma once

#include "core/error.h"
#include "devsim/args.h"
#include "devsim/device.h"

#include <memory>
#include <string>

namespace pelorix::devsim {

core::Result<std::unique_ptr<RunningDevice>> StartBrotherFromArgs(const std::string& address, Args& args);

extern const char* const kBrotherUsage;

}  // namespace pelorix::devsim
