/*
 * Finds out whether a device at an IPv4 address offers WS-Scan and fills its profile from the
 * answers. ProbeWSD works in two rounds: it sends a WS-Transfer Get to candidate device addresses
 * until one names a scan service, then asks candidate scan addresses for GetScannerElements until
 * one replies in kind. A UDP discovery probe beforehand supplies further device addresses and the
 * device's endpoint reference. Both rounds write into the same ScannerInfo, so the names read in
 * the first are still there in the second, and both check the context before each request.
 */
#include <utility>

#include "protocol/wsd_probe.h"

#include "core/text.h"
#include "protocol/quirks.h"
#include "protocol/soap.h"
#include "protocol/url.h"
#include "protocol/xml.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace pelorix::protocol {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(3500);
constexpr auto kUnicastUDPTimeout = std::chrono::milliseconds(1100);

// Devices name one endpoint in several spellings (an explicit default port, a capitalised
// scheme or host, no path): those are one address, asked once.
void appendUnique(std::vector<std::string>& list, const std::string& address, const std::string& ip) {
  if (address.empty()) return;
  // The comparison runs on the rewritten address, the form that is stored and later asked. The
  // first spelling keeps its place, so the order of the calls is the order of the attempts.
  std::string a = RewriteHostIfNeeded(address, ip);
  if (a.empty()) return;
  for (const std::string& known : list)
    if (SameAddress(known, a)) return;
  list.push_back(std::move(a));
}

// Element text may have white space around the number; text that is not a number gives no value.
std::optional<int> parseInt(std::string_view s) { return core::ParseInt(core::TrimSpace(s)); }

core::Result<std::string> postSOAP(const core::Context& ctx, const HTTPClient& client, const std::string& endpoint,
                                   const std::string& xml) {
  HTTPResponse r = DoHTTP(ctx, client, "POST", endpoint, kSOAPContentType, xml);
  // A failed transport is reported as status 0, because no HTTP status can be relied on then. Any
  // 2xx status counts as success, even with an empty body.
  if (r.Err || r.Status < 200 || r.Status > 299)
    return core::Errorf("HTTP {}: {}", r.Err ? 0 : r.Status, r.Err);
  return std::move(r.Body);
}

// Text that is not a number or lies outside lo..hi leaves the field as it was, so an odd reply
// cannot overwrite an earlier value.
void storeInRange(const std::string& text, int lo, int hi, int& field) {
  if (auto v = parseInt(text); v && *v >= lo && *v <= hi) field = *v;
}

// A maximum size with Width as the short side (Quirk::WSDLandscapeMaximumSize). Only a size
// whose both values are accepted as given is turned; anything else keeps the range rules.
std::pair<std::string, std::string> portraitSize(std::string width, std::string height, int maxWidth, int maxHeight) {
  auto w = parseInt(width), h = parseInt(height);
  // The limits repeat those the callers give to storeInRange. Width 11690 and height 8500 are both
  // accepted and, if the quirk test calls them landscape, come back as 8500 and 11690. With a
  // height of 900 nothing is swapped.
  bool accepted = w && h && *w >= 1001 && *w <= maxWidth && *h >= 1001 && *h <= maxHeight;
  if (accepted && WSDMaximumSizeIsLandscape(*w, *h)) std::swap(width, height);
  return {std::move(width), std::move(height)};
}

}  // namespace

std::string BuildWSDiscoveryProbeXML() {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Discovery;
  m.To = std::string(kWSDDiscoveryURN);
  m.Action = std::string(kWSDProbeAction);
  // The body relies on the wsd and wsdp prefixes, which the Discovery namespace set has to
  // declare.
  m.Body = "<wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe>";
  return BuildSOAPEnvelope(m);
}

std::vector<std::string> ParseXAddrs(std::string_view xml) {
  std::vector<std::string> out;
  for (const std::string& content : XMLAll(xml, "XAddrs")) {
    size_t i = 0;
    // One XAddrs element can hold several addresses separated by white space. i marks the start of
    // a piece and j its end; the casts are needed because isspace is undefined for negative char
    // values.
    while (i < content.size()) {
      while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
      size_t j = i;
      while (j < content.size() && !std::isspace(static_cast<unsigned char>(content[j]))) ++j;
      if (j > i) {
        std::string piece = content.substr(i, j - i);
        // Other schemes are dropped, since the addresses are later asked over HTTP.
        if (core::HasPrefix(piece, "http://") || core::HasPrefix(piece, "https://")) out.push_back(std::move(piece));
      }
      i = j;
    }
  }
  return out;
}

std::string ParseEndpointAddress(std::string_view xml) {
  // Searching inside EndpointReference first keeps the Address of another element from being
  // taken. A result that is not a urn: name becomes empty, and the Get is then addressed to the
  // endpoint's URL.
  std::string address = XMLFirst(XMLFirst(xml, "EndpointReference"), "Address");
  return core::HasPrefix(address, "urn:") ? address : std::string();
}

std::vector<std::string> probeWSDUnicastUDP(const std::string& ip, std::chrono::milliseconds timeout) {
  // With the background context nothing cancels the wait; it ends with an answer, an error or the
  // timeout.
  return probeWSDUnicastUDP(core::Context::Background(), ip, timeout);
}

std::vector<std::string> probeWSDUnicastUDP(const core::Context& ctx, const std::string& ip,
                                            std::chrono::milliseconds timeout) {
  return ParseXAddrs(probeWSDUnicastAnswer(ctx, ip, timeout));
}

std::string probeWSDUnicastAnswer(const core::Context& ctx, const std::string& ip, std::chrono::milliseconds timeout) {
  namespace net = boost::asio;
  using net::ip::udp;
  boost::system::error_code ec;
  // Only a literal IPv4 address is accepted; a host name or an IPv6 address gives an empty answer.
  auto addr = net::ip::make_address_v4(ip, ec);
  if (ec || ctx.Done()) return {};
  net::io_context ioc;
  udp::socket sock(ioc);
  // Connected, so that an ICMP port-unreachable ends the wait as an error at once.
  sock.connect(udp::endpoint(addr, 3702), ec);
  if (ec) return {};
  std::string msg = BuildWSDiscoveryProbeXML();
  sock.send(net::buffer(msg), 0, ec);
  if (ec) return {};
  std::string buf(16384, '\0');
  // Stays empty until the receive handler has run, which is how a timeout or a stop is told apart
  // from an answer or an error.
  std::optional<std::pair<boost::system::error_code, size_t>> got;
  sock.async_receive(net::buffer(buf), [&](const boost::system::error_code& e, size_t n) { got.emplace(e, n); });
  {
    // A cancelled probe (a closed queue, a discovery run out of time) should not sit out the
    // rest of the window: the context's end stops the io_context at once.
    auto hook = ctx.OnDone([&ioc] { ioc.stop(); });
    // Returns as soon as the single receive completes, otherwise at the timeout or when the hook
    // stops it. Only one datagram is read.
    ioc.run_for(timeout);
  }
  if (!got) {
    // The pending receive still refers to buf and got, so its handler has to run before they go
    // out of scope. The restart is needed because a stopped io_context would return from the next
    // run at once.
    sock.cancel(ec);
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(100));  // collect the aborted receive
    sock.close(ec);
    return {};
  }
  if (got->first || got->second == 0) return {};  // includes ICMP port unreachable
  return buf.substr(0, got->second);
}

core::Result<std::string> sendWSTransferGet(const core::Context& ctx, const HTTPClient& client,
                                             const std::string& endpoint, const std::string& endpointReference) {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Addressing;
  // A Get is addressed to the device itself, whose name is its endpoint reference: WSDAPI
  // writes the urn:uuid: address there, and some devices route by it.
  m.To = endpointReference.empty() ? endpoint : endpointReference;
  m.Action = std::string(kWSTransferGetAction);
  m.ReplyTo = true;
  return postSOAP(ctx, client, endpoint, BuildSOAPEnvelope(m));
}

core::Result<std::string> sendGetScannerElements(const core::Context& ctx, const HTTPClient& client,
                                                 const std::string& endpoint) {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Scan;
  // Unlike the Get, this request is addressed to the service's own URL.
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

// Values missing from the reply leave the profile's fields alone. The model has to be read before
// the friendly name, because it stands in as the name when the device sends none.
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
    // The search covers the whole Hosted block in lower case, so a match in its type, its
    // identifier or its address is enough.
    if (lower.find("scanservicetype") == std::string::npos && lower.find("wdp/scan") == std::string::npos &&
        lower.find("scannerservice") == std::string::npos)
      continue;
    std::string addr = XMLFirst(hosted, "Address");
    // A matching block without an HTTP address does not end the search; a later one may still have
    // it.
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
    // Sizes are in thousandths of an inch, so 8500 is 8.5 inches. The upper limits must match
    // those of the two calls below, or portraitSize could turn a size that is then only half
    // stored.
    auto [w, h] = portraitSize(XMLFirst(size, "Width"), XMLFirst(size, "Height"), 19999, 29999);
    storeInRange(w, 1001, 19999, info.MaxPlatenWidth1000);
    storeInRange(h, 1001, 29999, info.MaxPlatenHeight1000);
  }
  if (std::string adf = XMLFirst(reply, "ADF"); !adf.empty()) {
    info.SupportsADF = true;
    std::string duplex = core::ToLowerASCII(XMLFirst(adf, "ADFSupportsDuplex"));
    // Once a feeder is reported, its answer decides: a missing or different value switches duplex
    // off, whatever the profile said before.
    info.SupportsDuplex = duplex == "true" || duplex == "1";
    std::string size = XMLFirst(adf, "ADFMaximumSize");
    auto [w, h] = portraitSize(XMLFirst(size, "Width"), XMLFirst(size, "Height"), 19999, 59999);
    storeInRange(w, 1001, 19999, info.MaxADFWidth1000);
    storeInRange(h, 1001, 59999, info.MaxADFHeight1000);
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
  // The device's list replaces the profile's as a whole; if no value fell within 75 to 1200, the
  // old list stays.
  if (!dpis.empty()) info.SupportedDPIs.assign(dpis.begin(), dpis.end());
}

bool ProbeWSD(const core::Context& ctx, const std::string& ip, const std::string& deviceURLHint, ScannerInfo& info,
              Logger* log) {
  HTTPClient client = NewScannerHTTPClient(kProbeTimeout);

  std::vector<std::string> devices;
  // The hint is tried first, then what the device itself answered over UDP, and the guessed paths
  // last.
  appendUnique(devices, deviceURLHint, ip);
  std::string endpointReference;
  if (!ctx.Done()) {
    std::string answer = probeWSDUnicastAnswer(ctx, ip, kUnicastUDPTimeout);
    endpointReference = ParseEndpointAddress(answer);
    for (const std::string& a : ParseXAddrs(answer)) appendUnique(devices, a, ip);
  }
  appendUnique(devices, "http://" + ip + "/WSD/DEVICE", ip);
  appendUnique(devices, "http://" + ip + "/WebServices/Device", ip);
  appendUnique(devices, "http://" + ip + "/wsd/device", ip);
  appendUnique(devices, "http://" + ip + ":5357/WSD/DEVICE", ip);
  appendUnique(devices, "https://" + ip + "/WSD/DEVICE", ip);

  std::string scanFromMeta;
  for (const std::string& dev : devices) {
    // Cancellation returns false even if an earlier reply has already filled in names.
    if (ctx.Done()) return false;
    auto reply = sendWSTransferGet(ctx, client, dev, endpointReference);
    if (!reply.ok() || reply->empty()) continue;
    // The metadata is kept even when the reply names no scan service; the loop then goes on, and a
    // later reply can overwrite it.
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
  // The address from the metadata comes before the one already in the profile, and the guesses
  // follow. An empty one is ignored by appendUnique.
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
    // A 2xx status alone proves little, as a web server may answer any path with a page. The reply
    // must contain a scanner element name before the address is accepted.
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
  // No candidate gave a usable reply, but the device named a scan service itself. That address is
  // accepted, while state, sizes and resolutions stay as they were.
  if (!scanFromMeta.empty()) {
    info.HasWSD = true;
    info.WSDScanURL = scanFromMeta;
    return true;
  }
  return false;
}

}  // namespace pelorix::protocol
