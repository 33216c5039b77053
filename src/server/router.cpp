#include "server/router.h"

#include "server/respond.h"

#include <vector>

namespace pelorix::server {

void Router::Handle(std::string pattern, HttpHandler h) { routes_.push_back({std::move(pattern), std::move(h)}); }

const HttpHandler* Router::Match(std::string_view path, std::string* matchedPattern) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  if (!best) return nullptr;
  if (matchedPattern) *matchedPattern = best->pattern;
  return &best->handler;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += '/';
  return out;
}

namespace {

// A decoded path put back into a request target: every byte but the unreserved ones and "/"
// percent-encoded, so that the target decodes to exactly this path.
std::string encodePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void Router::Serve(ResponseWriter& w, HttpRequest& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path && r.method != "CONNECT") {
    std::string loc = CleanPath(r.rawPath);
    // Dot segments sent encoded ("%2e%2e") are clean as sent: cleaning the raw path would
    // redirect to the same address for ever, so the target is built from the cleaned path.
    if (loc == r.rawPath) loc = encodePath(clean);
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    w.SetHeader("Location", loc);
    w.WriteHeader(301);
    return;
  }
  const HttpHandler* h = Match(r.path);
  if (!h) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  (*h)(w, r);
}

}  // namespace pelorix::server
