// The HTTP client of the device drivers: one request per connection ("Connection: close"),
// a whole-request time-out, TLS accepted without verification (devices carry self-signed
// certificates) and at most 10 redirects. The caller's context aborts a request in flight.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::protocol {

// A client is only its limits; every request opens a connection of its own.
struct HTTPClient {
  std::chrono::milliseconds Timeout{30000};
};

HTTPClient NewScannerHTTPClient(std::chrono::milliseconds timeout);

// Reply header names are lower-cased; a repeated header keeps its first value. Only the
// headers of the final reply (after redirects) are kept.
using HTTPHeaders = std::map<std::string, std::string>;

struct HTTPResponse {
  int Status = 0;                   // 0 when no reply arrived
  HTTPHeaders Headers;
  std::string Body;
  std::optional<core::Error> Err;   // transport failure; a 4xx/5xx reply is no error

  // Case-insensitive header lookup; empty when absent.
  std::string Header(std::string_view name) const;
};

// Sends one request. body == nullopt sends none. Extra headers replace headers of the same
// name. Cancelling ctx (or its deadline) aborts the transfer at once and yields ctx's error.
HTTPResponse DoHTTP(const core::Context& ctx, const HTTPClient& client, std::string_view method,
                    const std::string& url, std::string_view contentType,
                    const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& extraHeaders = {});

// Replies larger than this are cut off with an error: far above any page image, low enough
// that a device streaming garbage cannot exhaust the hub's memory within the time-out.
inline constexpr size_t kMaxHTTPReplyBytes = size_t{512} << 20;

}  // namespace pelorix::protocol
