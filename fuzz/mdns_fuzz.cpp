// Feeds arbitrary datagrams to the multicast DNS reader and the DNS-SD assembly that turns its
// records into scanner candidates, as any machine on the network can send them.
#include "discovery/mdns.h"
#include "discovery/mdns_message.h"

#include <cstdlib>
#include <string>

using namespace pelorix::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto m = mdns::ParseMessage(d);
  if (!m.ok()) {
    if (size <= mdns::kMaxMessageSize && size >= 12 && (data[2] & 0x80)) std::abort();  // refused a response
    return 0;
  }
  for (const mdns::Record& r : m->Records) {
    // A name is at most 255 octets on the wire, so its text is shorter still.
    if (r.Name.size() > 255 || r.Target.size() > 255) std::abort();
    if ((r.Type == mdns::kTypeA || r.Type == mdns::kTypeAAAA) && r.Address.empty()) std::abort();
  }
  for (const MDNSScanner& s : ScannersFromRecords(m->Records, "10.0.0.1")) {
    if (s.Address.empty()) std::abort();
    if (!s.ESCLBase.empty() && s.ESCLBase.rfind("http", 0) != 0) std::abort();
  }
  return 0;
}
