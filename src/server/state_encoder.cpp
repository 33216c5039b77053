#include "server/state_encoder.h"

#include "core/json.h"

namespace pelorix::server {

void AppendJSONString(std::string& out, std::string_view s) { out += core::DumpCompact(core::Json(std::string(s))); }

void StateEncoder::AppendDocuments(std::string& out, const std::vector<storage::Document>& docs) {
  std::lock_guard lk(mu_);
  uint64_t gen = ++generation_;
  out.push_back('[');
  bool first = true;
  for (const auto& d : docs) {
    if (!first) out.push_back(',');
    first = false;
    auto it = cache_.find(d.ID);
    if (it == cache_.end() || !(it->second.doc == d)) {
      Cached c{d, core::DumpCompact(storage::ToJson(d)), gen};
      it = cache_.insert_or_assign(d.ID, std::move(c)).first;
    }
    it->second.seen = gen;
    out += it->second.json;
  }
  out.push_back(']');
  // Forget documents that are gone, so the cache never outgrows the inbox.
  if (cache_.size() > docs.size()) {
    for (auto i = cache_.begin(); i != cache_.end();) {
      if (i->second.seen != gen) i = cache_.erase(i);
      else ++i;
    }
  }
}

size_t StateEncoder::CachedDocuments() {
  std::lock_guard lk(mu_);
  return cache_.size();
}

}  // namespace pelorix::server
