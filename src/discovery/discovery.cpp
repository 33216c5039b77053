#include "discovery/discovery.h"

#include "core/text.h"
#include "protocol/wia.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace pelorix::discovery {

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
  std::string ip, source, wsdHint, esclHint, model;
  std::string service;  // the eSCL path it names on its host (serviceOf), empty for the host alone
  bool computerOnly = false;
  size_t seq = 0;  // order of the first report: the first source wins
};

// The path of an eSCL base address without its trailing slashes: with the address, what names
// one scanner of a host ("/eSCL", "/scanner2/eSCL"). Scheme and port are left out, so that a
// device announced over http and https is one service.
std::string esclPath(std::string_view base) {
  size_t scheme = base.find("://");
  size_t slash = base.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string path(slash == std::string_view::npos ? std::string_view() : base.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// What a report names on its host: an eSCL service, or only the host. (WS-Discovery answers
// from one address are one device: its several XAddrs and repeated announcements. The sweep
// knows only the host.)
std::string serviceOf(const CandidateReport& r) { return r.ESCLHint.empty() ? "" : esclPath(r.ESCLHint); }

// Two probe results of one host lead to the same scanner when they share a service and no
// protocol they both speak names two different ones.
bool sameDevice(const ScannerInfo& a, const ScannerInfo& b) {
  if (a.IP != b.IP) return false;
  const bool bothESCL = a.HasESCL && b.HasESCL, bothWSD = a.HasWSD && b.HasWSD;
  if (bothESCL && esclPath(a.ESCLBaseURL) != esclPath(b.ESCLBaseURL)) return false;
  if (bothWSD && a.WSDDeviceURL != b.WSDDeviceURL) return false;
  return bothESCL || bothWSD || (a.HasNative54921 && b.HasNative54921 && a.NativePort == b.NativePort);
}

int protocolCount(const ScannerInfo& s) { return int(s.HasESCL) + int(s.HasWSD) + int(s.HasNative54921); }

// One run's shared state; the lock is held only for single map updates and the copy.
// Candidates are kept per service (address plus eSCL path), so that each scanner of a host that
// serves several is offered; a host with at most one is one device whose protocols all lead to
// the same scanner, and is probed once.
class Run {
 public:
  void AddCandidate(const CandidateReport& r) {
    if (r.IP.empty() || core::HasPrefix(r.IP, "127.") || r.IP == "::1") return;
    std::lock_guard lk(mu_);
    auto [it, fresh] = candidates_.try_emplace({r.IP, serviceOf(r)});
    Candidate& c = it->second;
    if (fresh) {
      c.ip = r.IP;
      c.service = it->first.second;
      c.source = r.Source;
      c.computerOnly = r.ComputerOnly;
      c.seq = reports_++;
    } else if (!r.ComputerOnly) {
      c.computerOnly = false;
    }
    if (c.wsdHint.empty()) c.wsdHint = r.WSDHint;
    if (c.esclHint.empty()) c.esclHint = r.ESCLHint;
    if (c.model.empty()) c.model = r.Model;
  }
  void AddLocal(const ScannerInfo& s) {
    std::lock_guard lk(mu_);
    local_.push_back(s);
  }
  void AddResult(size_t candidate, const ScannerInfo& s) {
    std::lock_guard lk(mu_);
    network_.emplace_back(candidate, s);
  }
  // Scanners and printers first, computers last, each group in address order.
  std::vector<Candidate> Candidates() {
    std::lock_guard lk(mu_);
    std::vector<Candidate> all;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      auto end = it;
      while (end != candidates_.end() && end->first.first == it->first.first) ++end;
      for (Candidate& c : hostCandidates(it, end)) all.push_back(std::move(c));
      it = end;
    }
    std::vector<Candidate> out;
    out.reserve(all.size());
    for (auto& c : all)
      if (!c.computerOnly) out.push_back(c);
    for (auto& c : all)
      if (c.computerOnly) out.push_back(c);
    return out;
  }
  // The local scanners, then one result per network scanner: of results that lead to the same
  // scanner the one that found most protocols stays, else the one probed first.
  std::vector<ScannerInfo> Results() {
    std::lock_guard lk(mu_);
    std::sort(network_.begin(), network_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ScannerInfo> out = local_;
    const size_t firstNetwork = out.size();
    for (auto& [idx, s] : network_) {
      auto dup = std::find_if(out.begin() + long(firstNetwork), out.end(),
                              [&](const ScannerInfo& o) { return sameDevice(o, s); });
      if (dup == out.end()) out.push_back(s);
      else if (protocolCount(s) > protocolCount(*dup)) *dup = s;
    }
    return out;
  }

 private:
  using Key = std::pair<std::string, std::string>;  // address, service
  using Iter = std::map<Key, Candidate>::iterator;

  // The candidates of one host: one when it names at most one eSCL service, else one per
  // service, the reports that name only the host joining the first reported.
  static std::vector<Candidate> hostCandidates(Iter begin, Iter end) {
    std::vector<Candidate> byService;
    std::vector<const Candidate*> hostOnly;
    for (auto it = begin; it != end; ++it) {
      if (it->second.service.empty()) hostOnly.push_back(&it->second);
      else byService.push_back(it->second);
    }
    if (byService.size() <= 1) {
      std::vector<const Candidate*> parts;
      for (auto it = begin; it != end; ++it) parts.push_back(&it->second);
      std::sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
      Candidate one = *parts.front();
      for (const Candidate* c : parts) fold(one, *c);
      return {one};
    }
    std::sort(byService.begin(), byService.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    for (const Candidate* c : hostOnly) fold(byService.front(), *c);
    return byService;
  }
  static void fold(Candidate& into, const Candidate& c) {
    if (c.seq < into.seq) {
      into.source = c.source;
      into.seq = c.seq;
    }
    if (!c.computerOnly) into.computerOnly = false;
    if (into.wsdHint.empty()) into.wsdHint = c.wsdHint;
    if (into.esclHint.empty()) into.esclHint = c.esclHint;
    if (into.model.empty()) into.model = c.model;
  }

  std::mutex mu_;
  size_t reports_ = 0;
  std::map<Key, Candidate> candidates_;
  std::vector<ScannerInfo> local_;
  std::vector<std::pair<size_t, ScannerInfo>> network_;
};

void reportStatus(const StatusFunc& onStatus, const std::string& text) {
  if (onStatus) onStatus(text);
}

void probeCandidates(const core::Context& ctx, const std::vector<Candidate>& list, const Branches& b,
                     const Limits& limits, Run& run) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < list.size(); i = next++) {
      // Once the run's time is up a probe can only come back empty; skip it rather than
      // flood the log with probes that cannot answer.
      if (ctx.Done()) continue;
      const Candidate& c = list[i];
      core::Context pctx = ctx.WithTimeout(limits.ProbeTimeout);
      ScannerInfo r = b.Probe ? b.Probe(pctx, c.ip, c.wsdHint, c.esclHint) : ScannerInfo{};
      pctx.Cancel();
      r.DiscoverySource = c.source;
      // The probe's placeholder model gives way to what the device announced of itself.
      if (!c.model.empty() && core::HasPrefix(r.Model, "Сетевой сканер ")) {
        r.Model = c.model;
        if (core::HasPrefix(r.Name, "Сканер (")) r.Name = c.model;
      }
      if (r.Online) run.AddResult(i, r);
    }
  };
  size_t n = std::min(list.size(), static_cast<size_t>(std::max(1, limits.ProbeSlots)));
  std::vector<std::jthread> slots;
  slots.reserve(n);
  for (size_t i = 0; i < n; ++i) slots.emplace_back(worker);
}

}  // namespace

Branches Branches::Defaults(const protocol::Manager& mgr) {
  Branches b;
  b.LocalScanners = protocol::DiscoverLocalWIAScanners;
  b.Multicast = runWSDiscoveryMulticast;
  b.MDNS = runMDNSQuery;
  b.Sweep = runSubnetScan;
  const protocol::Manager* m = &mgr;
  b.Probe = [m](const core::Context& ctx, const std::string& ip, const std::string& wsdHint,
                const std::string& esclHint) { return m->ProbeIPWithPort(ctx, ip, wsdHint, esclHint, 54921); };
  return b;
}

std::vector<ScannerInfo> Discover(const core::Context& ctx, const protocol::Manager& mgr, bool deep,
                                  const StatusFunc& onStatus) {
  return Discover(ctx, mgr.Log(), deep, onStatus, Branches::Defaults(mgr));
}

std::vector<ScannerInfo> Discover(const core::Context& ctx, Logger* log, bool deep, const StatusFunc& onStatus,
                                  const Branches& b, const Limits& limits) {
  Logger::Info(log, "DISCOVERY", "Старт поиска сканеров (WS-Discovery + WIA + deep={})...", deep);
  reportStatus(onStatus, "Поиск сканеров (WS-Discovery / WIA)...");

  Run run;
  ReportFunc report = [&run](const CandidateReport& r) { run.AddCandidate(r); };
  AddCandidateFunc add = [&run](const std::string& ip, const std::string& source, const std::string& hint) {
    run.AddCandidate({.IP = ip, .Source = source, .WSDHint = hint});
  };
  {
    std::vector<std::jthread> branches;
    branches.emplace_back([&] {
      if (!b.LocalScanners) return;
      for (const ScannerInfo& s : b.LocalScanners(ctx, log)) run.AddLocal(s);
    });
    branches.emplace_back([&] {
      if (b.Multicast) b.Multicast(ctx, report, log);
    });
    branches.emplace_back([&] {
      if (b.MDNS) b.MDNS(ctx, report, log);
    });
    if (deep) {
      branches.emplace_back([&] {
        reportStatus(onStatus, "Сканирование локальной подсети /24 (порт 54921 / WSD / eSCL)...");
        if (b.Sweep) b.Sweep(ctx, add, log);
      });
    }
  }

  std::vector<Candidate> list = run.Candidates();
  if (!list.empty()) reportStatus(onStatus, fmt::format("Проверка {} найденных устройств...", list.size()));
  probeCandidates(ctx, list, b, limits, run);

  std::vector<ScannerInfo> out = run.Results();
  Logger::Info(log, "DISCOVERY", "Поиск завершён, найдено устройств: {}", out.size());
  return out;
}

bool isPrivateIPv4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::vector<std::string> sweepHosts(const std::string& local, std::string* prefixOut) {
  std::vector<std::string> hosts;
  size_t dot = local.rfind('.');
  if (dot == std::string::npos) {
    if (prefixOut) prefixOut->clear();
    return hosts;
  }
  std::string prefix = local.substr(0, dot + 1);
  if (prefixOut) *prefixOut = prefix;
  hosts.reserve(254);
  for (int n = 1; n <= 254; ++n) {
    std::string h = prefix + std::to_string(n);
    if (h != local) hosts.push_back(std::move(h));
  }
  return hosts;
}

void runSubnetScan(const core::Context& ctx, const AddCandidateFunc& add, Logger* log) {
  runSubnetScanFrom(ctx, add, log, LocalIPv4Addresses());
}

void runSubnetScanFrom(const core::Context& ctx, const AddCandidateFunc& add, Logger* log,
                       const std::vector<std::string>& localAddresses) {
  if (localAddresses.empty()) return;
  std::string prefix;
  std::vector<std::string> hosts = sweepHosts(localAddresses.front(), &prefix);
  if (prefix.empty()) return;
  Logger::Info(log, "DISCOVERY", "Быстрый скан {}1-254 (порт 54921 и 80/eSCL)...", prefix);

  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < hosts.size(); i = next++) {
      if (ctx.Done()) return;
      const std::string& h = hosts[i];
      if (tcpReachable(ctx, h, 54921, std::chrono::milliseconds(260))) {
        add(h, kSourceSweepBrother, "");
      } else if (tcpReachable(ctx, h, 5357, std::chrono::milliseconds(180))) {
        add(h, kSourceSweepWSD, "");
      }
    }
  };
  std::vector<std::jthread> slots;
  slots.reserve(48);
  for (int i = 0; i < 48; ++i) slots.emplace_back(worker);
}

}  // namespace pelorix::discovery
