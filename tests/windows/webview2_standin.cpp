// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll: its environment export
// writes the call it received to the file named by PELORIX_STANDIN_RECORD (one line, UTF-8:
// the loader flag, the runtime kind, the user data folder, whether options and a handler came)
// and refuses it, so that the window falls back to the browser.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  if (!w) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool ownLoader, int runtimeKind, PCWSTR userDataFolder, IUnknown* options, void* handler) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PELORIX_STANDIN_RECORD", path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::string line = std::string(ownLoader ? "1" : "0") + "|" + std::to_string(runtimeKind) + "|" + utf8(userDataFolder) +
                       "|" + (options ? "options" : "-") + "|" + (handler ? "handler" : "-") + "\n";
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD wrote = 0;
      WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
      CloseHandle(f);
    }
  }
  return E_FAIL;
}
