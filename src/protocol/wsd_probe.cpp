#include "protocol/wsd_probe.h"

#include "core/text.h"
#include "protocol/soap.h"
#include "protocol/url.h"
#include "protocol/xml.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace pelorix::protocol {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(3500);
constexpr auto kUnicastUDPTimeout = std::chrono::milliseconds(1100);

void appendUnique(std::vector<std::string>& list, const std::string& address, const std::string& ip) {
  if (address.empty()) return;
  std::string a = RewriteHostIfNeeded(address, ip);
  if (a.empty() || std::find(list.begin(), list.end(), a) != list.end()) return;
  list.push_back(std::move(a));
}

std::optional<int> parseInt(std::string_view s) { return core::ParseInt(core::TrimSpace(s)); }

core::Result<std::string> postSOAP(const core::Context& ctx, const HTTPClient& client, const std::string& endpoint,
                                   const std::string& xml) {
  HTTPResponse r = DoHTTP(ctx, client, "POST", endpoint, kSOAPContentType, xml);
  if (r.Err || r.Status < 200 || r.Status > 299)
    return core::Errorf("HTTP {}: {}", r.Err ? 0 : r.Status, r.Err);
  return std::move(r.Body);
}

void storeInRange(const std::string& text, int lo, int hi, int& field) {
  if (auto v = parseInt(text); v && *v >= lo && *v <= hi) field = *v;
}

}  // namespace

std::string BuildWSDiscoveryProbeXML() {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Discovery;
  m.To = std::string(kWSDDiscoveryURN);
  m.Action = std::string(kWSDProbeAction);
  m.Body = "<wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe>";
  return BuildSOAPEnvelope(m);
}

std::vector<std::string> ParseXAddrs(std::string_view xml) {
  std::vector<std::string> out;
  for (const std::string& content : XMLAll(xml, "XAddrs")) {
    size_t i = 0;
    while (i < content.size()) {
      while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
      size_t j = i;
      while (j < content.size() && !std::isspace(static_cast<unsigned char>(content[j]))) ++j;
      if (j > i) {
        std::string piece = content.substr(i, j - i);
        if (core::HasPrefix(piece, "http://") || core::HasPrefix(piece, "https://")) out.push_back(std::move(piece));
      }
      i = j;
    }
  }
  return out;
}

std::vector<std::string> probeWSDUnicastUDP(const std::string& ip, std::chrono::milliseconds timeout) {
  return probeWSDUnicastUDP(core::Context::Background(), ip, timeout);
}

std::vector<std::string> probeWSDUnicastUDP(const core::Context& ctx, const std::string& ip,
                                            std::chrono::milliseconds timeout) {
  // A cancelled probe (a closed queue, a discovery run out of time) should not sit out the
  // rest of the window; the wait is cut into short slices that look at the token.
  constexpr std::chrono::milliseconds kSlice{50};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(3702);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  std::string msg = BuildWSDiscoveryProbeXML();
  if (::send(fd, msg.data(), msg.size(), 0) < 0) return {};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf(16384, '\0');
  while (true) {
    if (ctx.Done()) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    if (rc < 0) return {};
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // includes ICMP port unreachable reported as an error
    return ParseXAddrs(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

core::Result<std::string> sendWSTransferGet(const core::Context& ctx, const HTTPClient& client,
                                             const std::string& endpoint) {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Addressing;
  m.To = endpoint;
  m.Action = std::string(kWSTransferGetAction);
  m.ReplyTo = true;
  return postSOAP(ctx, client, endpoint, BuildSOAPEnvelope(m));
}

core::Result<std::string> sendGetScannerElements(const core::Context& ctx, const HTTPClient& client,
                                                 const std::string& endpoint) {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Scan;
  m.To = endpoint;
  m.Action = std::string(kNsWSScan) + "/GetScannerElements";
  m.ReplyTo = true;
  m.Body =
      "<wscn:GetScannerElementsRequest><wscn:RequestedElements>"
      "<wscn:Name>wscn:ScannerDescription</wscn:Name>"
      "<wscn:Name>wscn:ScannerConfiguration</wscn:Name>"
      "<wscn:Name>wscn:ScannerStatus</wscn:Name>"
      "</wscn:RequestedElements></wscn:GetScannerElementsRequest>";
  return postSOAP(ctx, client, endpoint, BuildSOAPEnvelope(m));
}

void parseWSDDeviceMeta(std::string_view meta, ScannerInfo& info) {
  if (auto v = XMLFirst(meta, "Manufacturer"); !v.empty()) info.Manufacturer = v;
  if (auto v = XMLFirst(meta, "ModelName"); !v.empty()) info.Model = v;
  if (auto v = XMLFirst(meta, "FriendlyName"); !v.empty()) info.Name = v;
  else if (!info.Model.empty()) info.Name = info.Model;
  if (auto v = XMLFirst(meta, "SerialNumber"); !v.empty()) info.Serial = v;
}

std::string extractWSDScanServiceURL(std::string_view meta, const std::string& ip) {
  for (const std::string& hosted : XMLAll(meta, "Hosted")) {
    std::string lower = core::ToLowerASCII(hosted);
    if (lower.find("scanservicetype") == std::string::npos && lower.find("wdp/scan") == std::string::npos &&
        lower.find("scannerservice") == std::string::npos)
      continue;
    std::string addr = XMLFirst(hosted, "Address");
    if (core::HasPrefix(addr, "http://") || core::HasPrefix(addr, "https://")) return RewriteHostIfNeeded(addr, ip);
  }
  return {};
}

void parseWSDElements(std::string_view reply, ScannerInfo& info) {
  if (std::string state = XMLFirst(reply, "ScannerState"); !state.empty()) {
    std::string lower = core::ToLowerASCII(state);
    if (lower == "idle") info.StatusText = "Готов (WSD)";
    else if (lower == "stopped") info.StatusText = "Остановлен";
    else if (lower == "processing") info.StatusText = "Сканирует";
    else info.StatusText = state;
  }
  if (std::string platen = XMLFirst(reply, "Platen"); !platen.empty()) {
    info.SupportsPlaten = true;
    std::string size = XMLFirst(platen, "PlatenMaximumSize");
    storeInRange(XMLFirst(size, "Width"), 1001, 19999, info.MaxPlatenWidth1000);
    storeInRange(XMLFirst(size, "Height"), 1001, 29999, info.MaxPlatenHeight1000);
  }
  if (std::string adf = XMLFirst(reply, "ADF"); !adf.empty()) {
    info.SupportsADF = true;
    std::string duplex = core::ToLowerASCII(XMLFirst(adf, "ADFSupportsDuplex"));
    info.SupportsDuplex = duplex == "true" || duplex == "1";
    std::string size = XMLFirst(adf, "ADFMaximumSize");
    storeInRange(XMLFirst(size, "Width"), 1001, 19999, info.MaxADFWidth1000);
    storeInRange(XMLFirst(size, "Height"), 1001, 59999, info.MaxADFHeight1000);
  }
  // WS-Scan itself names the lists PlatenResolutions and ADFResolutions (a prefix-blind search
  // for Resolutions never matches those); a plain Resolutions element, where a device sends
  // one, is read alone.
  std::set<int> dpis;
  auto collect = [&dpis](const std::string& res) {
    for (const std::string& w : XMLAll(res, "Width"))
      if (auto v = parseInt(w); v && *v >= 75 && *v <= 1200) dpis.insert(*v);
  };
  if (std::string res = XMLFirst(reply, "Resolutions"); !res.empty()) {
    collect(res);
  } else {
    for (const char* name : {"PlatenResolutions", "ADFResolutions"})
      for (const std::string& r : XMLAll(reply, name)) collect(r);
  }
  if (!dpis.empty()) info.SupportedDPIs.assign(dpis.begin(), dpis.end());
}

bool ProbeWSD(const core::Context& ctx, const std::string& ip, const std::string& deviceURLHint, ScannerInfo& info,
              Logger* log) {
  HTTPClient client = NewScannerHTTPClient(kProbeTimeout);

  std::vector<std::string> devices;
  appendUnique(devices, deviceURLHint, ip);
  if (!ctx.Done())
    for (const std::string& a : probeWSDUnicastUDP(ctx, ip, kUnicastUDPTimeout)) appendUnique(devices, a, ip);
  appendUnique(devices, "http://" + ip + "/WSD/DEVICE", ip);
  appendUnique(devices, "http://" + ip + "/WebServices/Device", ip);
  appendUnique(devices, "http://" + ip + "/wsd/device", ip);
  appendUnique(devices, "http://" + ip + ":5357/WSD/DEVICE", ip);
  appendUnique(devices, "https://" + ip + "/WSD/DEVICE", ip);

  std::string scanFromMeta;
  for (const std::string& dev : devices) {
    if (ctx.Done()) return false;
    auto reply = sendWSTransferGet(ctx, client, dev);
    if (!reply.ok() || reply->empty()) continue;
    parseWSDDeviceMeta(*reply, info);
    std::string scan = extractWSDScanServiceURL(*reply, ip);
    if (!scan.empty()) {
      scanFromMeta = scan;
      info.WSDDeviceURL = dev;
      Logger::Info(log, "WSD", "WS-Transfer OK: {} -> {}", dev, scan);
      break;
    }
  }

  std::vector<std::string> scans;
  appendUnique(scans, scanFromMeta, ip);
  appendUnique(scans, info.WSDScanURL, ip);
  appendUnique(scans, "http://" + ip + "/WSD/Scan", ip);
  appendUnique(scans, "http://" + ip + "/WSD/SCAN", ip);
  appendUnique(scans, "http://" + ip + "/WebServices/ScannerService", ip);
  appendUnique(scans, "http://" + ip + ":5357/WSD/Scan", ip);
  appendUnique(scans, "https://" + ip + "/WSD/Scan", ip);

  for (const std::string& scan : scans) {
    if (ctx.Done()) return false;
    auto reply = sendGetScannerElements(ctx, client, scan);
    if (!reply.ok()) continue;
    const std::string& text = *reply;
    if (text.find("ScannerElements") == std::string::npos &&
        text.find("GetScannerElementsResponse") == std::string::npos &&
        text.find("ScannerConfiguration") == std::string::npos)
      continue;
    info.HasWSD = true;
    info.WSDScanURL = scan;
    parseWSDElements(text, info);
    Logger::Info(log, "WSD", "GetScannerElements OK: {} (model={}, adf={})", scan, info.Model, info.SupportsADF);
    return true;
  }
  if (!scanFromMeta.empty()) {
    info.HasWSD = true;
    info.WSDScanURL = scanFromMeta;
    return true;
  }
  return false;
}

}  // namespace pelorix::protocol
