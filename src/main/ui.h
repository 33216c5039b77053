// The desktop window onto a hub: a native window where the platform has one, else the
// default browser.
#pragma once

#include <string>

namespace pelorix::hubmain {

// Returns when the user closes the native window; in browser mode it never returns.
void runUI(const std::string& address, bool browser);

// The same, for an address that another process serves: returns once the native window is
// closed or, instead, the browser was started (or could not be), since a launcher that stayed
// behind would only be an idle process.
void showOnce(const std::string& address, bool browser);

// Opens the address in the default browser; false when no browser could be started.
bool openInBrowser(const std::string& address);

}  // namespace pelorix::hubmain
