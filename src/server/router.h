// The route table's engine. A route is one row: method, path pattern, who may call it and the
// handler. The router picks the row, applies its guard before the handler runs and turns any
// error the guard or the handler returns into the answer (api_error), so no handler checks a
// PIN or picks a status code itself.
//
// Patterns: an exact path ("/api/state"); a path with one-segment parts ("/api/docs/{id}/pdf":
// the part of the path after the literal prefix is trimmed of slashes at both ends and split at
// "/", and each "{name}" takes one segment); or a prefix with a rest part ("/api/scanners/{id...}",
// the untrimmed rest of the path, possibly empty). A pattern ending in "/" is short for a rest
// part there. The most specific matching pattern wins: an exact path, then more literal segments,
// then a pattern without a rest part, then the longer literal prefix. Of that pattern's rows the
// one of the request's method wins, else its "*" row; a pattern without either answers 405
// behind the weakest guard of its rows.
#pragma once

#include "core/error.h"
#include "server/http.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::server {

// Who may call a route. AdminPin includes AccessPin: the access check runs first. ScanClient
// is a scanning program that cannot show a PIN (eSCL): served only while the admin has the
// eSCL server on, and with an access PIN set only when the admin also lets such programs in
// without it (or the request shows the PIN after all); never the admin PIN.
enum class Need { Nothing, AccessPin, AdminPin, ScanClient };

struct Guard {
  Need need = Need::Nothing;
  // The 403 text of an admin row; empty means the common "Требуются права администратора".
  std::string_view adminRefusal;
  // The route changes the hub whatever the method, so a page of another site may not call it
  // even with the GET that an <img> or a link sends.
  bool changes = false;
};

// How a row answers an error: file rows (static files, downloads, images, the event stream)
// answer plain text, the JSON API answers JSON.
enum class Answers { Json, File };

using RouteHandler = std::function<core::Status(ResponseWriter&, HttpRequest&)>;

struct Route {
  std::string method;   // "GET", "POST", ...; "*" takes any method
  std::string pattern;
  Guard guard;
  Answers answers = Answers::Json;
  RouteHandler handler;
};

class Router {
 public:
  // Checks a guard for a request; an error (Unauthenticated, Forbidden) refuses it.
  using GuardCheck = std::function<core::Status(const HttpRequest&, const Guard&)>;

  Router();
  explicit Router(GuardCheck check);
  ~Router();
  // Defined where Compiled is complete: a copy made elsewhere must not need its layout.
  Router(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(const Router&);
  Router& operator=(Router&&) noexcept;

  void Add(Route route);
  // An open row for any method whose handler answers by itself.
  void Handle(std::string pattern, HttpHandler h);
  // The row that a request of this method for this path runs (nullptr when the pattern matched
  // but no row takes the method, or nothing matched); matchedPattern receives the pattern.
  const Route* Match(std::string_view path, std::string* matchedPattern = nullptr,
                     std::string_view method = "*") const;
  // Serves the request: unclean paths are redirected to their clean form first.
  void Serve(ResponseWriter& w, HttpRequest& r) const;

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  struct Compiled;
  GuardCheck check_;
  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;  // one per row of routes_, in the same order
};

// True when path matches pattern; the "{name}" parts go to params.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>* params = nullptr);

// The path with "." and ".." segments resolved and repeated slashes folded, keeping a
// trailing slash; always begins with "/".
std::string CleanPath(std::string_view p);

}  // namespace pelorix::server
