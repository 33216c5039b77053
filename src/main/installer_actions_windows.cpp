// Windows Firewall through its COM interface (INetFwPolicy2), as netsh would do it but without
// a console program and its localised output; the service's failure actions through
// ChangeServiceConfig2W.
#include "main/installer_actions.h"

#include "core/path_windows.h"

#include <windows.h>
// netfw.h only declares its class and interface identifiers; mingw-w64 has no library with them.
#include <initguid.h>
#include <netfw.h>
#include <oleauto.h>

#include <fmt/format.h>

#include <string>

namespace pelorix::hubmain {

namespace {

constexpr const wchar_t* kServiceName = L"PelorixHub";

std::string hresultText(HRESULT hr) { return core::SystemMessage(static_cast<uint32_t>(hr)); }

// The code appears both as system text and as eight hex digits, so E_ACCESSDENIED ends in
// "(0x80070005)" even where its text is missing or localised.
core::Error fwError(const char* step, HRESULT hr) {
  return core::Error(fmt::format("брандмауэр Windows: {} не удалось: {} (0x{:08X})", step, hresultText(hr),
                                 static_cast<uint32_t>(hr)));
}

// A BSTR owned for one call.
struct Bstr {
  BSTR s;
  // The length is passed explicitly, so an empty string still gives an allocated, empty BSTR; a
  // null s means the allocation failed.
  explicit Bstr(const std::wstring& w) : s(SysAllocStringLen(w.data(), static_cast<UINT>(w.size()))) {}
  ~Bstr() { SysFreeString(s); }
  // A copy would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

template <class T>
struct Com {
  // Filled through &p by calls that hand over one reference; the destructor gives that reference
  // back, and a null p means nothing was obtained.
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
};

// Declare it before any Com object of the same scope: destructors run in reverse order, so the
// interfaces are released before COM is shut down.
struct ComApartment {
  HRESULT hr;
  ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    // S_FALSE (already initialised on this thread) also counts as success and needs its own
    // CoUninitialize; a failed call must not be balanced.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// Removes rules of the name until none is left; Remove takes one at a time. A firewall that
// cannot look a rule up (wine's answers E_NOTIMPL) is asked to remove it by name once.
HRESULT removeAll(INetFwRules* rules, const std::wstring& name) {
  Bstr n(name);
  // The bound ends the loop even if the firewall goes on reporting the rule after each removal.
  for (int i = 0; i < 64; ++i) {
    Com<INetFwRule> found;
    const HRESULT hr = rules->Item(n.s, &found.p);
    // The normal way out, also on the first pass when no such rule exists, so removing an absent
    // rule succeeds.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;
    if (FAILED(hr) || !found.p) return rules->Remove(n.s);
    if (const HRESULT rm = rules->Remove(n.s); FAILED(rm)) return rm;
  }
  return S_OK;
}

}  // namespace

core::Status ChangeFirewallRule(bool add) {
  ComApartment com;
  // RPC_E_CHANGED_MODE means the thread already runs COM in another mode; COM is usable then, so
  // it is no reason to stop.
  if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return fwError("подключение к COM", com.hr);
  Com<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                reinterpret_cast<void**>(&policy.p));
  if (FAILED(hr)) return fwError("открытие политики", hr);
  Com<INetFwRules> rules;
  hr = policy.p->get_Rules(&rules.p);
  if (FAILED(hr)) return fwError("чтение правил", hr);
  const std::wstring name = core::WideFromUtf8(kFirewallRuleName);
  // Done for an add as well: a repeated installation replaces the old rule, whose program path may
  // be outdated, instead of adding a second one.
  hr = removeAll(rules.p, name);
  if (FAILED(hr)) return fwError("удаление правила", hr);
  if (!add) return core::OK();

  Com<INetFwRule> rule;
  hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                        reinterpret_cast<void**>(&rule.p));
  if (FAILED(hr)) return fwError("создание правила", hr);
  INetFwRule* r = rule.p;
  Bstr ruleName(name);
  Bstr description(core::WideFromUtf8("Общая очередь сканирования: веб-клиент для других компьютеров офиса"));
  Bstr app(core::ExecutablePath());
  Bstr grouping(name);
  // The rule lets in TCP on any port, but only for this executable and only on private and domain
  // networks, not public ones. All setters run before the first result is checked; until Add the
  // rule is just an object in memory, so a failure here puts no half-configured rule into the
  // firewall.
  const HRESULT steps[] = {
      r->put_Name(ruleName.s),
      r->put_Description(description.s),
      r->put_ApplicationName(app.s),
      r->put_Protocol(NET_FW_IP_PROTOCOL_TCP),
      r->put_Direction(NET_FW_RULE_DIR_IN),
      r->put_Action(NET_FW_ACTION_ALLOW),
      r->put_Profiles(NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_DOMAIN),
      r->put_Grouping(grouping.s),
      r->put_Enabled(VARIANT_TRUE),
  };
  for (HRESULT s : steps)
    if (FAILED(s)) return fwError("настройка правила", s);
  // The old rule is gone by now, so a failure leaves the program without a rule until the action
  // is run again.
  hr = rules.p->Add(r);
  if (FAILED(hr)) return fwError("добавление правила", hr);
  return core::OK();
}

core::Status SetServiceRecovery() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return core::Error("служба PelorixHub: диспетчер служб недоступен: " + core::SystemMessage(GetLastError()));
  // SERVICE_START is required besides the right to change the configuration, because the failure
  // actions include a restart.
  SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!svc) {
    // Read before CloseServiceHandle, which may overwrite the thread's last error.
    const DWORD err = GetLastError();
    CloseServiceHandle(scm);
    return core::Error("служба PelorixHub не найдена: " + core::SystemMessage(err));
  }
  // The first and second failures restart the service after 5000 ms; the third does nothing. The
  // last entry also serves every later failure until the count is reset.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW fa{};
  // In seconds: after 86400 s without a failure the count returns to zero and both restarts are
  // available again.
  fa.dwResetPeriod = 24 * 60 * 60;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  const BOOL ok = ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  const DWORD err = ok ? 0 : GetLastError();
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  if (!ok) return core::Error("служба PelorixHub: восстановление не настроено: " + core::SystemMessage(err));
  return core::OK();
}

}  // namespace pelorix::hubmain
