// Route table with exact and subtree patterns: a pattern ending in "/" takes its whole subtree,
// the others their one path; the longest matching pattern wins and "/" takes the rest.
#pragma once

#include "server/http.h"

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::server {

class Router {
 public:
  void Handle(std::string pattern, HttpHandler h);
  // The handler for a path, or nullptr when no pattern matches.
  const HttpHandler* Match(std::string_view path, std::string* matchedPattern = nullptr) const;
  // Serves the request: unclean paths are redirected to their clean form first.
  void Serve(ResponseWriter& w, HttpRequest& r) const;

 private:
  struct Route {
    std::string pattern;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

// The path with "." and ".." segments resolved and repeated slashes folded, keeping a
// trailing slash; always begins with "/".
std::string CleanPath(std::string_view p);

}  // namespace pelorix::server
