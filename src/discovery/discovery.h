// Scanner discovery: collects candidate devices from WS-Discovery multicast, the local
// scanners and (when asked) a TCP sweep of the hub's own /24, probes each network candidate
// with the protocol manager and returns the devices that answered. Nothing is stored.
#pragma once

#include "core/context.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "protocol/types.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pelorix::discovery {

using protocol::Logger;
using protocol::ScannerInfo;

// Adds a candidate: IP address, source text, device hint (may be empty).
using AddCandidateFunc = std::function<void(const std::string& ip, const std::string& source, const std::string& hint)>;

// What a branch learnt of one device. The first source reported for an address wins; each
// hint is kept from the first report that has one.
struct CandidateReport {
  std::string IP;
  std::string Source;
  std::string WSDHint;   // the WSD device (metadata) address
  std::string ESCLHint;  // the eSCL base address, as DNS-SD announced it
  std::string Model;     // the model the device announced (DNS-SD ty), for a probe that finds none
  // Answered only as a computer (WS-Discovery Types without a scanner or printer type). Such
  // candidates are probed after all others; any report without the flag clears it.
  bool ComputerOnly = false;
};
using ReportFunc = std::function<void(const CandidateReport&)>;
using StatusFunc = std::function<void(const std::string&)>;

inline constexpr char kSourceWSDiscovery[] = "WS-Discovery";
inline constexpr char kSourceSweepBrother[] = "Подсеть (Brother 54921)";
inline constexpr char kSourceSweepWSD[] = "Подсеть (WSD 5357)";
inline constexpr char kSourceMDNS[] = "mDNS (eSCL)";

// The pieces a run is made of. The real ones are the default; tests swap single entries.
struct Branches {
  std::function<std::vector<ScannerInfo>(const core::Context&, Logger*)> LocalScanners;
  std::function<void(const core::Context&, const ReportFunc&, Logger*)> Multicast;
  std::function<void(const core::Context&, const ReportFunc&, Logger*)> MDNS;
  std::function<void(const core::Context&, const AddCandidateFunc&, Logger*)> Sweep;
  std::function<ScannerInfo(const core::Context&, const std::string& ip, const std::string& wsdHint,
                            const std::string& esclHint)>
      Probe;

  static Branches Defaults(const protocol::Manager& mgr);
};

// The timing and sizing of one run.
struct Limits {
  std::chrono::milliseconds ProbeTimeout{6000};
  int ProbeSlots = 8;
};

// Never fails; the list is in no particular order. `onStatus` may be called from any task.
std::vector<ScannerInfo> Discover(const core::Context& ctx, const protocol::Manager& mgr, bool deep,
                                  const StatusFunc& onStatus);
std::vector<ScannerInfo> Discover(const core::Context& ctx, Logger* log, bool deep, const StatusFunc& onStatus,
                                  const Branches& branches, const Limits& limits = {});

// The machine's private IPv4 addresses, in the order the system lists interfaces and addresses.
std::vector<std::string> LocalIPv4Addresses();
// The indexes of the interfaces that are up, not loopback, can multicast and hold an IPv6
// address: where a query to ff02::fb can go.
std::vector<unsigned> LocalIPv6MulticastInterfaces();

// WS-Discovery: a Probe to 239.255.255.250:3702 from every private interface, a second one
// once less than 2.1 s of the 2.6 s window remain, every datagram's sender a candidate with its
// first XAddrs (on the sender's own address, where it names one) as hint. A ProbeMatch without
// XAddrs gets a Resolve for its endpoint, whose ResolveMatch supplies them.
void runWSDiscoveryMulticast(const core::Context& ctx, const ReportFunc& report, Logger* log);

// DNS-SD over multicast DNS: one-shot PTR queries for _uscan._tcp and _uscans._tcp from an
// ephemeral port to 224.0.0.251:5353 (and ff02::fb) on every interface, in the same window;
// each announced service a candidate with its eSCL base address as hint.
void runMDNSQuery(const core::Context& ctx, const ReportFunc& report, Logger* log);

// The /24 of the first private address, without the hub itself: port 54921, else 5357.
void runSubnetScan(const core::Context& ctx, const AddCandidateFunc& add, Logger* log);

// Pieces of the above, exposed for tests.
struct WSDiscoveryTarget {
  std::string Address = "239.255.255.250";
  unsigned short Port = 3702;
};
// The networks a window sends on: empty lists give one IPv4 socket on any address.
struct WindowInterfaces {
  std::vector<std::string> IPv4;
  std::vector<unsigned> IPv6;
  static WindowInterfaces Local();
};
void runWSDiscoveryMulticastTo(const core::Context& ctx, const ReportFunc& report, Logger* log,
                               const WSDiscoveryTarget& target, const WindowInterfaces& ifaces = {});
// What one WS-Discovery datagram tells: the candidate (without its address) and, for a
// ProbeMatch without XAddrs, the endpoint to resolve.
struct WSDiscoveryAnswer {
  std::string Hint;
  bool ComputerOnly = false;
  std::string ResolveEndpoint;
};
WSDiscoveryAnswer readWSDiscoveryAnswer(std::string_view datagram, const std::string& sender);
std::string BuildWSDiscoveryResolveXML(const std::string& endpoint);

struct MDNSTarget {
  std::string IPv4 = "224.0.0.251";
  std::string IPv6 = "ff02::fb";  // empty: no IPv6 query
  unsigned short Port = 5353;
};
void runMDNSQueryTo(const core::Context& ctx, const ReportFunc& report, Logger* log, const MDNSTarget& target,
                    const WindowInterfaces& ifaces = {});
void runSubnetScanFrom(const core::Context& ctx, const AddCandidateFunc& add, Logger* log,
                       const std::vector<std::string>& localAddresses);
// The hosts the sweep tries for a local address ("" prefix when the address has no ".").
std::vector<std::string> sweepHosts(const std::string& localAddress, std::string* prefix);
// 10/8, 172.16/12, 192.168/16; the address in host byte order.
bool isPrivateIPv4(uint32_t addr);
// True within the time-out when a TCP connection to ip:port could be made (and closed).
bool tcpReachable(const core::Context& ctx, const std::string& ip, unsigned short port,
                  std::chrono::milliseconds timeout);

}  // namespace pelorix::discovery
