/*
 * Resolves, repairs and compares the addresses devices report, and converts hosts between their
 * bare and URL forms. Resolving, comparing and host extraction parse with libcurl, each call on
 * its own handle, while the rest cuts the text by hand. Failures are not reported as errors: a
 * function falls back to text it was given, or HostOf to an empty string.
 */
#include "protocol/url.h"

#include "core/text.h"

#include <curl/curl.h>

namespace pelorix::protocol {

namespace {

// Owns one curl URL handle for a scope. It must not be copied, since each copy's destructor would
// free the same handle. get copies curl's buffer before freeing it, and gives an empty string both
// for an absent part and for a failed read.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Accepts schemes curl has no handler for and keeps dot segments as written. ResolveRelativeURL
// drops the second flag for the reference, so that "../" is folded away while resolving.
constexpr unsigned kLenient = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

}  // namespace

std::string ResolveRelativeURL(std::string_view base, std::string_view ref) {
  if (core::HasPrefix(ref, "http://") || core::HasPrefix(ref, "https://")) return std::string(ref);
  std::string b(base), r(ref);
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), kLenient) != CURLUE_OK) return r;
  if (r.empty()) return u.get(CURLUPART_URL);
  // With a URL already set, curl resolves the new one as a reference against it.
  if (curl_url_set(u.h, CURLUPART_URL, r.c_str(), kLenient & ~CURLU_PATH_AS_IS) != CURLUE_OK) return r;
  std::string out = u.get(CURLUPART_URL);
  return out.empty() ? r : out;
}

std::string RewriteHostIfNeeded(std::string_view address, std::string_view deviceIP) {
  std::string addr(address);
  if (address.empty() || deviceIP.empty()) return addr;
  // Split scheme://authority/rest by hand: devices' addresses are simple, and an empty host
  // (which a strict parser refuses) is one of the cases to repair.
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return addr;
  // Keeps a "://" further inside some other text, such as a path or query, from being taken for
  // the end of a scheme.
  for (char c : address.substr(0, sep))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return addr;
  size_t authStart = sep + 3;
  size_t authEnd = address.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = address.size();
  std::string_view authority = address.substr(authStart, authEnd - authStart);
  std::string_view userinfo;
  // The last "@" ends the user part, which is kept with its "@" and put back before the new host.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  // Colons inside the brackets belong to the address, so a port is looked for only after "]".
  if (core::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return addr;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return addr;
      port = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return addr;
  bool rewrite = host.empty() || host == "0.0.0.0" || core::EqualFoldASCII(host, "localhost") ||
                 core::HasPrefix(host, "127.") || core::HasPrefix(host, "BRN") || core::HasPrefix(host, "BRW");
  if (!rewrite) return addr;
  std::string out(address.substr(0, authStart));
  out += userinfo;
  out += deviceIP;
  // A colon with no digits after it is dropped along with the old host.
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  out += address.substr(authEnd);
  return out;
}

namespace {

std::string addressKey(std::string_view address) {
  std::string a(address);
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return a;
  std::string scheme = core::ToLowerASCII(u.get(CURLUPART_SCHEME));
  std::string host = core::ToLowerASCII(u.get(CURLUPART_HOST));
  char* port = nullptr;
  std::string portText;
  // Read directly because get passes no flags, and the scheme's default port is needed here. Where
  // curl knows none, the port stays empty in the key.
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    portText = port;
    curl_free(port);
  }
  std::string path = u.get(CURLUPART_PATH);
  if (path.empty()) path = "/";
  std::string query = u.get(CURLUPART_QUERY);
  return scheme + "://" + host + ":" + portText + path + (query.empty() ? "" : "?" + query);
}

}  // namespace

bool SameAddress(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return addressKey(a) == addressKey(b);
}

std::string HostOf(std::string_view address) {
  std::string a(address);
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string host = u.get(CURLUPART_HOST);
  // curl returns an IPv6 host with its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// "fe80::1%eth0" becomes "[fe80::1%25eth0]". Any colon counts as a sign of IPv6, so a host with a
// port must not be passed in.
std::string URLHost(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos || core::HasPrefix(ip, "[")) return std::string(ip);
  // A link-local address carries its interface after "%", written "%25" inside a URL (RFC 6874).
  std::string out = "[";
  size_t zone = ip.find('%');
  out += ip.substr(0, zone);
  if (zone != std::string_view::npos) {
    out += "%25";
    out += ip.substr(zone + 1);
  }
  return out + "]";
}

std::string BareHost(std::string_view typed) {
  std::string_view t = core::TrimSpace(typed);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = core::TrimSpace(t.substr(1, t.size() - 2));
  return std::string(t);
}

}  // namespace pelorix::protocol
