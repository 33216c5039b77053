// DNS-SD announcements of real devices (tests/testdata/devices/*/avahi-browse.txt, as a real
// responder's client printed the devices' records) put back into the wire form a responder
// sends, and read by the branch's reader: what each must give as a candidate.
#include "discovery/mdns.h"
#include "discovery/mdns_message.h"
#include "dns_packet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace pelorix::discovery;
using pelorix::discovery::testing::DNSPacket;

namespace {

struct Announcement {
  std::string name, type, host, address;
  uint16_t port = 0;
  std::vector<std::string> txt;
};

std::string readFixture(const std::string& model) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : PELORIX_SOURCE_DIR_DEFAULT) + "/tests/testdata/devices/" + model +
                   "/avahi-browse.txt");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bracketed(const std::string& line) {
  auto a = line.find('['), b = line.rfind(']');
  return a == std::string::npos || b == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
}

// The resolved ("=") entry of `avahi-browse -r` output.
Announcement parseAvahiBrowse(const std::string& text) {
  Announcement a;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("= ", 0) == 0) {
      auto at = line.find("IPv4 ");
      auto type = line.find("_uscan");
      a.name = line.substr(at + 5, type - at - 5);
      while (!a.name.empty() && a.name.back() == ' ') a.name.pop_back();
      a.type = line.substr(type, line.find(' ', type) - type);
    } else if (line.find("hostname = ") != std::string::npos) {
      a.host = bracketed(line);
    } else if (line.find("address = ") != std::string::npos) {
      a.address = bracketed(line);
    } else if (line.find("port = ") != std::string::npos) {
      a.port = static_cast<uint16_t>(std::stoi(bracketed(line)));
    } else if (line.find("txt = ") != std::string::npos) {
      std::string list = bracketed(line);
      for (size_t i = list.find('"'); i != std::string::npos; i = list.find('"', i)) {
        size_t j = list.find('"', i + 1);
        a.txt.push_back(list.substr(i + 1, j - i - 1));
        i = j + 1;
      }
    }
  }
  return a;
}

std::vector<uint8_t> dotted(const std::string& ip) {
  std::vector<uint8_t> b;
  std::istringstream in(ip);
  std::string part;
  while (std::getline(in, part, '.')) b.push_back(static_cast<uint8_t>(std::stoi(part)));
  return b;
}

// As avahi-daemon answers a one-shot query: the PTR, then TXT, SRV and A, names compressed.
std::string wireForm(const Announcement& a) {
  const std::string type = a.type + ".local";
  const std::string instance = a.name + "." + type;
  DNSPacket p(0);
  p.SetCounts(0, 1, 0, 3);
  p.PTR(type, instance);
  p.TXT(instance, a.txt);
  p.SRV(instance, a.host, a.port);
  auto ip = dotted(a.address);
  p.A(a.host, ip[0], ip[1], ip[2], ip[3]);
  return p.Bytes();
}

}  // namespace

TEST(MDNSFixtures, AnnouncementsOfRealDevices) {
  struct Case {
    const char* dir;
    std::string instance, address, base, model, uuid, sources, colors;
  } cases[] = {
      {"canon-mf410", "Canon MF410 Series (e5:98:e7)._uscan._tcp.local", "127.0.0.179",
       "http://127.0.0.179/eSCL", "Canon MF410 Series", "6d4ff0ce-6b11-11d8-8020-f48139e598e7", "platen,adf",
       "color,grayscale"},
      {"canon-mf440", "Canon MF440 Series._uscan._tcp.local", "127.0.0.141", "http://127.0.0.141/eSCL",
       "Canon MF440 Series", "6d4ff0ce-6b11-11d8-8020-00bbc178b5c8", "platen,adf", "color,grayscale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Announcement a = parseAvahiBrowse(readFixture(c.dir));
    ASSERT_FALSE(a.txt.empty());
    // The capture's address is one of its reporter's private network; the answer carries a
    // loopback address with the same last number instead, so no test ever names a host
    // outside this machine. Nothing in the reading depends on which address it is.
    ASSERT_EQ(std::count(a.address.begin(), a.address.end(), '.'), 3) << a.address;
    a.address = "127.0.0." + a.address.substr(a.address.rfind('.') + 1);
    auto m = mdns::ParseMessage(wireForm(a));
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->Complete);
    auto found = ScannersFromRecords(m->Records, a.address);
    ASSERT_EQ(found.size(), 1u);
    const MDNSScanner& s = found[0];
    EXPECT_EQ(s.Service.Instance, c.instance);
    EXPECT_TRUE(s.Complete);
    EXPECT_EQ(s.Address, c.address);
    EXPECT_EQ(s.ESCLBase, c.base);
    EXPECT_EQ(s.Model, c.model);
    EXPECT_EQ(s.UUID, c.uuid);
    EXPECT_EQ(s.InputSources, c.sources);
    EXPECT_EQ(s.ColorSpaces, c.colors);
    // Keys are compared ignoring case (RFC 6763, 6.4): UUID and usb_MFG arrive mixed-case.
    EXPECT_EQ(s.Service.Txt.count("uuid"), 1u);
  }
}
