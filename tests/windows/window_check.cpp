// The desktop window against a recording of the calls it makes. With no WebView2 runtime
// registered (or one removed, or one whose DLL is gone) it opens the browser and no window.
// With a runtime registered as EdgeUpdate registers it (per user, machine-wide in the 32-bit
// view, through its ClientState folder) the window has the designed title, size, minimum and
// dark title bar, and the runtime's DLL, a stand-in that records the call and refuses it, is
// asked for an environment with the designed user data folder; then the browser opens.
#include "check_main.h"
#include "main/ui.h"
#include "main/ui_windows.h"
#include "version/version.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

using namespace pelorix;
using wincheck::expect;
namespace fs = std::filesystem;

namespace {

const wchar_t* kClients = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const wchar_t* kClientState = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const wchar_t* kVersion = L"120.0.2210.91";

// What one runUI call did, as seen by the replacement functions below. They are plain function
// pointers without a context argument, so they share one global, which the case loop resets before
// each run.
struct Recording {
  int windows = 0;
  std::wstring title;
  int width = 0, height = 0;
  POINT minTrack{};
  std::vector<std::string> dwm;
  std::vector<std::string> browser;
  int waits = 0;
};
Recording rec;

// Notes the requested title and size, then makes a real window, because the minimum size can only
// be learnt by asking its window procedure. The structure starts zeroed, so a procedure that
// leaves it alone shows up as 0x0.
HWND WINAPI recordWindow(DWORD ex, LPCWSTR cls, LPCWSTR title, DWORD style, int x, int y, int w, int h, HWND parent,
                         HMENU menu, HINSTANCE inst, LPVOID param) {
  rec.windows++;
  rec.title = title ? title : L"";
  rec.width = w;
  rec.height = h;
  HWND hwnd = CreateWindowExW(ex, cls, title, style, x, y, w, h, parent, menu, inst, param);
  // A message-only window needs no visible desktop, yet still runs the same window procedure, so
  // the minimum can be read on a machine without one.
  if (!hwnd) hwnd = CreateWindowExW(ex, cls, title, 0, x, y, w, h, HWND_MESSAGE, menu, inst, param);  // no display
  if (hwnd) {
    MINMAXINFO mmi{};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    rec.minTrack = mmi.ptMinTrackSize;
  }
  return hwnd;
}
// Writes each call as "attribute value size", for example "20 1 4". A missing value or a size
// other than four bytes is written as -1 and never read, and a null window adds " null", so either
// one fails the comparison.
HRESULT WINAPI recordDwm(HWND hwnd, DWORD attr, LPCVOID value, DWORD size) {
  const int v = value && size == 4 ? *static_cast<const int32_t*>(value) : -1;
  rec.dwm.push_back(std::to_string(attr) + " " + std::to_string(v) + " " + std::to_string(size) + (hwnd ? "" : " null"));
  return S_OK;
}
// Stands in for the lookup, not for the function itself: it hands back the recorder as if it had
// been found in the DLL.
hubmain::DwmSetWindowAttributeFn findRecorder() { return &recordDwm; }
bool recordBrowser(const std::string& address) {
  rec.browser.push_back(address);
  return true;
}
// Returns at once, which lets runUI come back to the loop so that the next case can run.
void recordWait() { rec.waits++; }

void setString(HKEY root, REGSAM view, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &h, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
}
// Deletes both keys in both views of both roots, eight attempts in all. An absent key is normal,
// so the results are ignored.
void unregisterAll() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
      for (const wchar_t* key : {kClients, kClientState}) RegDeleteKeyExW(root, key, view, 0);
}

// A file that does not exist reads as an empty string, which is how a case sees that the runtime
// was not called.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
std::string utf8(const std::wstring& w) { return wincheck::narrow(w.c_str()); }
// Gives an empty string both for an unset variable and for a value too long for the buffer, where
// the call returns the needed size instead of the length.
std::wstring envW(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : L"";
}

// The table fills this by position, so the order of the three flags matters: "false, false, true"
// sets only the last one. Flags left out stay false.
struct Case {
  const char* name;
  std::function<void(const fs::path& application)> setUp;
  bool web = false;
  bool withoutLocalAppData = false;
  bool window = false;  // a window is made and the stand-in is asked
};

}  // namespace

int wmain() {
  const std::string address = "http://127.0.0.1:8787/";
  wchar_t selfW[MAX_PATH];
  GetModuleFileNameW(nullptr, selfW, MAX_PATH);
  const fs::path here = fs::path(selfW).parent_path();
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // A Cyrillic folder: the loader builds the DLL's path from wide registry texts.
  const fs::path root = fs::path(tmp) / (L"pelorix-window-" + std::to_wstring(GetCurrentProcessId())) / L"Среда WebView2";
  const fs::path application = root / L"Application";
  const fs::path dllDir = application / kVersion / L"EBWebView" / L"x64";
  const fs::path record = root / L"record.txt";
  fs::create_directories(dllDir);
  fs::copy_file(here / L"webview2_standin.dll", dllDir / L"EmbeddedBrowserWebView.dll",
                fs::copy_options::overwrite_existing);
  SetEnvironmentVariableW(L"PELORIX_STANDIN_RECORD", record.c_str());

  auto& calls = hubmain::windowCalls();
  // The real lookup has to be checked here, before the replacement is put in its place below.
  expect(calls.findDwmSetWindowAttribute() != nullptr, "DwmSetWindowAttribute is found in the system's dwmapi.dll");
  calls.createWindow = &recordWindow;
  calls.findDwmSetWindowAttribute = &findRecorder;
  calls.openBrowser = &recordBrowser;
  calls.waitForever = &recordWait;

  auto perUser = [](const fs::path& app) {
    setString(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kClients, L"pv", kVersion);
    setString(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kClients, L"location", app.wstring());
  };
  const std::vector<Case> cases = {
      {"nothing registered: the browser, no window", [](const fs::path&) {}},
      {"-web: the browser even with a runtime", perUser, true},
      {"per-user runtime (HKCU)", perUser, false, false, true},
      {"machine-wide runtime (HKLM, WOW6432Node)",
       [](const fs::path& app) {
         setString(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kClients, L"pv", kVersion);
         setString(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kClients, L"location", app.wstring());
       },
       false, false, true},
      {"runtime named by its ClientState folder",
       [](const fs::path& app) {
         setString(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kClients, L"pv", kVersion);
         // Here no location is written: this value names the version folder itself, while location
         // names the folder above it.
         setString(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kClientState, L"EBWebView", (app / kVersion).wstring());
       },
       false, false, true},
      {"removed runtime (version 0.0.0.0): the browser, no window",
       [](const fs::path& app) {
         // The location is valid and holds a usable DLL, so only the version text can make this
         // runtime count as removed.
         setString(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kClients, L"pv", L"0.0.0.0");
         setString(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kClients, L"location", app.wstring());
       }},
      {"registered version without its folder: the browser, no window",
       [](const fs::path& app) {
         // Only the folder for kVersion was created, so this version leads to a path that does not
         // exist.
         setString(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kClients, L"pv", L"121.0.0.1");
         setString(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kClients, L"location", app.wstring());
       }},
      {"LOCALAPPDATA unset: the data in the temporary folder", perUser, false, true, true},
  };

  // Read before the loop, because one case unsets the variable and it has to be restored
  // afterwards.
  const std::wstring localAppData = envW(L"LOCALAPPDATA");
  // The char8_t cast makes the path class decode the version text as UTF-8 instead of the system
  // code page.
  const std::wstring title =
      L"Pelorix Hub " + fs::path(std::u8string(reinterpret_cast<const char8_t*>(version::Display().c_str()))).wstring() +
      L" — Общая очередь сканирования";
  for (const Case& c : cases) {
    unregisterAll();
    c.setUp(application);
    fs::remove(record);
    rec = Recording{};
    if (c.withoutLocalAppData) SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    hubmain::runUI(address, c.web);
    if (c.withoutLocalAppData) SetEnvironmentVariableW(L"LOCALAPPDATA", localAppData.c_str());

    const std::string what = c.name;
    expect(rec.browser == std::vector<std::string>{address} && rec.waits == 1, (what + ": browser opened, then waits").c_str(),
           std::to_string(rec.browser.size()) + " browser calls, " + std::to_string(rec.waits) + " waits");
    expect(rec.windows == (c.window ? 1 : 0), (what + ": window made " + (c.window ? "once" : "never")).c_str(),
           std::to_string(rec.windows));
    const std::string got = slurp(record);
    if (!c.window) {
      expect(got.empty(), (what + ": the runtime is not called").c_str(), got);
      continue;
    }
    expect(rec.title == title, (what + ": title").c_str(), utf8(rec.title));
    expect(rec.width == 760 && rec.height == 540, (what + ": size 760x540").c_str(),
           std::to_string(rec.width) + "x" + std::to_string(rec.height));
    expect(rec.minTrack.x == 640 && rec.minTrack.y == 460, (what + ": minimum 640x460").c_str(),
           std::to_string(rec.minTrack.x) + "x" + std::to_string(rec.minTrack.y));
    // The whole list is compared, so a second call or another attribute fails as well.
    expect(rec.dwm == std::vector<std::string>{"20 1 4"}, (what + ": dark title bar (attribute 20 = 1)").c_str(),
           rec.dwm.empty() ? "no call" : rec.dwm.front());
    std::wstring data;
    if (c.withoutLocalAppData) {
      data = tmp;
      // Adds the separator only when it is missing, so a temporary path that already ends in a
      // backslash does not get two.
      if (!data.empty() && data.back() != L'\\') data += L'\\';
      data += L"PelorixHub-WebView2";
    } else {
      data = localAppData + L"\\PelorixHub\\WebView2";
    }
    // Loader flag 1, runtime kind 0, the data folder, no options, a handler. Each call appends a
    // line, so equality also proves that there was exactly one.
    const std::string want = "1|0|" + utf8(data) + "|-|handler\n";
    expect(got == want, (what + ": the runtime's DLL is asked for an environment").c_str(), "got '" + got + "', want '" + want + "'");
  }
  unregisterAll();
  std::error_code ec;
  // The parent is the folder named after the process id, one level above root. The error code
  // keeps a file that cannot be deleted, such as a DLL still loaded, from throwing and hiding the
  // result.
  fs::remove_all(root.parent_path(), ec);
  std::printf("%s\n", wincheck::failures ? "window check FAILED" : "ok window check");
  return wincheck::failures ? 1 : 0;
}
