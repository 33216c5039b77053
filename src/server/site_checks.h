// Which requests come from the hub's own pages. A browser lets any site send a simple POST
// (text/plain, no preflight) to a hub on the same network, and DNS rebinding lets a site's
// own name point at the hub; neither needs a PIN when none is set. So a request must name the
// hub in its Host (one of its addresses, localhost, the machine's name or a configured name),
// and a change sent by a page must come from the hub's own origin or one an admin listed.
// Clients that send no Origin (scripts, curl) are not browsers acting for another site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::server {

struct SiteNames {
  std::string machineName;                  // the system's host name
  std::vector<std::string> hostNames;       // configured, lower case
  std::vector<std::string> allowedOrigins;  // configured, lower case, no final slash
};

// True when the Host header names this hub: empty (HTTP/1.0), any IP address literal (a
// rebinding attack needs a name), localhost and its subdomains, the machine's name with or
// without ".local", or a configured name; compared without regard to case, port ignored.
bool HostIsOurs(std::string_view host, const SiteNames& names);

// True unless a page of another site sent this change: no Origin, the origin of the Host the
// request was sent to, or a listed origin.
bool OriginMayChange(std::string_view origin, std::string_view host, const SiteNames& names);

// True when a browser says, in Sec-Fetch-Site, that a page of another site (or of another
// origin of the same site) sent the request: an <img>, a link or a form sends no Origin with a
// GET, but this header it does send. Absent (tools, older browsers), "none" (typed into the
// address bar) and "same-origin" are not.
bool FetchFromAnotherSite(std::string_view secFetchSite);

// The origin ("scheme://host:port", lower case) of a page address such as a Referer; "null"
// when the text is no absolute address. Browsers send a Referer with the GET of an <img> even
// where they send neither Origin nor Sec-Fetch-Site (plain http to an address on the network).
std::string OriginOfPage(std::string_view url);

// Methods that read (GET, HEAD, OPTIONS) change nothing; every other may.
bool ChangesState(std::string_view method);

}  // namespace pelorix::server
