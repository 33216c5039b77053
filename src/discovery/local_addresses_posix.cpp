#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace pelorix::discovery {

namespace {

// The IPv4 address of an interface address in host byte order, if it has one: IPv4 itself or
// IPv4 written in IPv6 form (::ffff:a.b.c.d).
std::optional<uint32_t> ipv4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, prefix, 12) != 0) return std::nullopt;
    return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | uint32_t{b[15]};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    auto a = ipv4Of(ifa->ifa_addr);
    if (!a || (*a >> 24) == 127 || !isPrivateIPv4(*a)) continue;
    out.push_back(std::to_string(*a >> 24) + "." + std::to_string((*a >> 16) & 255) + "." +
                  std::to_string((*a >> 8) & 255) + "." + std::to_string(*a & 255));
  }
  freeifaddrs(list);
  return out;
}

std::vector<unsigned> LocalIPv6MulticastInterfaces() {
  std::vector<unsigned> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_MULTICAST)) continue;
    unsigned index = if_nametoindex(ifa->ifa_name);
    if (index != 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace pelorix::discovery
