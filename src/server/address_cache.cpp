/*
 * Answers with the address list or its change number, each after the same refresh under one lock.
 */
#include "server/address_cache.h"

namespace pelorix::server {

void AddressCache::refreshLocked() {
  if (have_ && !everyTime_ && !changed()) return;
  std::vector<std::string> fresh = list_();
  // The first listing counts even when empty; relisting equal addresses leaves the number alone.
  if (!have_ || fresh != addrs_) ++generation_;
  addrs_ = std::move(fresh);
  have_ = true;
  listedAt_ = std::chrono::steady_clock::now();
}

std::vector<std::string> AddressCache::Current() {
  std::lock_guard lk(mu_);
  refreshLocked();
  return addrs_;
}

uint64_t AddressCache::Generation() {
  std::lock_guard lk(mu_);
  refreshLocked();
  return generation_;
}

}  // namespace pelorix::server
