// Answer helpers shared by every handler: JSON answers and plain-text errors.
#pragma once

#include "core/json.h"
#include "server/http.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace pelorix::server {

// "application/json; charset=utf-8", "no-store", status, compact JSON and one line feed.
void WriteJSON(ResponseWriter& w, int status, const core::Json& value);
// A plain error: text/plain, nosniff, status, message and one line feed.
void PlainError(ResponseWriter& w, int status, std::string_view message);
// A JSON object with its keys in ascending order, as answers built from key/value maps are.
core::Json SortedObject(std::initializer_list<std::pair<std::string_view, core::Json>> kv);
core::Json ErrorObject(std::string_view message);
// The client takes a gzip-coded answer (Accept-Encoding names gzip with a weight above zero).
bool AcceptsGzip(const HttpRequest& r);

}  // namespace pelorix::server
