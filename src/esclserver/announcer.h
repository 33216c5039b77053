// DNS-SD announcements of the hub's scanners and web client, behind one small interface: the
// system's responder does the multicast (avahi-daemon on Linux through libavahi-client,
// Windows' own through DnsServiceRegister), so the hub never answers mDNS itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelorix::protocol {
class Logger;
}

namespace pelorix::esclserver {

struct ServiceRecord {
  std::string name;  // instance name as users see it
  std::string type;  // "_uscan._tcp", "_http._tcp"
  int port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order
  bool operator==(const ServiceRecord&) const = default;
};

class Announcer {
 public:
  virtual ~Announcer() = default;
  // Announces exactly these services from now on; what is no longer listed is withdrawn. An
  // empty list withdraws everything. Never waits for the network.
  virtual void Publish(std::vector<ServiceRecord> services) = 0;
  // Why nothing can be announced now, in Russian for the settings page; empty while the
  // system's responder takes the announcements.
  virtual std::string Problem() const = 0;
  // The name the responder answers for this machine ("office-pc.local"), empty until known:
  // addresses in announcements name the host the way clients will resolve it.
  virtual std::string HostName() const { return {}; }
};

// The system's responder; loaded on first use, so a hub with the setting off maps nothing.
std::unique_ptr<Announcer> NewSystemAnnouncer(protocol::Logger* log);

}  // namespace pelorix::esclserver
