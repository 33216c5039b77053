#include "server/router.h"

#include "core/text.h"
#include "server/api_error.h"
#include "server/refusal.h"

#include <tuple>
#include <vector>

namespace pelorix::server {

namespace {

bool isParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }
bool isRest(std::string_view seg) { return isParam(seg) && seg.ends_with("...}"); }
std::string_view paramName(std::string_view seg) {
  seg = seg.substr(1, seg.size() - 2);
  if (seg.ends_with("...")) seg.remove_suffix(3);
  return seg;
}

// "/api/scanners/" is "/api/scanners/{rest...}".
std::string normalized(std::string_view pattern) {
  std::string p(pattern);
  if (p.size() > 0 && p.back() == '/') p += "{rest...}";
  return p;
}

std::vector<std::string_view> segments(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Higher is more specific: exact, literal segments, no rest part, literal prefix length.
using Specificity = std::tuple<bool, int, bool, size_t>;

Specificity specificity(std::string_view pattern) {
  std::string p = normalized(pattern);
  size_t brace = p.find('{');
  if (brace == std::string::npos) return {true, 0, true, p.size()};
  int literals = 0;
  bool rest = false;
  for (auto seg : segments(p)) {
    if (isRest(seg)) rest = true;
    else if (!isParam(seg)) ++literals;
  }
  return {false, literals, !rest, brace};
}

int strength(Need n) { return static_cast<int>(n); }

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

// A redirect target that a browser reads as a path on this hub, whatever the request held:
// browsers take a backslash for "/" and drop tabs and line breaks, so "/\evil.example" would be
// followed as "//evil.example", another host. Those bytes go out percent-encoded, which names
// the same path here.
std::string sameHostLocation(std::string_view loc) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : loc) {
    if (c == '\\' || c <= 0x20 || c == 0x7F) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // A clean path never starts with two slashes; should one ever, it must not name a host.
  while (out.size() > 1 && out[0] == '/' && out[1] == '/') out.erase(0, 1);
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>* params) {
  std::string p = normalized(pattern);
  size_t brace = p.find('{');
  if (brace == std::string::npos) return path == p;
  std::string_view prefix = std::string_view(p).substr(0, brace);
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  std::string_view tmpl = std::string_view(p).substr(brace);
  // The values are copied only for a caller who wants them: matching alone allocates nothing
  // for a subtree pattern, which every path is tried against.
  std::vector<std::pair<std::string, std::string>> got;
  if (isRest(tmpl)) {
    if (params) got.emplace_back(std::string(paramName(tmpl)), std::string(rest));
  } else {
    auto want = segments(tmpl);
    auto have = segments(rest);
    if (want.size() != have.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (isParam(want[i])) {
        if (params) got.emplace_back(std::string(paramName(want[i])), std::string(have[i]));
      } else if (want[i] != have[i]) {
        return false;
      }
    }
  }
  if (params) *params = std::move(got);
  return true;
}

// What every request would otherwise work out again for each row: the pattern in its long
// form, its literal prefix and its rank.
struct Router::Compiled {
  std::string normalized;
  size_t brace = std::string::npos;
  Specificity rank;

  explicit Compiled(std::string_view pattern)
      : normalized(server::normalized(pattern)), brace(normalized.find('{')), rank(specificity(pattern)) {}
  bool matches(std::string_view pattern, std::string_view path) const {
    if (brace == std::string::npos) return path == normalized;
    if (!path.starts_with(std::string_view(normalized).substr(0, brace))) return false;
    return MatchPattern(pattern, path);
  }
};

Router::Router() = default;
Router::Router(GuardCheck check) : check_(std::move(check)) {}
Router::~Router() = default;
Router::Router(const Router&) = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(const Router&) = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Add(Route route) {
  compiled_.emplace_back(route.pattern);
  routes_.push_back(std::move(route));
}

void Router::Handle(std::string pattern, HttpHandler h) {
  Add({"*", std::move(pattern), {}, Answers::Json, [h = std::move(h)](ResponseWriter& w, HttpRequest& r) {
         h(w, r);
         return core::OK();
       }});
}

const Route* Router::Match(std::string_view path, std::string* matchedPattern, std::string_view method) const {
  const Route* best = nullptr;
  const Specificity* bestRank = nullptr;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    const Compiled& c = compiled_[i];
    if (!c.matches(r.pattern, path)) continue;
    if (!best || c.rank > *bestRank) {
      best = &r;
      bestRank = &c.rank;
    }
  }
  if (!best) return nullptr;
  if (matchedPattern) *matchedPattern = best->pattern;
  const Route* any = nullptr;
  for (const auto& r : routes_) {
    if (r.pattern != best->pattern) continue;
    if (r.method == method) return &r;
    if (r.method == "*") any = &r;
  }
  return any;
}

namespace {
// What CleanPath would give back unchanged (nearly every request): no empty, "." or ".."
// segment before the last, which may be empty (a trailing slash).
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}
}  // namespace

void Router::Serve(ResponseWriter& w, HttpRequest& r) const {
  if (!isClean(r.path) && r.method != "CONNECT" && CleanPath(r.path) != r.path) {
    std::string clean = CleanPath(r.path);
    std::string loc = CleanPath(r.rawPath);
    // Dot segments and slashes sent encoded ("%2e%2e", "%2F") survive cleaning the raw path
    // and made it redirect to itself for ever (or once more): unless the cleaned raw path
    // decodes to a clean path, the target is built from the cleaned decoded path.
    std::string decoded = PercentDecode(loc, false);
    if (CleanPath(decoded) != decoded) loc = encodePath(clean);
    loc = sameHostLocation(loc);
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    w.SetHeader("Location", loc);
    w.WriteHeader(301);
    return;
  }
  std::string pattern;
  const Route* route = Match(r.path, &pattern, r.method);
  if (!route) {
    if (pattern.empty()) return WriteError(w, core::Error("404 page not found", refusal::NoSuchTarget), Answers::File);
    // The path exists, the method does not: the answer says so only to a caller who may know.
    Guard weakest{Need::AdminPin};
    for (const auto& row : routes_)
      if (row.pattern == pattern && strength(row.guard.need) < strength(weakest.need)) weakest = row.guard;
    core::Status st = check_ ? check_(r, weakest) : core::OK();
    if (st) st = core::Error("method not allowed", refusal::Unsupported);
    return WriteError(w, st.error(), Answers::Json);
  }
  MatchPattern(route->pattern, r.path, &r.params);
  core::Status st = check_ ? check_(r, route->guard) : core::OK();
  if (st) st = route->handler(w, r);
  if (!st) WriteError(w, st.error(), route->answers);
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

const std::string& HttpRequest::Param(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return kEmpty;
}

}  // namespace pelorix::server
