// The Evergreen runtime registers itself with EdgeUpdate as the client
// {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}: for a machine-wide install under HKLM (in the 32-bit
// view, WOW6432Node, where its updater writes), for a per-user one under HKCU. The client key's
// "pv" is the version and "location" the folder that holds one folder per version; its
// ClientState key names the version folder itself ("EBWebView"). A version of 0.0.0.0 or none
// means the runtime was removed.
#include "main/webview2_loader.h"
#include "core/path.h"
#include "core/path_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pelorix::hubmain::webview2 {

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kClientKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kCreateExport = "CreateWebViewEnvironmentWithOptionsInternal";
constexpr int kInstalledRuntime = 0;

// The browser DLL's entry point: whether the caller brings its own loader, the kind of
// runtime, the user data folder, the environment options (none) and the completion handler.
using CreateFn = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*, void*);

std::optional<std::wstring> readString(HKEY root, const wchar_t* key, REGSAM view, const wchar_t* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &h) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> out;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(h, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ && bytes > 0) {
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) == ERROR_SUCCESS) {
      std::wstring v(buf.data());
      if (!v.empty()) out = std::move(v);
    }
  }
  RegCloseKey(h);
  return out;
}

bool removedVersion(const std::wstring& v) { return v.empty() || v == L"0.0.0.0"; }

// The version folders one registration names, in the order they are worth trying.
std::vector<fs::path> versionFolders(HKEY root, REGSAM view) {
  std::vector<fs::path> out;
  auto pv = readString(root, kClientKey, view, L"pv");
  if (!pv || removedVersion(*pv)) return out;
  if (auto loc = readString(root, kClientKey, view, L"location")) out.push_back(fs::path(*loc) / *pv);
  if (auto folder = readString(root, kClientStateKey, view, L"EBWebView")) out.push_back(fs::path(*folder));
  return out;
}

std::optional<fs::path> findDll() {
  struct Place {
    HKEY root;
    REGSAM view;
  };
  // Machine-wide first (the updater's 32-bit view, then the 64-bit one), then this user's.
  const Place places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                          {HKEY_CURRENT_USER, KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, KEY_WOW64_64KEY}};
  for (const Place& p : places) {
    for (const fs::path& folder : versionFolders(p.root, p.view)) {
      fs::path dll = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
      std::error_code ec;
      if (fs::is_regular_file(dll, ec)) return dll;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindRuntimeDll() {
  auto dll = findDll();
  if (!dll) return std::nullopt;
  return core::Utf8FromPath(*dll);
}

bool CreateEnvironment(const std::string& userDataFolder, void* completedHandler) {
  auto dll = findDll();
  if (!dll || !completedHandler) return false;
  // The DLL's own folder first for what it loads in turn. It stays loaded: the environment
  // completes later and lives as long as the window.
  HMODULE lib = LoadLibraryExW(dll->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) return false;
  auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(lib, kCreateExport)));
  if (!create) return false;
  const std::wstring data = core::WideFromUtf8(userDataFolder);
  return SUCCEEDED(create(true, kInstalledRuntime, data.c_str(), nullptr, completedHandler));
}

}  // namespace pelorix::hubmain::webview2
