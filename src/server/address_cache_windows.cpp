#include "server/address_cache.h"

namespace pelorix::server {

namespace {
// No change report is read here: the list is taken again after this long.
constexpr std::chrono::seconds kRelistAfter{2};
}  // namespace

AddressCache::AddressCache(Lister list, bool everyTime) : list_(std::move(list)), everyTime_(everyTime) {}

AddressCache::~AddressCache() = default;

bool AddressCache::changed() { return std::chrono::steady_clock::now() - listedAt_ >= kRelistAfter; }

}  // namespace pelorix::server
