// Windows service host: connects the service run function to the service control manager.
#include "main/service.h"
#include "main/service_host.h"

#include "core/path_windows.h"

#include <windows.h>
#include <tlhelp32.h>

#include <mutex>
#include <string>

namespace pelorix::hubmain {

namespace {

// The system calls serviceMain and handlerEx without a pointer to our state, so it is kept in
// these globals.
std::wstring g_name;
// Borrowed from the caller of runAsService, which stays blocked in the dispatcher while the
// service runs.
const ServiceRunFunc* g_run = nullptr;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
ServiceControlQueue* g_requests = nullptr;
// Guards g_current, which the service thread writes and the control handler reads on another
// thread.
std::mutex g_statusMu;
ServiceStatus g_current;
std::string g_error;

// Recording and sending under one lock keeps g_current in step with what the manager was told
// last.
void reportStatus(ServiceStatus st) {
  std::lock_guard lk(g_statusMu);
  g_current = st;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = st.state;
  s.dwControlsAccepted = st.accepts;
  s.dwWin32ExitCode = st.exitCode;
  if (g_statusHandle) SetServiceStatus(g_statusHandle, &s);
}

// Only queues the request; Execute acts on it in the service thread. The manager expects a handler
// to return quickly, and a stop may take long.
DWORD WINAPI handlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceStatus current;
  {
    std::lock_guard lk(g_statusMu);
    current = g_current;
  }
  if (g_requests) g_requests->Push(control, current);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // Must precede Execute: without the handle reportStatus records states but sends none.
  g_statusHandle = RegisterServiceCtrlHandlerExW(g_name.c_str(), handlerEx, nullptr);
  if (!g_statusHandle) return;
  ServiceControlQueue requests;
  g_requests = &requests;
  winServiceHandler handler(*g_run);
  // Blocks until the service has stopped, so the queue on this stack outlives its use by Execute.
  handler.Execute(requests, reportStatus);
  g_requests = nullptr;
}

}  // namespace

core::Status runAsService(const std::string& name, const ServiceRunFunc& run) {
  std::string n = name.empty() ? kServiceName : name;
  // Widens char by char, which is right for ASCII names only.
  g_name.assign(n.begin(), n.end());
  g_run = &run;
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, and fails if the service manager did not start the
  // process. The outcome of the run function itself goes to the manager as the exit code, not into
  // this result.
  if (!StartServiceCtrlDispatcherW(table)) {
    return core::Error("windows service run: " + core::SystemMessage(GetLastError()));
  }
  return core::OK();
}

bool startedByServiceManager() {
  // A service runs in session 0 as a child of services.exe.
  DWORD session = 1;
  // Processes of a logged-in user's session leave here, without the cost of a process snapshot.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  DWORD self = GetCurrentProcessId(), parent = 0;
  // Two passes, because the parent's entry may come before our own, when its id is not yet known.
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
    if (pe.th32ProcessID == self) parent = pe.th32ParentProcessID;
  bool isServices = false;
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
    if (pe.th32ProcessID == parent) isServices = lstrcmpiW(pe.szExeFile, L"services.exe") == 0;
  CloseHandle(snap);
  return isServices;
}

}  // namespace pelorix::hubmain
