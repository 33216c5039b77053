// The DNS-SD branch of a discovery run: one-shot multicast DNS queries (RFC 6762, 5.1) for
// the eSCL service types, sent from an ephemeral port so that a responder daemon holding
// port 5353 on this machine is no obstacle; responders answer such queries straight to the
// asking port. Each announced scanner becomes a candidate with the eSCL base address it
// announced, so a scanner on a port nobody would guess is still probed where it is.
#include "discovery/discovery.h"
#include "discovery/mdns.h"
#include "discovery/mdns_message.h"
#include "discovery/multicast_sockets.h"
#include "core/text.h"
#include "protocol/url.h"

#include <map>
#include <random>
#include <set>

namespace pelorix::discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::milliseconds(2600);
constexpr auto kResendWhenLeft = std::chrono::milliseconds(2100);
constexpr char kTypeUscan[] = "_uscan._tcp.local";
constexpr char kTypeUscans[] = "_uscans._tcp.local";
// Records kept per responder: a flood from one address cannot grow the window's memory.
constexpr size_t kMaxRecordsPerResponder = 512;

bool linkLocalIPv6(const std::string& a) { return core::HasPrefix(core::ToLowerASCII(a), "fe80:"); }

// The records heard from one responder, and the names a follow-up query went out for.
struct Responder {
  std::vector<mdns::Record> records;
  std::set<std::string> asked;
};

}  // namespace

std::string MDNSCandidateAddress(const mdns::Service& s, const std::string& sender) {
  for (const std::string& a : s.IPv4)
    if (a == sender) return a;
  if (!s.IPv4.empty()) return s.IPv4.front();
  for (const std::string& a : s.IPv6)
    if (!linkLocalIPv6(a)) return a;
  return sender;
}

std::string ESCLBaseFromService(const mdns::Service& s, const std::string& address) {
  if (s.Port == 0 || address.empty()) return {};
  bool tls = core::EqualFoldASCII(s.Type, kTypeUscans) || core::EqualFoldASCII(s.Type, std::string(kTypeUscans) + ".");
  // rs names the resource path relative to the host; a device that leaves the key out uses
  // the usual one, one that sends it empty serves eSCL at the root.
  auto rs = s.Txt.find("rs");
  std::string path = rs == s.Txt.end() ? "eSCL" : rs->second;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string url = std::string(tls ? "https" : "http") + "://" + protocol::URLHost(address);
  if (s.Port != (tls ? 443 : 80)) url += ":" + std::to_string(s.Port);
  if (!path.empty()) url += "/" + path;
  return url;
}

std::vector<MDNSScanner> ScannersFromRecords(const std::vector<mdns::Record>& records, const std::string& sender) {
  std::vector<MDNSScanner> out;
  for (const mdns::Service& s : mdns::AssembleServices(records, {kTypeUscan, kTypeUscans})) {
    MDNSScanner m;
    m.Service = s;
    m.Complete = !s.Host.empty() && s.Port != 0 && (!s.IPv4.empty() || !s.IPv6.empty());
    m.Address = MDNSCandidateAddress(s, sender);
    m.ESCLBase = ESCLBaseFromService(s, m.Address);
    auto get = [&](const char* k) {
      auto it = s.Txt.find(k);
      return it == s.Txt.end() ? std::string() : it->second;
    };
    m.Model = get("ty");
    m.UUID = get("uuid");
    m.InputSources = get("is");
    m.ColorSpaces = get("cs");
    out.push_back(std::move(m));
  }
  return out;
}

void runMDNSQuery(const core::Context& ctx, const ReportFunc& report, Logger* log) {
  WindowInterfaces w = WindowInterfaces::Local();
  w.IPv6 = LocalIPv6MulticastInterfaces();
  runMDNSQueryTo(ctx, report, log, MDNSTarget{}, w);
}

void runMDNSQueryTo(const core::Context& ctx, const ReportFunc& report, Logger* log, const MDNSTarget& target,
                    const WindowInterfaces& ifaces) {
  SocketSetOptions opt;
  opt.IPv4Interfaces = ifaces.IPv4;
  opt.IPv6Interfaces = target.IPv6.empty() ? std::vector<unsigned>{} : ifaces.IPv6;
  opt.MulticastHops = 255;  // RFC 6762, 11: receivers may ignore anything else
  std::string err;
  auto socks = MulticastSockets::Open(opt, &err);
  if (!socks) {
    Logger::Warn(log, "DISCOVERY", "mDNS: UDP listen error: {}", err);
    return;
  }
  std::mt19937 rng{std::random_device{}()};
  auto send = [&](const std::vector<mdns::Question>& qs) {
    std::string q = mdns::BuildQuery(static_cast<uint16_t>(rng()), qs);
    socks->SendAll(target.IPv4, target.Port, q);
    if (!target.IPv6.empty()) socks->SendAll(target.IPv6, target.Port, q);
  };
  const std::vector<mdns::Question> browse = {{kTypeUscan, mdns::kTypePTR, true},
                                              {kTypeUscans, mdns::kTypePTR, true}};

  std::map<std::string, Responder> responders;
  // One instance is one device, whichever network and protocol its answers came by; an answer
  // over IPv6 that names only a link-local address waits for the end of the window, in case the
  // device answers over IPv4 too.
  std::set<std::string> reported;
  std::map<std::string, MDNSScanner> linkLocalOnly;
  auto reportScanner = [&](const MDNSScanner& m, bool final) {
    std::string key = core::ToLowerASCII(m.Service.Instance);
    if (reported.count(key)) return;
    if (!final && linkLocalIPv6(m.Address)) {
      linkLocalOnly.emplace(key, m);
      return;
    }
    reported.insert(key);
    Logger::Info(log, "DISCOVERY", "mDNS: {} ({}) на {} -> {}", m.Service.Instance, m.Model, m.Address,
                 m.ESCLBase.empty() ? "без адреса eSCL" : m.ESCLBase);
    if (report) report({.IP = m.Address, .Source = kSourceMDNS, .ESCLHint = m.ESCLBase, .Model = m.Model});
  };
  auto onDatagram = [&](const std::string& sender, std::string_view d) {
    auto msg = mdns::ParseMessage(d);
    if (!msg.ok()) return;
    Responder& r = responders[sender];
    for (mdns::Record& rec : msg->Records)
      if (r.records.size() < kMaxRecordsPerResponder) r.records.push_back(std::move(rec));
    std::vector<mdns::Question> followUp;
    for (const MDNSScanner& m : ScannersFromRecords(r.records, sender)) {
      if (m.Complete) {
        reportScanner(m, false);
        continue;
      }
      // Answers that leave out the instance's SRV/TXT or the host's address are completed by
      // asking for exactly those, once each.
      const mdns::Service& s = m.Service;
      if (s.Host.empty() && r.asked.insert(core::ToLowerASCII(s.Instance)).second) {
        followUp.push_back({s.Instance, mdns::kTypeSRV, true});
        followUp.push_back({s.Instance, mdns::kTypeTXT, true});
      } else if (!s.Host.empty() && r.asked.insert(core::ToLowerASCII(s.Host)).second) {
        followUp.push_back({s.Host, mdns::kTypeA, true});
        followUp.push_back({s.Host, mdns::kTypeAAAA, true});
      }
    }
    if (!followUp.empty()) send(followUp);
  };

  const auto end = Clock::now() + kWindow;
  send(browse);
  bool running = socks->ReceiveUntil(ctx, end - kResendWhenLeft + std::chrono::milliseconds(1), onDatagram);
  if (running) {
    send(browse);
    running = socks->ReceiveUntil(ctx, end, onDatagram);
  }
  if (!running) return;
  // What is still incomplete at the end is probed at the address that answered, with the
  // base address where the port is known.
  for (auto& [sender, r] : responders)
    for (const MDNSScanner& m : ScannersFromRecords(r.records, sender))
      if (!linkLocalIPv6(m.Address)) reportScanner(m, true);
  for (auto& [key, m] : linkLocalOnly) reportScanner(m, true);
}

}  // namespace pelorix::discovery
