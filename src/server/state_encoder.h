// Encodes the parts of the state snapshot. Documents dominate its size and rarely change, jobs
// and profiles change one at a time, so the encoded form of each record is kept and reused
// while the record is unchanged; the bytes are the same as encoding it afresh.
#pragma once

#include "protocol/types.h"
#include "server/deflate.h"
#include "queue/job.h"
#include "storage/records.h"
#include "storage/store.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorix::server {

using core::AppendJSONString;

// Compact JSON of one document with its pages, as the state shows it (without the marks only
// the background workers read), written directly from the record's field table.
void AppendDocumentJSON(std::string& out, const storage::Document& d);

// A run of consecutive documents of the documents array, encoded. Where a run ends depends
// only on the documents themselves, so a change re-encodes the run it is in (and the one it
// moves to) and the other runs are reused as they are.
struct DocBlock {
  std::vector<uint64_t> revs;               // the documents' revisions, in order
  std::shared_ptr<const std::string> text;  // "," then the documents' JSON joined by ","
  // Never reused, unlike an address: names this block as the one before another.
  const uint64_t serial = nextSerial();
  // The block as a deflate piece where it follows `prev` (none: first in the array, without
  // its leading comma), compressed with the end of prev's documents as its dictionary. Kept
  // for the last predecessor asked for: a block moves only when documents around it change.
  std::shared_ptr<const std::string> Compressed(const DocBlock* prev) const;
  bool HasCompressed(const DocBlock* prev) const;

 private:
  static uint64_t nextSerial();
  mutable std::mutex zMu_;
  mutable uint64_t zPrev_ = ~uint64_t(0);
  mutable std::shared_ptr<const std::string> z_;
};

// The bytes a piece that follows `prev` may use as its dictionary (none for no block).
std::string_view DictionaryAfter(const DocBlock* prev);

// The encoded records of one list, keyed by record id. A record is re-encoded only when it
// differs from the one encoded last time; records that left the list are forgotten.
template <class T>
class RecordCache {
 public:
  template <class IdOf, class Encode>
  void AppendList(std::string& out, const std::vector<T>& items, IdOf&& idOf, Encode&& encode) {
    uint64_t gen = ++generation_;
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      const T& item = items[i];
      auto it = cache_.find(idOf(item));
      if (it == cache_.end() || !(it->second.rec == item)) {
        it = cache_.insert_or_assign(idOf(item), Entry{item, encode(item), gen}).first;
      }
      it->second.seen = gen;
      out += it->second.json;
    }
    out.push_back(']');
    if (cache_.size() > items.size()) {
      for (auto i = cache_.begin(); i != cache_.end();) {
        if (i->second.seen != gen) i = cache_.erase(i);
        else ++i;
      }
    }
  }
  size_t size() const { return cache_.size(); }

 private:
  struct Entry {
    T rec;
    std::string json;
    uint64_t seen = 0;
  };
  std::unordered_map<std::string, Entry> cache_;
  uint64_t generation_ = 0;
};

class StateEncoder {
 public:
  // Each appends a JSON array of the records, in the given order.
  void AppendDocuments(std::string& out, const std::vector<storage::Document>& docs);
  void AppendJobs(std::string& out, const std::vector<queue::Job>& jobs);
  void AppendScanners(std::string& out, const std::vector<protocol::ScannerInfo>& scanners);
  // The documents array as runs; the blocks of the previous call are reused where their
  // documents are unchanged and in the same order.
  std::vector<std::shared_ptr<const DocBlock>> DocumentBlocks(
      const std::shared_ptr<const storage::Store::DocumentList>& docs);

 private:
  std::mutex mu_;  // snapshots may be built on several tasks at once
  RecordCache<storage::Document> docs_;
  std::unordered_map<uint64_t, std::shared_ptr<const DocBlock>> blocks_;  // by the hash of their revisions
  std::shared_ptr<const storage::Store::DocumentList> lastList_;
  std::vector<std::shared_ptr<const DocBlock>> lastBlocks_;
  RecordCache<queue::Job> jobs_;
  RecordCache<protocol::ScannerInfo> scanners_;
};

}  // namespace pelorix::server
