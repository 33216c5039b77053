// The machine's IPv4 addresses for the snapshot's lanUrls. Listing the interfaces costs about
// 50 µs, as much as serving a small state; every /api/state and every stream's first frame
// compares them. The list is kept and listed again only when the system reports an address
// change (POSIX: a routing socket subscribed to address and link events), or, where no such
// report is read, after a short time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pelorix::server {

class AddressCache {
 public:
  using Lister = std::function<std::vector<std::string>()>;
  // everyTime: the lister is asked on every call (a lister that has no change report).
  explicit AddressCache(Lister list, bool everyTime = false);
  ~AddressCache();
  AddressCache(const AddressCache&) = delete;
  AddressCache& operator=(const AddressCache&) = delete;

  std::vector<std::string> Current();
  // A number that moves whenever the list differs from the last one seen; asking costs no
  // copy of the list, so a served snapshot can be checked against it on every request.
  uint64_t Generation();

 private:
  // True when the addresses may have changed since the last call (platform part).
  bool changed();
  void refreshLocked();

  Lister list_;
  std::mutex mu_;
  bool have_ = false;
  std::vector<std::string> addrs_;
  bool everyTime_ = false;
  uint64_t generation_ = 0;
  int fd_ = -1;  // the change report's socket, where there is one
  std::chrono::steady_clock::time_point listedAt_{};
  std::chrono::steady_clock::time_point polledAt_{};  // the change report last read
};

}  // namespace pelorix::server
