// Encodes the parts of the state snapshot. Documents dominate its size and rarely change, so
// the encoded form of each is kept and reused while the document is unchanged; the bytes are
// the same as encoding it afresh.
#pragma once

#include "storage/records.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorix::server {

class StateEncoder {
 public:
  // Appends the JSON array of the documents, in the given order.
  void AppendDocuments(std::string& out, const std::vector<storage::Document>& docs);
  size_t CachedDocuments();

 private:
  struct Cached {
    storage::Document doc;
    std::string json;
    uint64_t seen = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Cached> cache_;
  uint64_t generation_ = 0;
};

// Compact JSON of one text, with the HTML-safe escapes.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace pelorix::server
