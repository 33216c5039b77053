#include "server/state_encoder.h"

#include "core/json.h"
#include "core/text.h"

namespace pelorix::server {

void AppendJSONString(std::string& out, std::string_view s) {
  // Invalid UTF-8 is rare (device names); the generic writer replaces it exactly as elsewhere.
  if (!core::ValidUTF8(s)) {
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

void StateEncoder::AppendDocuments(std::string& out, const std::vector<storage::Document>& docs) {
  std::lock_guard lk(mu_);
  docs_.AppendList(
      out, docs, [](const storage::Document& d) -> const std::string& { return d.ID; },
      [](const storage::Document& d) { return core::DumpCompact(storage::ToJson(d)); });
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

size_t StateEncoder::CachedDocuments() {
  std::lock_guard lk(mu_);
  return docs_.size();
}

}  // namespace pelorix::server
