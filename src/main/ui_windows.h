// The calls the desktop window makes into Windows and the WebView2 runtime, as one table of
// function pointers: the window's check (tests/windows) puts recorders in their place to see
// what the window asks for without a screen, a runtime or a browser.
#pragma once

#include <windows.h>

#include <string>

namespace pelorix::hubmain {

using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

struct WindowCalls {
  decltype(&CreateWindowExW) createWindow;
  DwmSetWindowAttributeFn (*findDwmSetWindowAttribute)();  // none on Windows without it
  bool (*createEnvironment)(const std::string& userDataFolder, void* completedHandler);
  bool (*openBrowser)(const std::string& address);
  void (*waitForever)();
};

WindowCalls& windowCalls();

// The folder the web view keeps its data in (UTF-8).
std::string webViewUserDataFolder();

}  // namespace pelorix::hubmain
