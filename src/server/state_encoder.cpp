#include "server/state_encoder.h"

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <functional>
#include <type_traits>

namespace pelorix::server {

void AppendJSONString(std::string& out, std::string_view s) {
  // Invalid UTF-8 is rare (device names); the generic writer replaces it exactly as elsewhere.
  // Most texts of a snapshot (identifiers, file names) are ASCII and need no UTF-8 check.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && !core::ValidUTF8(s)) {
    out += core::DumpCompact(core::Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending stretch of bytes that need no escape
  auto flush = [&](size_t i) {
    if (i > run) out.append(s.data() + run, i - run);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (esc) {
      flush(i);
      out += esc;
      run = i + 1;
    } else if (c < 0x20) {
      flush(i);
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      run = i + 1;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line in some script parsers.
      flush(i);
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      run = i + 1;
    }
  }
  flush(s.size());
  out.push_back('"');
}

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class V>
void field(std::string& out, const char* key, const V& v, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  if constexpr (std::is_same_v<V, std::string>) AppendJSONString(out, v);
  else appendInt(out, static_cast<int64_t>(v));
}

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
  out.push_back('{');
  field(out, "id", d.ID, true);
  field(out, "title", d.Title);
  field(out, "author", d.Author);
  field(out, "scannerId", d.ScannerID);
  field(out, "scannerName", d.ScannerName);
  field(out, "createdAt", d.CreatedAt);
  field(out, "updatedAt", d.UpdatedAt);
  out += ",\"pages\":[";
  for (size_t i = 0; i < d.Pages.size(); ++i) {
    const storage::PageMeta& p = d.Pages[i];
    if (i) out.push_back(',');
    out.push_back('{');
    field(out, "id", p.ID, true);
    field(out, "origFile", p.OrigFile);
    field(out, "editFile", p.EditFile);
    field(out, "thumbFile", p.ThumbFile);
    field(out, "width", p.Width);
    field(out, "height", p.Height);
    field(out, "dpi", p.DPI);
    field(out, "protocol", p.Protocol);
    field(out, "rotationDeg", p.RotationDeg);
    field(out, "filter", p.Filter);
    field(out, "version", p.Version);
    field(out, "createdAt", p.CreatedAt);
    if (p.Straighten) out += ",\"straighten\":true";
    out.push_back('}');
  }
  out.push_back(']');
  if (!d.DeliveredFile.empty()) field(out, "deliveredFile", d.DeliveredFile);
  if (!d.DeliveryError.empty()) field(out, "deliveryError", d.DeliveryError);
  out.push_back('}');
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
      [](const queue::Job& j) { return core::DumpCompact(queue::ToJson(j)); });
}

void StateEncoder::AppendScanners(std::string& out, const std::vector<protocol::ScannerInfo>& scanners) {
  std::lock_guard lk(mu_);
  scanners_.AppendList(
      out, scanners, [](const protocol::ScannerInfo& s) -> const std::string& { return s.ID; },
      [](const protocol::ScannerInfo& s) { return core::DumpCompact(protocol::ToJson(s)); });
}

}  // namespace pelorix::server
