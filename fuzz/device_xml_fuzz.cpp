// Feeds arbitrary text to the parsers of what eSCL and WSD devices send: capabilities, device
// metadata, scanner elements, WS-Discovery answers, SOAP faults, and the address rules applied
// to the addresses found in them. The first byte picks the parser. A profile filled from device
// text must still serialise (the state snapshot carries it to every client).
#include "core/json.h"
#include "protocol/escl.h"
#include "protocol/url.h"
#include "protocol/wsd_probe.h"
#include "protocol/wsd_scan.h"
#include "protocol/xml.h"

#include <cstdlib>
#include <string>

using namespace pelorix;
using namespace pelorix::protocol;

namespace {

void checkProfile(ScannerInfo& info) {
  EnsureDefaults(info);
  std::string out = core::DumpCompact(ToJson(info));
  ScannerInfo back;
  auto parsed = core::ParseJson(out);
  if (!parsed || !FromJson(*parsed, back)) std::abort();  // what the hub writes it must read back
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (sel % 7) {
    case 0: {
      ScannerInfo info;
      info.IP = "192.168.1.20";
      parseESCLCapabilities(text, info);
      checkProfile(info);
      break;
    }
    case 1: {
      ScannerInfo info;
      info.IP = "192.168.1.20";
      parseWSDDeviceMeta(text, info);
      std::string url = extractWSDScanServiceURL(text, "192.168.1.20");
      (void)RewriteHostIfNeeded(url, "192.168.1.20");
      checkProfile(info);
      break;
    }
    case 2: {
      ScannerInfo info;
      info.IP = "192.168.1.20";
      parseWSDElements(text, info);
      checkProfile(info);
      break;
    }
    case 3:
      for (const auto& a : ParseXAddrs(text)) {
        (void)RewriteHostIfNeeded(a, "10.0.0.5");
        (void)ResolveRelativeURL(a, "/eSCL/ScanJobs/1");
      }
      break;
    case 4:
      (void)extractSoapFault(text, 500);
      (void)isNoMoreImagesFault(text);
      (void)isFatalWSDDeviceFault(text);
      break;
    case 5: {
      // "name\nxml"
      auto nl = text.find('\n');
      if (nl == std::string_view::npos) break;
      std::string_view name = text.substr(0, nl), xml = text.substr(nl + 1);
      std::string first = XMLFirst(xml, name);
      auto all = XMLAll(xml, name);
      if (all.empty() ? !first.empty() : first != all[0]) std::abort();  // the first of all is the first
      (void)UnescapeXMLEntities(xml);
      std::string esc = EscapeXML(xml);
      if (UnescapeXMLEntities(esc) != xml) std::abort();
      break;
    }
    case 6: {
      // "base\nreference"
      auto nl = text.find('\n');
      if (nl == std::string_view::npos) break;
      (void)ResolveRelativeURL(text.substr(0, nl), text.substr(nl + 1));
      (void)RewriteHostIfNeeded(text.substr(0, nl), text.substr(nl + 1));
      break;
    }
  }
  return 0;
}
