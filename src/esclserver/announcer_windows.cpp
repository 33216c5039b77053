// Announcements through Windows' own DNS-SD responder (DnsServiceRegister, Windows 10 1809 and
// later). dnsapi.dll is asked for the functions at run time, so the hub still starts on an
// older Windows; the settings then say that it cannot announce.
#include "esclserver/announcer.h"

#include "protocol/logger.h"

#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace pelorix::esclserver {

namespace {

constexpr char kTag[] = "eSCL";
// What DnsServiceRegister answers when it took the request (winerror.h of newer SDKs).
constexpr DWORD kRequestPending = 9506;

// Converts UTF-8 in two passes: the first call only measures, the second fills the buffer. The
// length is passed explicitly, so n counts no terminator, and an empty string returns early
// because MultiByteToWideChar rejects a length of zero.
std::wstring wideOf(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

using ConstructFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD, WORD, WORD, DWORD,
                                                   PCWSTR*, PCWSTR*);
using FreeFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);

// Completion callback shared by the registrations add() makes. It takes no lock and touches no
// announcer, so it may run while Publish holds mu_.
VOID WINAPI registered(DWORD, PVOID, PDNS_SERVICE_INSTANCE instance) {
  // The copy handed back is ours to free; the original stays with its registration.
  static FreeFn freeFn = reinterpret_cast<FreeFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"dnsapi.dll"), "DnsServiceFreeInstance")));
  if (instance && freeFn) freeFn(instance);
}

// Brings live_ in line with the list handed to Publish by registering and withdrawing only what
// differs. Each live entry owns its service instance until free_ is called on it.
class WindowsAnnouncer : public Announcer {
 public:
  explicit WindowsAnnouncer(protocol::Logger* log) : log_(log) {}
  // An empty list withdraws whatever is still registered, so an announcement does not outlive the
  // object.
  ~WindowsAnnouncer() override { Publish({}); }

  void Publish(std::vector<ServiceRecord> services) override {
    std::lock_guard lk(mu_);
    // Nothing to announce and nothing to withdraw: return before load(), so that a hub with
    // announcing switched off reports no problem on an older Windows.
    if (services.empty() && live_.empty()) return;
    if (!load()) return;
    std::map<std::string, ServiceRecord> want;
    // Keyed by name and type; of two records with the same key the later one wins.
    for (auto& s : services) want[s.name + "." + s.type] = std::move(s);
    for (auto it = live_.begin(); it != live_.end();) {
      auto w = want.find(it->first);
      // Same key and same content: the registration is left alone and struck from want. A changed
      // record falls through, is withdrawn here and comes back through the loop below, so what
      // remains in want is new or changed.
      if (w != want.end() && w->second == it->second.record) {
        want.erase(w);
        ++it;
        continue;
      }
      deregister_(&it->second.request, nullptr);
      free_(it->second.instance);
      it = live_.erase(it);
    }
    for (auto& [key, s] : want) add(key, s);
  }

  std::string Problem() const override {
    std::lock_guard lk(mu_);
    return problem_;
  }

 private:
  struct Live {
    ServiceRecord record;
    PDNS_SERVICE_INSTANCE instance = nullptr;
    DNS_SERVICE_REGISTER_REQUEST request{};
  };

  bool load() {
    if (register_) return true;
    HMODULE dll = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto sym = [&](const char* n) { return dll ? reinterpret_cast<void*>(GetProcAddress(dll, n)) : nullptr; };
    construct_ = reinterpret_cast<ConstructFn>(sym("DnsServiceConstructInstance"));
    free_ = reinterpret_cast<FreeFn>(sym("DnsServiceFreeInstance"));
    register_ = reinterpret_cast<RegisterFn>(sym("DnsServiceRegister"));
    deregister_ = reinterpret_cast<RegisterFn>(sym("DnsServiceDeRegister"));
    if (construct_ && free_ && register_ && deregister_) return true;
    // register_ doubles as the loaded mark tested at the top, so an incomplete set of functions
    // must clear it; the next Publish then tries again.
    register_ = nullptr;
    // The warning is logged once: problem_ stays set, so later attempts fail quietly.
    if (problem_.empty()) {
      problem_ = "Эта версия Windows не умеет объявлять службы в сети (нужна Windows 10 1809 или новее): программы "
                 "не найдут сканеры хаба сами, но подключатся по адресу";
      protocol::Logger::Warn(log_, kTag, "{}", problem_);
    }
    return false;
  }

  void add(const std::string& key, const ServiceRecord& s) {
    wchar_t host[256] = {};
    DWORD n = 256;
    GetComputerNameExW(ComputerNameDnsHostname, host, &n);
    std::wstring name = wideOf(s.name + "." + s.type + ".local");
    std::wstring hostName = std::wstring(host) + L".local";
    std::vector<std::wstring> keys, values;
    for (const auto& [k, v] : s.txt) {
      keys.push_back(wideOf(k));
      values.push_back(wideOf(v));
    }
    std::vector<PCWSTR> kp, vp;
    // The pointers are taken only when both string vectors are complete: a later push_back could
    // move the strings and leave the pointers dangling.
    for (size_t i = 0; i < keys.size(); ++i) {
      kp.push_back(keys[i].c_str());
      vp.push_back(values[i].c_str());
    }
    Live l;
    l.record = s;
    l.instance = construct_(name.c_str(), hostName.c_str(), nullptr, nullptr, WORD(s.port), 0, 0, DWORD(kp.size()),
                            kp.data(), vp.data());
    if (!l.instance) return;
    l.request.Version = DNS_QUERY_REQUEST_VERSION1;
    l.request.pServiceInstance = l.instance;
    l.request.pRegisterCompletionCallback = &registered;
    auto [it, fresh] = live_.emplace(key, std::move(l));
    // The request must stay where it is until it is deregistered: it lives in the map.
    DWORD rc = register_(&it->second.request, nullptr);
    // Any other answer means the request was not taken, so the instance is freed and the entry
    // dropped. The key is then missing from live_, and the next Publish that lists it tries again.
    if (rc != kRequestPending) {
      problem_ = fmt::format("Windows не приняла объявление «{}» (код {})", s.name, rc);
      protocol::Logger::Warn(log_, kTag, "{}", problem_);
      free_(it->second.instance);
      live_.erase(it);
    }
  }

  protocol::Logger* const log_;
  mutable std::mutex mu_;  // guards everything below (a leaf: the system calls do not call back into it)
  ConstructFn construct_ = nullptr;
  FreeFn free_ = nullptr;
  RegisterFn register_ = nullptr;
  RegisterFn deregister_ = nullptr;
  std::map<std::string, Live> live_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<Announcer> NewSystemAnnouncer(protocol::Logger* log) { return std::make_unique<WindowsAnnouncer>(log); }

}  // namespace pelorix::esclserver
