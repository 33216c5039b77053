#include "server/address_cache.h"

namespace pelorix::server {

std::vector<std::string> AddressCache::Current() {
  std::lock_guard lk(mu_);
  if (!have_ || changed()) {
    addrs_ = list_();
    have_ = true;
    listedAt_ = std::chrono::steady_clock::now();
  }
  return addrs_;
}

}  // namespace pelorix::server
