// Feeds arbitrary bytes to the hub's HTTP request reader the way a connection reads them, then
// to what handlers do with a request: header and query lookups, the caller's address, path
// cleaning and the route patterns. A request is either refused with a status or handed on
// whole; a cleaned path is clean.
#include "core/json.h"
#include "server/http.h"
#include "server/router.h"
#include "server/server.h"

#include <cstdlib>
#include <string>

using namespace pelorix;
using namespace pelorix::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HttpOptions opt;
  opt.maxBodyBytes = 64u << 10;
  ParsedRequest p = ParseRequest(in, opt);
  if (!p.request) {
    if (p.status != 0 && p.status != 400 && p.status != 413 && p.status != 431 && p.status != 501) std::abort();
    return 0;
  }
  HttpRequest& r = *p.request;
  if (p.consumed > size || r.body.size() > opt.maxBodyBytes) std::abort();
  (void)r.Header("X-Scan-Pin");
  (void)r.Header("Origin");
  (void)r.Query("pin");
  (void)r.Query("mode");
  r.remoteAddr = std::string(r.Header("Host"));
  (void)r.RemoteHost();
  std::string clean = CleanPath(r.path);
  if (clean.empty() || clean.front() != '/' || CleanPath(clean) != clean) std::abort();
  for (const auto& row : Server::Routes()) {
    std::vector<std::pair<std::string, std::string>> params;
    if (MatchPattern(row.pattern, clean, &params))
      for (const auto& [k, v] : params)
        if (v.size() > clean.size()) std::abort();
  }
  (void)core::NestsDeeperThan(r.body, core::kMaxJsonDepth);
  return 0;
}
