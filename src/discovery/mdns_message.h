// DNS messages as multicast DNS uses them (RFC 1035 wire format, RFC 6762/6763 use): the one
// query discovery sends and a reader for the answers. Answers come from devices on the
// network, so the reader trusts nothing: every length is checked against the datagram, name
// compression may only point backwards and is bounded, and oversized datagrams are refused.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::discovery::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;

// The largest datagram multicast DNS allows (RFC 6762, section 17).
inline constexpr size_t kMaxMessageSize = 9000;

struct Question {
  std::string Name;
  uint16_t Type = kTypePTR;
  bool UnicastResponse = false;  // the QU bit: answer straight to the asking port
};

struct Record {
  std::string Name;      // lower-case comparison is the caller's; kept as received
  uint16_t Type = 0;
  uint16_t Class = 0;    // without the cache-flush bit
  uint32_t TTL = 0;
  // Decoded data by type; the other fields stay empty.
  std::string Target;                  // PTR: the instance; SRV: the host
  uint16_t Priority = 0, Weight = 0, Port = 0;  // SRV
  std::vector<std::string> Texts;      // TXT: the character strings in order
  std::string Address;                 // A: dotted text; AAAA: RFC 5952 text
};

struct Message {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  std::vector<Record> Records;  // answers, authority and additional records, in that order
  // False when the datagram ended or broke before every counted record was read; the
  // records before the fault are kept.
  bool Complete = true;
};

std::string BuildQuery(uint16_t id, const std::vector<Question>& questions);

// Fails only for a datagram larger than kMaxMessageSize or shorter than a header, or one that
// is a query rather than a response.
core::Result<Message> ParseMessage(std::string_view datagram);

// One DNS-SD service instance assembled from the records of any number of answers.
struct Service {
  std::string Instance;  // "Canon MF440 Series._uscan._tcp.local"
  std::string Type;      // "_uscan._tcp.local"
  std::string Host;      // the SRV target
  uint16_t Port = 0;
  std::map<std::string, std::string> Txt;  // keys lower case (RFC 6763, 6.4); the first wins
  std::vector<std::string> IPv4, IPv6;
};

// Follows PTR (service type to instance), SRV (instance to host and port), TXT and A/AAAA
// (host to address) through `records`. Every PTR of one of `types` gives a service, also
// when the SRV or the addresses are still missing. Names compare ignoring ASCII case.
std::vector<Service> AssembleServices(const std::vector<Record>& records, const std::vector<std::string>& types);

}  // namespace pelorix::discovery::mdns
