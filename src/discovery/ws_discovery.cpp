// The WS-Discovery window of a discovery run: Probes to the group from every interface,
// Resolves for answers that name no transport address, and every datagram's sender a candidate.
#include "discovery/discovery.h"
#include "discovery/multicast_sockets.h"
#include "protocol/soap.h"
#include "protocol/url.h"
#include "protocol/wsd_probe.h"
#include "protocol/xml.h"
#include "core/text.h"

#include <set>

namespace pelorix::discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::milliseconds(2600);
constexpr auto kResendWhenLeft = std::chrono::milliseconds(2100);
constexpr char kResolveAction[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve";

// Types of a device that can scan or print; anything else (pub:Computer, a bare wsdp:Device
// of a PC) is a computer as far as scanning goes.
bool scannerOrPrinterType(const std::string& types) {
  std::string lower = core::ToLowerASCII(types);
  return lower.find("scan") != std::string::npos || lower.find("print") != std::string::npos;
}

}  // namespace

std::string BuildWSDiscoveryResolveXML(const std::string& endpoint) {
  protocol::SOAPMessage m;
  m.Namespaces = protocol::SOAPNamespaces::Discovery;
  m.To = std::string(protocol::kWSDDiscoveryURN);
  m.Action = kResolveAction;
  m.Body = "<wsd:Resolve><wsa:EndpointReference><wsa:Address>" + protocol::EscapeXML(endpoint) +
           "</wsa:Address></wsa:EndpointReference></wsd:Resolve>";
  return protocol::BuildSOAPEnvelope(m);
}

WSDiscoveryAnswer readWSDiscoveryAnswer(std::string_view datagram, const std::string& sender) {
  WSDiscoveryAnswer a;
  std::vector<std::string> xaddrs = protocol::ParseXAddrs(datagram);
  // A device may name a second network's address first, one the hub cannot reach; the address
  // that answered is known to work. Seen on an HP Laser MFP 135w: its answer named
  // http://<addr>:8018/wsd/scan, also on a second address that is not routable, while port 8018
  // is closed and the device scans by eSCL only (sane-airscan issue 107, airscan-discover log
  // of the reporter). The rule is every device's: the answer names no model to pick it by.
  for (const std::string& x : xaddrs)
    if (protocol::HostOf(x) == sender) {
      a.Hint = x;
      break;
    }
  if (a.Hint.empty() && !xaddrs.empty()) a.Hint = xaddrs.front();
  std::string types = protocol::XMLFirst(datagram, "Types");
  a.ComputerOnly = !core::TrimSpace(types).empty() && !scannerOrPrinterType(types);
  bool match = datagram.find("ProbeMatch") != std::string_view::npos;
  if (match && xaddrs.empty() && protocol::XMLAll(datagram, "XAddrs").empty()) {
    std::string epr = protocol::XMLFirst(protocol::XMLFirst(datagram, "EndpointReference"), "Address");
    a.ResolveEndpoint = std::string(core::TrimSpace(epr));
  }
  return a;
}

WindowInterfaces WindowInterfaces::Local() {
  WindowInterfaces w;
  w.IPv4 = LocalIPv4Addresses();
  return w;
}

void runWSDiscoveryMulticast(const core::Context& ctx, const ReportFunc& report, Logger* log) {
  runWSDiscoveryMulticastTo(ctx, report, log, WSDiscoveryTarget{}, WindowInterfaces::Local());
}

void runWSDiscoveryMulticastTo(const core::Context& ctx, const ReportFunc& report, Logger* log,
                               const WSDiscoveryTarget& target, const WindowInterfaces& ifaces) {
  SocketSetOptions opt;
  opt.IPv4Interfaces = ifaces.IPv4;
  std::string err;
  auto socks = MulticastSockets::Open(opt, &err);
  if (!socks) {
    Logger::Warn(log, "DISCOVERY", "UDP listen error: {}", err);
    return;
  }
  // A failed send (no route to the group) leaves the window open for unicast answers.
  auto probe = [&] { socks->SendAll(target.Address, target.Port, protocol::BuildWSDiscoveryProbeXML()); };

  std::set<std::string> resolved;
  auto onDatagram = [&](const std::string& sender, std::string_view d) {
    WSDiscoveryAnswer a = readWSDiscoveryAnswer(d, sender);
    if (report) report({.IP = sender, .Source = kSourceWSDiscovery, .WSDHint = a.Hint, .ComputerOnly = a.ComputerOnly});
    if (!a.ResolveEndpoint.empty() && resolved.insert(a.ResolveEndpoint).second) {
      Logger::Info(log, "DISCOVERY", "WS-Discovery: {} без XAddrs, Resolve {}", sender, a.ResolveEndpoint);
      socks->SendAll(target.Address, target.Port, BuildWSDiscoveryResolveXML(a.ResolveEndpoint));
    }
  };

  const auto start = Clock::now();
  const auto end = start + kWindow;
  probe();
  if (!socks->ReceiveUntil(ctx, end - kResendWhenLeft + std::chrono::milliseconds(1), onDatagram)) return;
  probe();
  socks->ReceiveUntil(ctx, end, onDatagram);
}

}  // namespace pelorix::discovery
