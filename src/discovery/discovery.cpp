#include "discovery/discovery.h"

#include "core/text.h"
#include "protocol/wia.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace pelorix::discovery {

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
  std::string ip, source, wsdHint, esclHint, model;
  bool computerOnly = false;
};

// One run's shared state; the lock is held only for single map updates and the copy.
class Run {
 public:
  void AddCandidate(const CandidateReport& r) {
    if (r.IP.empty() || core::HasPrefix(r.IP, "127.") || r.IP == "::1") return;
    std::lock_guard lk(mu_);
    auto [it, fresh] = candidates_.try_emplace(r.IP);
    Candidate& c = it->second;
    if (fresh) {
      c.ip = r.IP;
      c.source = r.Source;
      c.computerOnly = r.ComputerOnly;
    } else if (!r.ComputerOnly) {
      c.computerOnly = false;
    }
    if (c.wsdHint.empty()) c.wsdHint = r.WSDHint;
    if (c.esclHint.empty()) c.esclHint = r.ESCLHint;
    if (c.model.empty()) c.model = r.Model;
  }
  void AddResult(const ScannerInfo& s) {
    std::lock_guard lk(mu_);
    results_[s.ID] = s;
  }
  // Scanners and printers first, computers last, each group in address order.
  std::vector<Candidate> Candidates() {
    std::lock_guard lk(mu_);
    std::vector<Candidate> out;
    out.reserve(candidates_.size());
    for (auto& [ip, c] : candidates_)
      if (!c.computerOnly) out.push_back(c);
    for (auto& [ip, c] : candidates_)
      if (c.computerOnly) out.push_back(c);
    return out;
  }
  std::vector<ScannerInfo> Results() {
    std::lock_guard lk(mu_);
    std::vector<ScannerInfo> out;
    out.reserve(results_.size());
    for (auto& [id, s] : results_) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Candidate> candidates_;
  std::map<std::string, ScannerInfo> results_;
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
      if (r.Online) run.AddResult(r);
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
      for (const ScannerInfo& s : b.LocalScanners(ctx, log)) run.AddResult(s);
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
