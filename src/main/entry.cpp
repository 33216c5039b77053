/*
 * Works out which port a hub should be on, asks over loopback HTTP whether one answers there, and
 * puts the operating-system user into an address. The port comes from a listen address, given
 * directly or read from the store's settings, and text that yields no usable number becomes the
 * default instead of an error. The query functions take an address apart, rebuild its query and
 * put the fragment back last.
 */
#include "main/entry.h"

#include "core/text.h"
#include "storage/store.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace pelorix::hubmain {

namespace {

constexpr int kDefaultPort = 8787;

// On success port is a view into addr and may be empty. "[::1]:9000" gives "9000"; "[::1]" and a
// bare "::1" are refused, because their last colon does not introduce a port.
bool splitHostPort(std::string_view addr, std::string_view& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    port = addr.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  port = addr.substr(colon + 1);
  return true;
}

}  // namespace

int portFromListenAddr(std::string_view addr) {
  addr = core::TrimSpace(addr);
  if (addr.empty()) return kDefaultPort;
  std::string_view port;
  if (!splitHostPort(addr, port) || port.empty()) return kDefaultPort;
  size_t i = 0;
  bool neg = false;
  // One sign is accepted: "+8080" gives 8080, while "-1" and a lone "+" give the default.
  if (port[0] == '+' || port[0] == '-') {
    neg = port[0] == '-';
    i = 1;
  }
  if (i >= port.size()) return kDefaultPort;
  long long v = 0;
  for (; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return kDefaultPort;
    v = v * 10 + (port[i] - '0');
    // Tested after each digit, so v cannot overflow however long the text is, and the result fits
    // an int.
    if (v > 1'000'000'000) return kDefaultPort;
  }
  if (neg || v <= 0) return kDefaultPort;
  return static_cast<int>(v);
}

int detectConfiguredPort(const std::string& dataDir, const std::string& listen) {
  std::string addr(core::TrimSpace(listen));
  if (addr.empty()) {
    // The store is opened only when listen is blank; if that fails, addr stays empty and the
    // default port follows.
    auto store = storage::NewStore(dataDir);
    if (store.ok()) addr = (*store)->Settings()->ListenAddr;
  }
  return portFromListenAddr(addr);
}

std::optional<std::string> probeRunningLocalHub(int port) {
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  std::string url = base + "/api/auth/status";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 400L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Keeps a proxy set in the environment out of a loopback request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // The body is not read: discard it.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Redirects are not followed, so a 302 counts as no hub, as does a timeout.
  if (rc == CURLE_OK && status == 200) return base;
  return std::nullopt;
}

std::string currentOSUser() {
  const char* u = std::getenv("USERNAME");
#ifndef _WIN32
  if (!u) u = std::getenv("USER");
#endif
  return u ? std::string(core::TrimSpace(u)) : std::string();
}

std::string queryEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 0x80 up format as two hex digits: "é" becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string appendUserQueryFor(const std::string& address, const std::string& user) {
  if (user.empty()) return address;
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7F) return address;  // not a URL that parses
  std::string fragment, rest = address;
  // Cut off first, so that a "?" inside the fragment is not taken for the start of the query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  std::string base = rest, rawQuery;
  if (auto q = rest.find('?'); q != std::string::npos) {
    base = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
  }
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& pair : core::Split(rawQuery, '&')) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    // A pair with a malformed escape is dropped, as the browser's own parser would drop it.
    std::optional<std::string> k = core::PercentDecodeStrict(pair.substr(0, eq), true);
    // A key without "=" gets an empty value, so "?a" is written back as "a=".
    std::optional<std::string> v =
        eq == std::string::npos ? std::optional<std::string>("") : core::PercentDecodeStrict(std::string_view(pair).substr(eq + 1), true);
    if (!k || !v) continue;
    params[*k].push_back(*v);
  }
  auto it = params.find("user");
  // Here the address goes back untouched, without reordering. An empty first value, as in
  // "?user=", does not count, and the new user replaces all values of that key.
  if (it != params.end() && !it->second.empty() && !it->second.front().empty()) return address;
  params["user"] = {user};
  std::string encoded;
  for (const auto& [k, vs] : params)
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(k) + "=" + queryEscape(v);
    }
  return base + "?" + encoded + fragment;
}

std::string appendUserQuery(const std::string& address) { return appendUserQueryFor(address, currentOSUser()); }

}  // namespace pelorix::hubmain
