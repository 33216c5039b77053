#include "server/respond.h"

#include "core/text.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace pelorix::server {

void WriteJSON(ResponseWriter& w, int status, const core::Json& value) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string body = core::DumpCompact(value);
  body.push_back('\n');
  w.Write(body);
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  // A plain error replaces whatever the handler had prepared for a successful answer.
  w.DelHeader("Content-Disposition");
  w.DelHeader("Content-Length");
  w.DelHeader("Cache-Control");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

core::Json SortedObject(std::initializer_list<std::pair<std::string_view, core::Json>> kv) {
  std::vector<std::pair<std::string_view, core::Json>> items(kv.begin(), kv.end());
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::Json out = core::Json::object();
  for (auto& [k, v] : items) out[std::string(k)] = std::move(v);
  return out;
}

core::Json ErrorObject(std::string_view message) { return SortedObject({{"error", std::string(message)}}); }

// "gzip" listed with a weight above zero (no weight: 1). Read in place: every state request
// asks, and a browser's list is longer than a string holds without the heap.
bool AcceptsGzip(const HttpRequest& r) {
  std::string_view v = r.HeaderView("Accept-Encoding");
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    std::string_view part = v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? v.size() + 1 : comma + 1;
    size_t semi = part.find(';');
    if (!core::EqualFoldASCII(core::TrimSpace(part.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string params(core::TrimSpace(part.substr(semi + 1)));
    if (params.rfind("q=", 0) == 0) return std::atof(params.c_str() + 2) > 0;
    return true;
  }
  return false;
}

}  // namespace pelorix::server
