/*
 * Pure text checks on request headers against the names passed in, with no state kept between
 * calls. A Host is reduced to a bare lower-case name before it is matched, while origins are
 * compared whole, scheme and port included, once a default port is dropped. OriginOfPage returns
 * its result in the form OriginMayChange accepts as an origin.
 */
#include "server/site_checks.h"

#include "core/text.h"
#include "server/http.h"

#include <algorithm>

namespace pelorix::server {

namespace {

// "host:port", "[v6]:port", "host" → "host" / "v6", lower case.
std::string hostPart(std::string_view h) {
  h = core::TrimSpace(h);
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return core::ToLowerASCII(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  // Only a lone colon marks a port: "hub:8080" becomes "hub", while an unbracketed IPv6 literal
  // such as "fe80::1" stays whole.
  if (colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
  std::string out = core::ToLowerASCII(h);
  while (!out.empty() && out.back() == '.') out.pop_back();  // "host." is the same name
  return out;
}

// "http://host:80" and "http://host" are one origin; the Host header of the first is "host".
std::string withoutDefaultPort(std::string s) {
  if (s.starts_with("http://") && s.ends_with(":80")) s.resize(s.size() - 3);
  else if (s.starts_with("https://") && s.ends_with(":443")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

bool HostIsOurs(std::string_view host, const SiteNames& names) {
  if (core::TrimSpace(host).empty()) return true;
  std::string h = hostPart(host);
  if (IsIPAddress(h)) return true;
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (!names.machineName.empty()) {
    std::string m = core::ToLowerASCII(names.machineName);
    if (h == m || h == m + ".local") return true;
    size_t dot = m.find('.');
    // A machine named "hub.lan" also answers to "hub".
    if (dot != std::string::npos && h == m.substr(0, dot)) return true;
  }
  return std::find(names.hostNames.begin(), names.hostNames.end(), h) != names.hostNames.end();
}

bool OriginMayChange(std::string_view origin, std::string_view host, const SiteNames& names) {
  std::string o = core::ToLowerASCII(core::TrimSpace(origin));
  if (o.empty()) return true;
  while (o.size() > 1 && o.back() == '/') o.pop_back();
  std::string h = core::ToLowerASCII(core::TrimSpace(host));
  o = withoutDefaultPort(o);
  if (!h.empty() && (o == withoutDefaultPort("http://" + h) || o == withoutDefaultPort("https://" + h))) return true;
  for (const auto& a : names.allowedOrigins)
    if (withoutDefaultPort(a) == o) return true;
  return false;  // "null" (sandboxed frames, files) included
}

bool FetchFromAnotherSite(std::string_view secFetchSite) {
  std::string v = core::ToLowerASCII(core::TrimSpace(secFetchSite));
  return v == "cross-site" || v == "same-site";
}

std::string OriginOfPage(std::string_view url) {
  url = core::TrimSpace(url);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "null";
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view authority = url.substr(scheme + 3, end == std::string_view::npos ? std::string_view::npos : end - scheme - 3);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  return core::ToLowerASCII(url.substr(0, scheme)) + "://" + core::ToLowerASCII(authority);
}

// The comparison is case-sensitive: "get" counts as a change.
bool ChangesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace pelorix::server
