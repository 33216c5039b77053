// The HTTP client of the device drivers: one request per connection ("Connection: close"),
// a whole-request time-out, TLS accepted without verification (devices carry self-signed
// certificates) and at most 10 redirects. The caller's context aborts a request in flight.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/spool_file.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::protocol {

// A client is only its limits; every request opens a connection of its own.
struct HTTPClient {
  std::chrono::milliseconds Timeout{30000};
  // Above this many bytes a reply body goes on to a file in the page spool folder as it
  // arrives (when one is set), so a page request holds no page in memory. 0: never.
  size_t SpoolAbove = 0;
};

// Page bodies of the drivers: past a few megabytes they are spooled, not held.
inline constexpr size_t kSpoolPageBodiesAbove = size_t{8} << 20;

// Where spooled bodies go (the store's documents folder, whose start-up sweep removes what a
// killed hub left); empty, as until it is told, keeps every body in memory.
void SetPageSpoolFolder(std::string folder);
// The folder as last told (empty: none).
std::string PageSpoolFolder();

HTTPClient NewScannerHTTPClient(std::chrono::milliseconds timeout);

// Reply header names are lower-cased; a repeated header keeps its first value. Only the
// headers of the final reply (after redirects) are kept.
using HTTPHeaders = std::map<std::string, std::string>;

struct HTTPResponse {
  int Status = 0;                   // 0 when no reply arrived
  HTTPHeaders Headers;
  std::string Body;                 // empty when the body was spooled
  // A body larger than the client's SpoolAbove, whole and mapped (a body cut by an error is
  // dropped with its file).
  std::shared_ptr<const core::SpoolFile> Spooled;
  std::optional<core::Error> Err;   // transport failure; a 4xx/5xx reply is no error

  // Case-insensitive header lookup; empty when absent.
  std::string Header(std::string_view name) const;
  // The body wherever it is.
  std::string_view BodyBytes() const { return Spooled ? Spooled->View() : std::string_view(Body); }
};

// Sends one request. body == nullopt sends none. Extra headers replace headers of the same
// name. Cancelling ctx (or its deadline) aborts the transfer at once and yields ctx's error.
HTTPResponse DoHTTP(const core::Context& ctx, const HTTPClient& client, std::string_view method,
                    const std::string& url, std::string_view contentType,
                    const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& extraHeaders = {});

// Replies larger than this are cut off with an error: far above any page image, low enough
// that a device streaming garbage cannot fill the disk (or, unspooled, the memory) within the
// time-out.
inline constexpr size_t kMaxHTTPReplyBytes = size_t{512} << 20;
// A page assembled from a device's stream outside HTTP (the Brother records) is bounded alike.
inline constexpr size_t kMaxPageBytes = kMaxHTTPReplyBytes;

}  // namespace pelorix::protocol
