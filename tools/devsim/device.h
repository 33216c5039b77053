// What every simulated device gives its starter: a handle that keeps it running until
// stopped or destroyed, and the log of the requests it received.
#pragma once

#include "devsim/request_log.h"

#include <string>

namespace pelorix::devsim {

class RunningDevice {
 public:
  virtual ~RunningDevice() = default;
  virtual void Stop() = 0;
  // One line for the console: what runs where.
  virtual std::string Describe() const = 0;
  const RequestLog& Log() const { return log_; }

 protected:
  RequestLog log_;
};

}  // namespace pelorix::devsim
