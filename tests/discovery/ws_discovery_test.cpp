// The WS-Discovery window against a device on a loopback port that leaves XAddrs out of its
// ProbeMatch (as devices may, WS-Discovery 2005/04 section 5.3) and names them only in its
// ResolveMatch.
#include <utility>

#include "discovery/discovery.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace pelorix;
using namespace pelorix::discovery;
namespace net = boost::asio;
using net::ip::udp;

namespace {

// Sends Probes from the real discovery code to a small UDP responder that runs on its own thread.
// The responder answers a Probe with an endpoint address but no device URL, and gives the URL when
// it is asked to resolve that endpoint. The test then compares the reported hint, the number of
// Resolves and the log. That number is written on the responder's thread and read on the test's,
// so a mutex guards it.
class ResolveOnlyDevice {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports. The socket is bound before
  // the thread starts, so an early Probe waits in its buffer.
  ResolveOnlyDevice() : sock_(ioc_, udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The thread blocks in receive_from. Shutting the socket makes that call fail, serve() returns
  // on the error, and join() can finish before the members go away.
  ~ResolveOnlyDevice() {
    boost::system::error_code ec;
    sock_.shutdown(udp::socket::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  unsigned short Port() const { return sock_.local_endpoint().port(); }
  int Resolves() {
    std::lock_guard lk(mu_);
    return resolves_;
  }

 private:
  void serve() {
    std::string buf(16384, '\0');
    const std::string epr = "urn:uuid:16a65700-007c-1000-bb49-00805fa1e6c5";
    while (true) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(net::buffer(buf), from, 0, ec);
      if (ec) return;
      std::string d(buf.data(), n);
      std::string reply;
      if (d.find("<wsd:Probe>") != std::string::npos) {
        // The types name a scan device but there is no XAddrs element, so the asker has an
        // endpoint and nowhere to connect.
        reply = "<soap:Envelope><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>" +
                epr + "</wsa:Address></wsa:EndpointReference><wsd:Types>wscn:ScanDeviceType</wsd:Types>"
                "</wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";
      } else if (d.find("<wsd:Resolve>") != std::string::npos && d.find(epr) != std::string::npos) {
        {
          std::lock_guard lk(mu_);
          ++resolves_;
        }
        reply = "<soap:Envelope><soap:Body><wsd:ResolveMatches><wsd:ResolveMatch><wsa:EndpointReference>"
                "<wsa:Address>" + epr + "</wsa:Address></wsa:EndpointReference>"
                "<wsd:XAddrs>http://127.0.0.1:5357/resolved</wsd:XAddrs></wsd:ResolveMatch></wsd:ResolveMatches>"
                "</soap:Body></soap:Envelope>";
      }
      if (!reply.empty()) sock_.send_to(net::buffer(reply), from, 0, ec);
    }
  }
  // Declared before the socket, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  udp::socket sock_;
  std::thread thread_;
  std::mutex mu_;
  int resolves_ = 0;
};

}  // namespace

TEST(WSDiscoveryWindow, AProbeMatchWithoutXAddrsIsResolvedOnce) {
  ResolveOnlyDevice dev;
  std::mutex mu;
  std::vector<CandidateReport> got;
  auto log = protocol::NewLogger(20);
  runWSDiscoveryMulticastTo(core::Context::Background(), [&](const CandidateReport& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
  }, log.get(), WSDiscoveryTarget{"127.0.0.1", dev.Port()});
  // Two Probes, two ProbeMatches, one Resolve (the endpoint is asked for once).
  EXPECT_EQ(dev.Resolves(), 1);
  std::string hint;
  // A report with no hint is accepted too; the last one that carries an address is compared.
  for (auto& r : got) {
    EXPECT_EQ(r.IP, "127.0.0.1");
    if (!r.WSDHint.empty()) hint = r.WSDHint;
  }
  EXPECT_EQ(hint, "http://127.0.0.1:5357/resolved");
  auto lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("без XAddrs, Resolve urn:uuid:16a65700"), std::string::npos) << lines[0];
}
