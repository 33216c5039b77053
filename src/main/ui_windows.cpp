// Windows desktop window: a native window hosting the WebView2 control when the installed
// WebView2 runtime is usable (webview2_loader.h), otherwise the default browser through rundll32.
// WebView2's SDK headers are not part of this build, so the few COM interfaces used are
// declared here by their published vtable layout.
#include "main/ui.h"
#include "main/ui_windows.h"
#include "main/webview2_loader.h"

#include "core/path_windows.h"
#include "version/version.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace pelorix::hubmain {

namespace {

using core::Utf8FromWide;
using core::WideFromUtf8;

// --- Minimal WebView2 COM declarations (vtable order as published) ---
struct ICoreWebView2Settings;
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Methods are called by their position in this table, so the order must not change and no slot may
// be dropped. Slots not called here are plain pointers that keep the later ones in place; the
// table may end after the last method used.
struct ICoreWebView2SettingsVtbl {
  void* QueryInterface; void* AddRef; ULONG(STDMETHODCALLTYPE* Release)(ICoreWebView2Settings*);
  void* get_IsScriptEnabled; void* put_IsScriptEnabled; void* get_IsWebMessageEnabled; void* put_IsWebMessageEnabled;
  void* get_AreDefaultScriptDialogsEnabled; void* put_AreDefaultScriptDialogsEnabled; void* get_IsStatusBarEnabled;
  void* put_IsStatusBarEnabled; void* get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL);
};
// A COM object begins with the pointer to its method table; nothing else of it is touched here.
struct ICoreWebView2Settings { ICoreWebView2SettingsVtbl* v; };

struct ICoreWebView2Vtbl {
  void* QueryInterface; void* AddRef; ULONG(STDMETHODCALLTYPE* Release)(ICoreWebView2*);
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2*, ICoreWebView2Settings**);
  void* get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2*, LPCWSTR);
};
struct ICoreWebView2 { ICoreWebView2Vtbl* v; };

struct ICoreWebView2ControllerVtbl {
  void* QueryInterface;
  ULONG(STDMETHODCALLTYPE* AddRef)(ICoreWebView2Controller*);
  ULONG(STDMETHODCALLTYPE* Release)(ICoreWebView2Controller*);
  void* get_IsVisible; void* put_IsVisible; void* get_Bounds;
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller*, RECT);
  void* get_ZoomFactor; void* put_ZoomFactor; void* add_ZoomFactorChanged; void* remove_ZoomFactorChanged;
  void* SetBoundsAndZoomFactor;
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller*, int);
  void* add_MoveFocusRequested; void* remove_MoveFocusRequested; void* add_GotFocus; void* remove_GotFocus;
  void* add_LostFocus; void* remove_LostFocus; void* add_AcceleratorKeyPressed; void* remove_AcceleratorKeyPressed;
  void* get_ParentWindow; void* put_ParentWindow; void* NotifyParentWindowPositionChanged;
  HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller*);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller*, ICoreWebView2**);
};
struct ICoreWebView2Controller { ICoreWebView2ControllerVtbl* v; };

struct ControllerHandler;
struct ICoreWebView2EnvironmentVtbl {
  void* QueryInterface; void* AddRef; ULONG(STDMETHODCALLTYPE* Release)(ICoreWebView2Environment*);
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(ICoreWebView2Environment*, HWND, ControllerHandler*);
};
struct ICoreWebView2Environment { ICoreWebView2EnvironmentVtbl* v; };

// Completion handlers: plain COM objects with a static vtable, reference counting is
// irrelevant here because they live on the stack of runNative until the loop ends.
struct EnvHandler;
// Here the direction is reversed: WebView2 calls these slots on our object, so their order and
// signatures are fixed too, the three IUnknown methods first and then Invoke.
struct EnvHandlerVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(EnvHandler*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(EnvHandler*);
  ULONG(STDMETHODCALLTYPE* Release)(EnvHandler*);
  HRESULT(STDMETHODCALLTYPE* Invoke)(EnvHandler*, HRESULT, ICoreWebView2Environment*);
};
// The table pointer must stay the first member, since the caller reads it from the start of the
// object. The handler for the next step travels along in next.
struct EnvHandler {
  EnvHandlerVtbl* v;
  HWND hwnd;
  ControllerHandler* next;
};
struct ControllerHandlerVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(ControllerHandler*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(ControllerHandler*);
  ULONG(STDMETHODCALLTYPE* Release)(ControllerHandler*);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ControllerHandler*, HRESULT, ICoreWebView2Controller*);
};
// Carries the result of both asynchronous steps back to runNative: controller stays null until the
// view exists, and failed is set by whichever step went wrong. The table pointer must stay first
// here as well.
struct ControllerHandler {
  ControllerHandlerVtbl* v;
  HWND hwnd;
  std::wstring url;
  ICoreWebView2Controller* controller;
  bool failed;
};

// Gives out the object itself for any interface asked for, without counting a reference, as the
// count is never kept.
template <class T>
HRESULT STDMETHODCALLTYPE qi(T* self, REFIID, void** out) {
  *out = self;
  return S_OK;
}
// A constant count: Release must not free anything, because the handlers live on the stack.
template <class T>
ULONG STDMETHODCALLTYPE one(T*) {
  return 1;
}

// Last step of the start-up, run from the message loop. A failure is not returned but noted in
// failed; the posted WM_CLOSE then ends the loop, and runNative reports false so that its caller
// turns to the browser.
HRESULT STDMETHODCALLTYPE controllerDone(ControllerHandler* h, HRESULT hr, ICoreWebView2Controller* c) {
  if (FAILED(hr) || !c) {
    h->failed = true;
    PostMessageW(h->hwnd, WM_CLOSE, 0, 0);
    return S_OK;
  }
  // The callback only borrows the controller; this reference keeps it alive until runNative
  // releases it.
  c->v->AddRef(c);
  h->controller = c;
  ICoreWebView2* wv = nullptr;
  if (SUCCEEDED(c->v->get_CoreWebView2(c, &wv)) && wv) {
    ICoreWebView2Settings* st = nullptr;
    if (SUCCEEDED(wv->v->get_Settings(wv, &st)) && st) {
      // Before Navigate, because changed settings apply from the next navigation on.
      st->v->put_AreDevToolsEnabled(st, FALSE);
      st->v->Release(st);
    }
    // wndProc ignored sizes that arrived before there was a controller, so the view gets its first
    // size here.
    RECT r;
    GetClientRect(h->hwnd, &r);
    c->v->put_Bounds(c, r);
    wv->v->Navigate(wv, h->url.c_str());
    // Gives back only the reference from get_CoreWebView2; the controller keeps the view alive.
    wv->v->Release(wv);
  }
  // Makes up for a WM_SETFOCUS that came before the controller existed.
  c->v->MoveFocus(c, 0);
  return S_OK;
}

// First step of the start-up: with the environment ready it asks for a controller in the window,
// and controllerDone continues from there.
HRESULT STDMETHODCALLTYPE envDone(EnvHandler* h, HRESULT hr, ICoreWebView2Environment* env) {
  if (FAILED(hr) || !env) {
    h->next->failed = true;
    // Posted rather than sent, so the callback returns first. The default handling of WM_CLOSE
    // destroys the window, WM_DESTROY posts the quit message, and the loop in runNative ends.
    PostMessageW(h->hwnd, WM_CLOSE, 0, 0);
    return S_OK;
  }
  return env->v->CreateCoreWebView2Controller(env, h->hwnd, h->next);
}

EnvHandlerVtbl g_envVtbl = {qi<EnvHandler>, one<EnvHandler>, one<EnvHandler>, envDone};
ControllerHandlerVtbl g_ctlVtbl = {qi<ControllerHandler>, one<ControllerHandler>, one<ControllerHandler>,
                                   controllerDone};

// Lets wndProc, which receives only a window handle, reach the controller. Null outside
// runNative's use of the window, so check both it and its controller.
ControllerHandler* g_active = nullptr;

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      // Below the starting size of 760 by 540, so the user can shrink the window somewhat.
      mmi->ptMinTrackSize.x = 640;
      mmi->ptMinTrackSize.y = 460;
      return 0;
    }
    case WM_SIZE:
      if (g_active && g_active->controller) {
        RECT r;
        GetClientRect(hwnd, &r);
        g_active->controller->v->put_Bounds(g_active->controller, r);
      }
      return 0;
    case WM_SETFOCUS:
      // The web view takes the keyboard focus whenever the window gets it.
      if (g_active && g_active->controller) g_active->controller->v->MoveFocus(g_active->controller, 0);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Looked up at run time, so a system without the library or the function yields null instead of
// keeping the program from starting. The library stays loaded because the returned pointer leads
// into it.
DwmSetWindowAttributeFn systemDwmSetWindowAttribute() {
  HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dwm) return nullptr;
  return reinterpret_cast<DwmSetWindowAttributeFn>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
}

void enableDarkTitleBar(HWND hwnd) {
  if (!hwnd) return;
  auto fn = windowCalls().findDwmSetWindowAttribute();
  if (!fn) return;
  int32_t on = 1;
  // The result is ignored: where the attribute is not supported, the title bar merely keeps its
  // usual colour.
  fn(hwnd, 20, &on, sizeof on);  // DWMWA_USE_IMMERSIVE_DARK_MODE
}

void waitForever() {
  for (;;) Sleep(INFINITE);
}

// Returns false when the native window with its web view could not be created.
bool runNative(const std::string& address) {
  // No runtime: straight to the browser, without a window that would flash and go.
  if (!webview2::FindRuntimeDll()) return false;
  // WebView2 needs a single-threaded apartment whose thread runs a message loop; the loop below
  // provides it.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return false;

  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"PelorixHubWindow";
  wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(2));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  // Unchecked on purpose of reuse: a second registration fails, yet the class from the first still
  // serves createWindow. Any other failure shows up there as a null window.
  RegisterClassExW(&wc);
  std::wstring title = WideFromUtf8("Pelorix Hub " + version::Display() + " — Общая очередь сканирования");
  int w = 760, h = 540;
  // Centres the window on the primary screen: at 1920 by 1080, x = (1920 - 760) / 2 = 580 and y =
  // (1080 - 540) / 2 = 270.
  int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  // The style lacks WS_VISIBLE, so the window stays hidden until ShowWindow and a failure to start
  // the environment shows nothing.
  HWND hwnd = windowCalls().createWindow(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                                         nullptr, inst, nullptr);
  if (!hwnd) return false;
  enableDarkTitleBar(hwnd);

  ControllerHandler ctl{&g_ctlVtbl, hwnd, WideFromUtf8(address), nullptr, false};
  EnvHandler env{&g_envVtbl, hwnd, &ctl};
  // Set before the environment is started, so that wndProc finds the controller as soon as
  // controllerDone stores it.
  g_active = &ctl;
  if (!windowCalls().createEnvironment(webViewUserDataFolder(), &env)) {
    // Cleared before DestroyWindow, which calls wndProc, and before ctl goes out of scope.
    g_active = nullptr;
    DestroyWindow(hwnd);
    return false;
  }
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; comparing with 0 ends the loop on both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Null when start-up failed or the window was closed first. Close shuts the view down, and
  // Release then returns the reference taken in controllerDone.
  if (ctl.controller) {
    ctl.controller->v->Close(ctl.controller);
    ctl.controller->v->Release(ctl.controller);
  }
  g_active = nullptr;
  // No runtime installed: the environment failed after the window existed; use the browser.
  return !ctl.failed;
}

// True means that rundll32 was started, not that a browser has opened the address.
bool startBrowser(const std::string& address) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + WideFromUtf8(address) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs the string's own mutable buffer.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  // Closing the handles does not end the new process; keeping them would leak two per call.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

// One table for the whole process, built on first use and returned by mutable reference: replacing
// an entry redirects later window, title bar, environment, browser and waiting calls made through
// it.
WindowCalls& windowCalls() {
  static WindowCalls calls{&CreateWindowExW, &systemDwmSetWindowAttribute, &webview2::CreateEnvironment,
                           &startBrowser, &waitForever};
  return calls;
}

std::string webViewUserDataFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  // On success n excludes the terminating null. 0 means unset or empty, and MAX_PATH or more means
  // the value did not fit and buf holds no usable text; both fall back to the temporary directory.
  if (n > 0 && n < MAX_PATH) return Utf8FromWide(std::wstring(buf, n) + L"\\PelorixHub\\WebView2");
  n = GetTempPathW(MAX_PATH, buf);
  std::wstring tmp(buf, n);
  // Adds a separator only where it is missing, so the folder name is not glued to the directory's.
  if (!tmp.empty() && tmp.back() != L'\\') tmp += L'\\';
  return Utf8FromWide(tmp + L"PelorixHub-WebView2");
}

bool openInBrowser(const std::string& address) { return windowCalls().openBrowser(address); }

void runUI(const std::string& address, bool browser) {
  // A false from runNative, whether before or after the window existed, falls through to the
  // browser.
  if (!browser && runNative(address)) return;
  openInBrowser(address);
  // Reached even if no browser could be started, since the result above is not used.
  windowCalls().waitForever();
}

// Same choice as runUI but without the final wait, so the caller goes on as soon as the browser
// launch has been tried.
void showOnce(const std::string& address, bool browser) {
  if (!browser && runNative(address)) return;
  openInBrowser(address);
}

}  // namespace pelorix::hubmain
