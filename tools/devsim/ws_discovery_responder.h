// Answers WS-Discovery Probe messages on UDP 3702, unicast on the device's own address and,
// where the interface allows it, on the multicast group 239.255.255.250.
#pragma once

#include "core/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace pelorix::devsim {

class WSDiscoveryResponder {
 public:
  // reply is handed each Probe datagram and builds the ProbeMatches text; an empty text sends
  // no answer.
  static core::Result<std::unique_ptr<WSDiscoveryResponder>> Start(
      const std::string& address, bool multicast, std::function<std::string(std::string_view probe)> reply);
  ~WSDiscoveryResponder();
  void Stop();
  bool MulticastJoined() const { return mcastFd_ >= 0; }

 private:
  WSDiscoveryResponder() = default;
  void loop();

  int ucastFd_ = -1;
  int mcastFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::function<std::string(std::string_view)> reply_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace pelorix::devsim
