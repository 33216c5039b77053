// The multicast DNS reader and the DNS-SD branch. Datagrams are written here by hand in the
// form responders send (avahi's one unicast reply: PTR, TXT, SRV, AAAA, A, names compressed);
// the branch runs against a responder on a loopback port. Real devices' announcements are in
// the fixture table test; a real responder (avahi) answers in netns_mdns.sh.
#include <utility>

#include "discovery/discovery.h"
#include "discovery/mdns.h"
#include "discovery/mdns_message.h"
#include "dns_packet.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace pelorix;
using namespace pelorix::discovery;
using pelorix::discovery::testing::DNSPacket;
namespace net = boost::asio;
using net::ip::udp;

namespace {

const std::string kInstance = "SimScan E100._uscan._tcp.local";
const std::string kHost = "simscan.local";

// What avahi-daemon 0.8 answered to a one-shot PTR query for a static service file, in its
// order: PTR in the answer section, then TXT, SRV, AAAA and A as additional records.
DNSPacket avahiLikeReply(uint16_t port = 8080, std::vector<std::string> txt = {"txtvers=1", "rs=eSCL",
                                                                               "ty=Pelorix SimScan E100",
                                                                               "UUID=0e1f", "is=platen,adf",
                                                                               "cs=color,grayscale"}) {
  DNSPacket p(0x1234);
  p.SetCounts(1, 1, 0, 4);
  p.Question("_uscan._tcp.local", mdns::kTypePTR);
  p.PTR("_uscan._tcp.local", kInstance);
  p.TXT(kInstance, txt);
  p.SRV(kInstance, kHost, port);
  p.AAAA(kHost, std::string("\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05", 16));
  p.A(kHost, 127, 0, 0, 5);
  return p;
}

}  // namespace

TEST(MDNSMessage, QueryAsksForPTRWithTheUnicastBit) {
  std::string q = mdns::BuildQuery(7, {{"_uscan._tcp.local", mdns::kTypePTR, true}});
  std::string want("\x00\x07\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                   "\x06_uscan\x04_tcp\x05local\x00"
                   "\x00\x0c\x80\x01",
                   12 + 19 + 4);
  EXPECT_EQ(q, want);
}

TEST(MDNSMessage, ReadsACompressedReplyIntoOneService) {
  auto m = mdns::ParseMessage(avahiLikeReply().Bytes());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->Complete);
  ASSERT_EQ(m->Records.size(), 5u);
  EXPECT_EQ(m->Records[0].Target, kInstance);
  EXPECT_EQ(m->Records[3].Address, "fd00::5");
  EXPECT_EQ(m->Records[4].Address, "127.0.0.5");
  EXPECT_EQ(m->Records[4].Class, 1);  // the cache-flush bit is not part of the class

  auto found = ScannersFromRecords(m->Records, "127.0.0.5");
  ASSERT_EQ(found.size(), 1u);
  const MDNSScanner& s = found[0];
  EXPECT_TRUE(s.Complete);
  EXPECT_EQ(s.Service.Host, kHost);
  EXPECT_EQ(s.Service.Port, 8080);
  EXPECT_EQ(s.Address, "127.0.0.5");
  EXPECT_EQ(s.ESCLBase, "http://127.0.0.5:8080/eSCL");
  EXPECT_EQ(s.Model, "Pelorix SimScan E100");
  EXPECT_EQ(s.UUID, "0e1f");
  EXPECT_EQ(s.InputSources, "platen,adf");
  EXPECT_EQ(s.ColorSpaces, "color,grayscale");
}

// Each case is one thing a broken or hostile responder can send. None may crash, loop or read
// outside the datagram (the fuzzer runs the same reader under ASan); records before the fault
// are kept.
TEST(MDNSMessage, BrokenAnswersAreRefusedOrCutAtTheFault) {
  auto header = [](uint16_t an, uint16_t flags = 0x8400) {
    DNSPacket p(1, flags);
    p.SetCounts(0, an, 0, 0);
    return p;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;          // ParseMessage succeeds
    bool complete;    // and every counted record was read
    size_t records;   // records kept
  };
  std::vector<Case> cases;
  {
    DNSPacket p = header(1);  // a name whose pointer points at itself
    p.u16(0xC00C);
    p.Raw(std::string("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x0a\x00\x00\x01", 14));
    cases.push_back({"pointer to itself", p.Bytes(), true, false, 0});
  }
  {
    DNSPacket p = header(2);  // a good record, then two labels that point at each other
    p.A("a.local", 127, 0, 0, 1);
    size_t at = p.Bytes().size();
    p.Raw("\x01x");
    p.u16(static_cast<uint16_t>(0xC000 | (at + 4)));
    p.Raw("\x01y");
    p.u16(static_cast<uint16_t>(0xC000 | at));
    cases.push_back({"two pointers in a loop", p.Bytes(), true, false, 1});
  }
  {
    DNSPacket p = header(1);  // a pointer past the end of the datagram
    p.u16(0xC0FF);
    cases.push_back({"pointer forward", p.Bytes(), true, false, 0});
  }
  {
    DNSPacket p = header(2);  // the second record is cut inside its data
    p.A("a.local", 127, 0, 0, 1);
    p.A("b.local", 127, 0, 0, 2);
    p.Mutable().resize(p.Bytes().size() - 2);
    cases.push_back({"truncated record", p.Bytes(), true, false, 1});
  }
  {
    DNSPacket p = header(65535);  // counts far beyond what the datagram holds
    p.A("a.local", 127, 0, 0, 1);
    cases.push_back({"counts beyond the data", p.Bytes(), true, false, 1});
  }
  {
    DNSPacket p = header(1);
    p.Raw("\x41x");  // label type 01 (extended), not in use
    cases.push_back({"reserved label type", p.Bytes(), true, false, 0});
  }
  {
    DNSPacket p = header(1);  // a name of more than 255 octets
    for (int i = 0; i < 5; ++i) p.Raw(std::string(1, '\x3f') + std::string(63, 'a'));
    p.Raw(std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x0a\x00\x00\x01", 15));
    cases.push_back({"name too long", p.Bytes(), true, false, 0});
  }
  {
    DNSPacket p = header(2);  // a TXT string longer than its record, then a good A record
    p.Name("t.local");
    p.Raw(std::string("\x00\x10\x00\x01\x00\x00\x00\x78\x00\x03\x09" "ab", 13));
    p.A("a.local", 127, 0, 0, 1);
    cases.push_back({"TXT string overruns its record", p.Bytes(), true, false, 1});
  }
  {
    DNSPacket p = header(1);  // an A record of five bytes
    p.Name("a.local");
    p.Raw(std::string("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x05\x0a\x00\x00\x01\x01", 15));
    cases.push_back({"A record of wrong length", p.Bytes(), true, false, 0});
  }
  {
    DNSPacket p = header(1);  // SRV data too short for its fixed part
    p.Name("s.local");
    p.Raw(std::string("\x00\x21\x00\x01\x00\x00\x00\x78\x00\x04\x00\x00\x00\x50", 14));
    cases.push_back({"SRV too short", p.Bytes(), true, false, 0});
  }
  cases.push_back({"shorter than a header", std::string("\x00\x01\x84", 3), false, false, 0});
  cases.push_back({"a query, not an answer", header(0, 0x0000).Bytes(), false, false, 0});
  {
    DNSPacket p = avahiLikeReply();
    p.Mutable().resize(mdns::kMaxMessageSize + 1, '\0');
    cases.push_back({"oversized", p.Bytes(), false, false, 0});
  }
  {
    DNSPacket p = avahiLikeReply();
    p.Mutable().resize(mdns::kMaxMessageSize, '\0');  // trailing padding up to the limit is harmless
    cases.push_back({"exactly the largest size", p.Bytes(), true, true, 5});
  }
  for (const Case& c : cases) {
    auto m = mdns::ParseMessage(c.bytes);
    ASSERT_EQ(m.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(m->Complete, c.complete) << c.name;
    EXPECT_EQ(m->Records.size(), c.records) << c.name;
  }
}

TEST(MDNSMessage, BaseAddressFromTheAnnouncement) {
  struct Case {
    const char* type;
    uint16_t port;
    std::vector<std::string> txt;
    std::vector<std::string> ipv4, ipv6;
    std::string sender;
    std::string address, base;
  } cases[] = {
      {"_uscan._tcp.local", 80, {"rs=eSCL"}, {"127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "http://127.0.0.5/eSCL"},
      {"_uscan._tcp.local", 8080, {"rs=/eSCL/"}, {"127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "http://127.0.0.5:8080/eSCL"},
      {"_uscans._tcp.local", 443, {"rs=eSCL"}, {"127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "https://127.0.0.5/eSCL"},
      {"_uscans._tcp.local", 8443, {"RS=scan"}, {"127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "https://127.0.0.5:8443/scan"},
      // No rs key: the usual path. An empty rs: eSCL at the root.
      {"_uscan._tcp.local", 80, {"ty=X"}, {"127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "http://127.0.0.5/eSCL"},
      {"_uscan._tcp.local", 80, {"rs="}, {"127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "http://127.0.0.5"},
      // The A record names where to go, also when another machine relayed the answer; the
      // sender's own address wins among several.
      {"_uscan._tcp.local", 80, {"rs=eSCL"}, {"127.0.0.9"}, {}, "127.0.0.5", "127.0.0.9", "http://127.0.0.9/eSCL"},
      {"_uscan._tcp.local", 80, {}, {"127.0.0.9", "127.0.0.5"}, {}, "127.0.0.5", "127.0.0.5", "http://127.0.0.5/eSCL"},
      // Only IPv6: a routable address in brackets; link-local ones need a zone, so the sender.
      {"_uscan._tcp.local", 80, {}, {}, {"fd00::5"}, "fd00::5", "fd00::5", "http://[fd00::5]/eSCL"},
      {"_uscan._tcp.local", 80, {}, {}, {"fe80::5"}, "127.0.0.5", "127.0.0.5", "http://127.0.0.5/eSCL"},
      // No SRV yet: no port, no base address.
      {"_uscan._tcp.local", 0, {}, {}, {}, "127.0.0.5", "127.0.0.5", ""},
  };
  for (const Case& c : cases) {
    mdns::Service s;
    s.Type = c.type;
    s.Port = c.port;
    for (const std::string& t : c.txt) {
      auto eq = t.find('=');
      std::string k = t.substr(0, eq);
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      s.Txt[k] = eq == std::string::npos ? "" : t.substr(eq + 1);
    }
    s.IPv4 = c.ipv4;
    s.IPv6 = c.ipv6;
    std::string addr = MDNSCandidateAddress(s, c.sender);
    EXPECT_EQ(addr, c.address) << c.type << " " << c.port;
    EXPECT_EQ(ESCLBaseFromService(s, addr), c.base) << c.type << " " << c.port;
  }
}

namespace {

// A responder on a loopback port: answers the browse query with one complete service and the
// bare PTR of a second, whose SRV/TXT and address it gives only when asked for them.
class LoopbackResponder {
 public:
  LoopbackResponder() : sock_(ioc_, udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackResponder() {
    boost::system::error_code ec;
    sock_.shutdown(udp::socket::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  unsigned short Port() const { return sock_.local_endpoint().port(); }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void serve() {
    std::string buf(9000, '\0');
    while (true) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(net::buffer(buf), from, 0, ec);
      if (ec) return;
      std::string q(buf.data(), n);
      auto has = [&](const std::string& label) { return q.find(label) != std::string::npos; };
      std::vector<std::string> replies;
      if (has("\x06_uscan\x04_tcp")) {
        replies.push_back(std::string("garbage that is no DNS message"));
        DNSPacket p = avahiLikeReply(8080);
        replies.push_back(p.Bytes());
        DNSPacket second(0);
        second.SetCounts(0, 1, 0, 0);
        second.PTR("_uscans._tcp.local", "Second._uscans._tcp.local");
        replies.push_back(second.Bytes());
        note("browse");
      } else if (has("\x06Second")) {
        DNSPacket p(0);
        p.SetCounts(0, 2, 0, 0);
        p.SRV("Second._uscans._tcp.local", "second-host.local", 9443);
        p.TXT("Second._uscans._tcp.local", {"rs=eSCL", "ty=Second Model"});
        replies.push_back(p.Bytes());
        note("instance");
      } else if (has("\x0bsecond-host")) {
        DNSPacket p(0);
        p.SetCounts(0, 1, 0, 0);
        p.A("second-host.local", 127, 0, 0, 1);
        replies.push_back(p.Bytes());
        note("host");
      }
      for (const std::string& r : replies) sock_.send_to(net::buffer(r), from, 0, ec);
    }
  }
  void note(const std::string& s) {
    std::lock_guard lk(mu_);
    asked_.push_back(s);
  }
  net::io_context ioc_;
  udp::socket sock_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace

TEST(MDNSQuery, AnswersToTheAskingPortBecomeCandidatesWithTheirBaseAddress) {
  LoopbackResponder responder;
  std::mutex mu;
  std::vector<CandidateReport> got;
  auto log = protocol::NewLogger(50);
  MDNSTarget target{"127.0.0.1", "", responder.Port()};
  auto start = std::chrono::steady_clock::now();
  runMDNSQueryTo(core::Context::Background(), [&](const CandidateReport& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
  }, log.get(), target);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2550));
  EXPECT_LT(took, std::chrono::milliseconds(3200));

  // The complete service at once; the second after its follow-up queries. Each instance once,
  // although the browse query went out twice.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].IP, "127.0.0.5");
  EXPECT_EQ(got[0].Source, "mDNS (eSCL)");
  EXPECT_EQ(got[0].ESCLHint, "http://127.0.0.5:8080/eSCL");
  EXPECT_TRUE(got[0].WSDHint.empty());
  EXPECT_FALSE(got[0].ComputerOnly);
  EXPECT_EQ(got[1].IP, "127.0.0.1");
  EXPECT_EQ(got[1].ESCLHint, "https://127.0.0.1:9443/eSCL");
  auto asked = responder.Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "browse"), 2);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "instance"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "host"), 1);
}

TEST(MDNSQuery, CancellingEndsTheWindowAtOnce) {
  LoopbackResponder responder;
  auto ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    core::Context::Background().SleepFor(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  runMDNSQueryTo(ctx, nullptr, nullptr, MDNSTarget{"127.0.0.1", "", responder.Port()});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::milliseconds(600));
}
