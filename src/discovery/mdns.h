// How DNS-SD answers turn into eSCL scanner candidates (the branch itself is runMDNSQuery of
// discovery.h). Exposed for the tests and the fixtures of real devices' answers.
#pragma once

#include "discovery/mdns_message.h"

#include <string>
#include <vector>

namespace pelorix::discovery {

struct MDNSScanner {
  mdns::Service Service;
  bool Complete = false;  // SRV and at least one address are known
  std::string Address;    // where to probe: an A record (the sender's own first), else AAAA, else the sender
  std::string ESCLBase;   // http(s)://address[:port]/rs, "" while the port is unknown
  std::string Model;      // ty
  std::string UUID;
  std::string InputSources;  // is
  std::string ColorSpaces;   // cs
};

std::vector<MDNSScanner> ScannersFromRecords(const std::vector<mdns::Record>& records, const std::string& sender);
std::string MDNSCandidateAddress(const mdns::Service& s, const std::string& sender);
// "https" for _uscans; the port left out where it is the scheme's default; rs without slashes
// ("eSCL" when the TXT record has no rs key).
std::string ESCLBaseFromService(const mdns::Service& s, const std::string& address);

}  // namespace pelorix::discovery
