// Starting the WebView2 runtime without Microsoft's loader DLL, which no PC has unless each
// program ships it: the installed Evergreen runtime is found through its EdgeUpdate client
// registration and its browser DLL asked for an environment directly. Windows only.
#pragma once

#include <optional>
#include <string>

namespace pelorix::hubmain::webview2 {

// The installed runtime's browser DLL (EBWebView\x64\EmbeddedBrowserWebView.dll of its version
// folder), UTF-8; none when no usable runtime is registered.
std::optional<std::string> FindRuntimeDll();

// Starts creating an environment with its data in userDataFolder (UTF-8); completedHandler is
// the ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler that gets the result. False
// when no runtime is found, its DLL or entry point is missing, or the call is refused at once.
bool CreateEnvironment(const std::string& userDataFolder, void* completedHandler);

}  // namespace pelorix::hubmain::webview2
