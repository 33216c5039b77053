// The UDP sockets of one discovery window: one per local interface, so that a group datagram
// leaves through every network the hub is on (IP_MULTICAST_IF) and each answer comes back to
// the socket of the network it arrived on. Without interfaces, one socket on any address.
#pragma once

#include "core/context.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::discovery {

struct SocketSetOptions {
  std::vector<std::string> IPv4Interfaces;  // local addresses; each gets a socket bound to it
  std::vector<unsigned> IPv6Interfaces;     // interface indexes; each gets an IPv6 socket
  bool AnyIPv4 = true;                      // one IPv4 socket on any address when the list is empty
  int MulticastHops = 1;                    // WS-Discovery's 1; mDNS asks for 255
};

class MulticastSockets {
 public:
  using OnDatagram = std::function<void(const std::string& sender, std::string_view datagram)>;

  // An error text when no socket at all could be opened.
  static std::unique_ptr<MulticastSockets> Open(const SocketSetOptions& opt, std::string* error);
  ~MulticastSockets();

  size_t Count() const;
  // Sends to address:port from every socket of the address's family; failures (no route to the
  // group on one network) only skip that socket. Returns how many sockets sent.
  int SendAll(const std::string& address, unsigned short port, std::string_view data);
  // Collects datagrams until `until` or until ctx ends; false once ctx has ended.
  bool ReceiveUntil(const core::Context& ctx, std::chrono::steady_clock::time_point until, const OnDatagram& f);

  struct Impl;

 private:
  explicit MulticastSockets(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorix::discovery
