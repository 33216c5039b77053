#include "server/state_encoder.h"

#include "core/hash.h"
#include "core/json.h"
#include "core/record_fields.h"
#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>

namespace pelorix::server {

namespace {

// A run ends after a document whose identifier hashes to this remainder (about one in 16),
// or once it holds this many pages, so that long documents still make runs of bounded size.
constexpr uint64_t kRunEvery = 16;
constexpr size_t kRunPages = 2000;

// Identifiers end in random characters; their last few bytes decide where runs end.
uint64_t idHash(std::string_view id) {
  const uint64_t h = core::Fnv1a64(id.substr(id.size() > 8 ? id.size() - 8 : 0));
  return h ^ (h >> 29);
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

void AppendDocumentJSON(std::string& out, const storage::Document& d) {
  core::AppendRecordJson(out, d, core::kInState);
}

uint64_t DocBlock::nextSerial() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

// What the decoder holds just before a piece that follows `prev`: prev's documents (the
// leading comma is left out, so the same bytes serve when prev opens the array).
std::string_view DictionaryAfter(const DocBlock* prev) {
  if (!prev) return {};
  std::string_view t(*prev->text);
  t.remove_prefix(1);
  return t.size() > kDeflateWindow ? t.substr(t.size() - kDeflateWindow) : t;
}

bool DocBlock::HasCompressed(const DocBlock* prev) const {
  std::lock_guard lk(zMu_);
  return z_ && zPrev_ == (prev ? prev->serial : 0);
}

std::shared_ptr<const std::string> DocBlock::Compressed(const DocBlock* prev) const {
  const uint64_t key = prev ? prev->serial : 0;
  {
    std::lock_guard lk(zMu_);
    if (z_ && zPrev_ == key) return z_;
  }
  std::string_view all(*text);
  auto z = std::make_shared<const std::string>(DeflatePiece(prev ? all : all.substr(1), DictionaryAfter(prev)));
  std::lock_guard lk(zMu_);
  zPrev_ = key;
  z_ = z;
  return z;
}

std::vector<std::shared_ptr<const DocBlock>> StateEncoder::DocumentBlocks(
    const std::shared_ptr<const storage::Store::DocumentList>& list) {
  std::lock_guard lk(mu_);
  // The store hands out the same list while it is unchanged: so are its runs.
  if (list == lastList_) return lastBlocks_;
  const storage::Store::DocumentList& docs = *list;
  struct Run {
    size_t start, end;
    uint64_t key;
  };
  std::vector<Run> runs;
  std::vector<std::shared_ptr<const DocBlock>> out;
  std::vector<size_t> missing;  // runs to encode
  size_t missingDocs = 0;
  for (size_t start = 0; start < docs.size();) {
    size_t end = start, pages = 0;
    uint64_t key = 0;
    while (end < docs.size()) {
      const auto& ref = docs[end++];
      key = mix(key, ref.Rev);
      pages += ref.Doc->Pages.size() + 1;
      if (idHash(ref.Doc->ID) % kRunEvery == kRunEvery - 1 || pages >= kRunPages) break;
    }
    std::shared_ptr<const DocBlock> block;
    if (auto it = blocks_.find(key); it != blocks_.end() && it->second->revs.size() == end - start) {
      bool same = true;
      for (size_t i = start; same && i < end; ++i) same = it->second->revs[i - start] == docs[i].Rev;
      if (same) block = it->second;
    }
    if (!block) {
      missing.push_back(runs.size());
      missingDocs += end - start;
    }
    runs.push_back({start, end, key});
    out.push_back(std::move(block));
    start = end;
  }
  auto encode = [&](size_t r) {
    auto b = std::make_shared<DocBlock>();
    auto text = std::make_shared<std::string>();
    for (size_t i = runs[r].start; i < runs[r].end; ++i) {
      b->revs.push_back(docs[i].Rev);
      text->push_back(',');
      AppendDocumentJSON(*text, *docs[i].Doc);
    }
    b->text = std::move(text);
    out[r] = std::move(b);
  };
  // The first snapshot of a big inbox encodes every document: that is spread over threads.
  size_t threads = missingDocs < 2000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t m; (m = next++) < missing.size();) encode(missing[m]);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  std::unordered_map<uint64_t, std::shared_ptr<const DocBlock>> kept;
  for (size_t r = 0; r < runs.size(); ++r) kept.emplace(runs[r].key, out[r]);
  blocks_ = std::move(kept);
  lastList_ = list;
  lastBlocks_ = out;
  return out;
}

void StateEncoder::AppendDocuments(std::string& out, const std::vector<storage::Document>& docs) {
  std::lock_guard lk(mu_);
  docs_.AppendList(
      out, docs, [](const storage::Document& d) -> const std::string& { return d.ID; },
      [](const storage::Document& d) {
        std::string s;
        AppendDocumentJSON(s, d);
        return s;
      });
}

void StateEncoder::AppendJobs(std::string& out, const std::vector<queue::Job>& jobs) {
  std::lock_guard lk(mu_);
  jobs_.AppendList(
      out, jobs, [](const queue::Job& j) -> const std::string& { return j.ID; },
      [](const queue::Job& j) {
        std::string s;
        core::AppendRecordJson(s, j, core::kInState);
        return s;
      });
}

void StateEncoder::AppendScanners(std::string& out, const std::vector<protocol::ScannerInfo>& scanners) {
  std::lock_guard lk(mu_);
  scanners_.AppendList(
      out, scanners, [](const protocol::ScannerInfo& s) -> const std::string& { return s.ID; },
      [](const protocol::ScannerInfo& s) {
        std::string out;
        core::AppendRecordJson(out, s, core::kInState);
        return out;
      });
}

}  // namespace pelorix::server
