/*
 * Looks for a device's name in the HTML title of its web pages. fetchWebTitle requests two paths
 * in turn and returns the first title extractWebTitle accepts; failed requests and rejected titles
 * just lead to the next path.
 */
#include "core/text.h"
#include "protocol/http_client.h"
#include "protocol/manager.h"

#include <re2/re2.h>

namespace pelorix::protocol {

namespace {

const RE2& titlePattern() {
  // Compiled once and never destroyed, so it stays usable during program exit.
  static const RE2* re = new RE2("(?is)<title[^>]*>(.*?)</title>");
  return *re;
}

}  // namespace

std::string extractWebTitle(std::string_view html) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), titlePattern(), &group)) return "";
  // Still a view into html; the length limit below counts bytes, so 40 Cyrillic letters are
  // already too many.
  std::string_view t = core::TrimSpace(std::string_view(group.data(), group.size()));
  // A long title is usually a marketing sentence or a script, not a model name.
  if (t.empty() || t.size() >= 80) return "";
  return std::string(t);
}

std::string fetchWebTitle(const core::Context& ctx, const std::string& ip) {
  HTTPClient client = NewScannerHTTPClient(std::chrono::seconds(2));
  for (const char* path : {"/general/status.html", "/"}) {
    if (ctx.Done()) break;
    HTTPResponse r = DoHTTP(ctx, client, "GET", "http://" + ip + path, "", std::nullopt);
    if (r.Err || r.Status != 200) continue;
    std::string title = extractWebTitle(r.Body);
    if (!title.empty()) return title;
  }
  return "";
}

}  // namespace pelorix::protocol
