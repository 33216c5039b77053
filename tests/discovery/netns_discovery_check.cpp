// Discovery on a private network: run by netns_discovery.sh inside the hub namespace of a
// bridge with simulated devices. Everything here stays inside namespaces the script made.
// Environment (set by the script):
//   PELORIX_NETNS_HUB_IP      the hub's address on the bridge
//   PELORIX_NETNS_WSD_IP      a WSD device that answers the multicast Probe
//   PELORIX_NETNS_WSD_XADDR   the first transport address in that device's answer
//   PELORIX_NETNS_BROTHER_IP  a Brother device that only the sweep can find
//   PELORIX_NETNS_SILENT_IP   a host with an address and no scanner service
//   PELORIX_NETNS_PORT5357_IP a host with TCP 5357 open that is no WSD device
//   PELORIX_NETNS_LOCAL       "1" when a local test scanner is configured
#include <utility>

#include "devsim/brother_device.h"
#include "discovery/discovery.h"
#include "protocol/wsd_probe.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using namespace pelorix;
using namespace pelorix::discovery;
namespace net = boost::asio;
using net::ip::udp;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

#define REQUIRE_NETNS()                                                                 \
  if (env("PELORIX_NETNS_HUB_IP").empty()) GTEST_SKIP() << "runs only under netns_discovery.sh"

struct Recorded {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string>> adds;
  AddCandidateFunc fn() {
    return [this](const std::string& ip, const std::string& src, const std::string& hint) {
      std::lock_guard lk(mu);
      adds.emplace_back(ip, src, hint);
    };
  }
  ReportFunc report() {
    return [this](const CandidateReport& r) {
      std::lock_guard lk(mu);
      adds.emplace_back(r.IP, r.Source, r.WSDHint);
    };
  }
};

// A member of the WS-Discovery group inside the hub namespace that counts the Probes sent.
class GroupListener {
 public:
  GroupListener() : sock_(ioc_) {
    sock_.open(udp::v4());
    sock_.set_option(net::socket_base::reuse_address(true));
    sock_.bind(udp::endpoint(net::ip::address_v4::any(), 3702));
    sock_.set_option(net::ip::multicast::join_group(net::ip::make_address_v4("239.255.255.250")));
    thread_ = std::thread([this] { receive(); });
  }
  ~GroupListener() {
    stop_ = true;
    boost::system::error_code ec;
    sock_.shutdown(udp::socket::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> Probes() {
    std::lock_guard lk(mu_);
    return probes_;
  }

 private:
  void receive() {
    std::string buf(16384, '\0');
    while (!stop_) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(net::buffer(buf), from, 0, ec);
      if (ec) return;
      std::string d(buf.data(), n);
      if (d.find("Probe") == std::string::npos) continue;
      std::lock_guard lk(mu_);
      probes_.emplace_back(std::chrono::steady_clock::now(), d);
    }
  }
  net::io_context ioc_;
  udp::socket sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> probes_;
};

std::string messageID(const std::string& xml) {
  auto a = xml.find("uuid:");
  if (a == std::string::npos) return "";
  auto b = xml.find('<', a);
  return xml.substr(a, b - a);
}

const ScannerInfo* byIP(const std::vector<ScannerInfo>& v, const std::string& ip) {
  for (auto& s : v)
    if (s.IP == ip) return &s;
  return nullptr;
}

}  // namespace

TEST(NetnsDiscovery, LocalAddressesAreTheBridgeAddress) {
  REQUIRE_NETNS();
  EXPECT_EQ(LocalIPv4Addresses(), std::vector<std::string>{env("PELORIX_NETNS_HUB_IP")});
}

TEST(NetnsDiscovery, MulticastWindowSendsTwiceAndTakesTheFirstXAddr) {
  REQUIRE_NETNS();
  GroupListener listener;
  Recorded rec;
  auto log = protocol::NewLogger(100);
  auto start = std::chrono::steady_clock::now();
  runWSDiscoveryMulticast(core::Context::Background(), rec.report(), log.get());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2550));
  EXPECT_LT(took, std::chrono::milliseconds(3200));

  auto probes = listener.Probes();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_NE(messageID(probes[0].second), messageID(probes[1].second));
  auto gap = probes[1].first - start;
  EXPECT_GE(gap, std::chrono::milliseconds(450));
  EXPECT_LT(gap, std::chrono::milliseconds(1000));

  if (env("PELORIX_NETNS_WSD_IP").empty()) return;  // the WSD simulator is not built
  std::lock_guard lk(rec.mu);
  bool found = false;
  for (auto& [ip, src, hint] : rec.adds) {
    if (ip != env("PELORIX_NETNS_WSD_IP")) continue;
    found = true;
    EXPECT_EQ(src, "WS-Discovery");
    EXPECT_EQ(hint, env("PELORIX_NETNS_WSD_XADDR"));
  }
  EXPECT_TRUE(found) << "no answer from the WSD device";
  // Only devices that answer WSD reply to the Probe.
  for (auto& [ip, src, hint] : rec.adds) EXPECT_NE(ip, env("PELORIX_NETNS_BROTHER_IP"));
}

TEST(NetnsDiscovery, CancellingEndsTheMulticastWindowAtOnce) {
  REQUIRE_NETNS();
  Recorded rec;
  auto ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    core::Context::Background().SleepFor(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  runWSDiscoveryMulticast(ctx, rec.report(), nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::milliseconds(300 + 400));
}

TEST(NetnsDiscovery, SweepFindsOpenPortsOnly) {
  REQUIRE_NETNS();
  Recorded rec;
  auto log = protocol::NewLogger(100);
  runSubnetScan(core::Context::Background(), rec.fn(), log.get());
  std::map<std::string, std::string> found;
  for (auto& [ip, src, hint] : rec.adds) found[ip] = src;
  EXPECT_EQ(found[env("PELORIX_NETNS_BROTHER_IP")], "Подсеть (Brother 54921)");
  if (!env("PELORIX_NETNS_PORT5357_IP").empty())
    EXPECT_EQ(found[env("PELORIX_NETNS_PORT5357_IP")], "Подсеть (WSD 5357)");
  EXPECT_EQ(found.count(env("PELORIX_NETNS_SILENT_IP")), 0u);
  EXPECT_EQ(found.count(env("PELORIX_NETNS_HUB_IP")), 0u);
  auto hub = env("PELORIX_NETNS_HUB_IP");
  std::string prefix = hub.substr(0, hub.rfind('.') + 1);
  auto lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Быстрый скан " + prefix + "1-254 (порт 54921 и 80/eSCL)..."), std::string::npos)
      << lines[0];
}

TEST(NetnsDiscovery, DeepRunFindsDevicesWithinItsToken) {
  REQUIRE_NETNS();
  protocol::Manager mgr(protocol::NewLogger(400));
  std::mutex mu;
  std::vector<std::string> statuses;
  auto start = std::chrono::steady_clock::now();
  auto out = Discover(core::Context::Background().WithTimeout(std::chrono::seconds(20)), mgr, true,
                      [&](const std::string& s) {
                        std::lock_guard lk(mu);
                        statuses.push_back(s);
                      });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(21));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                         "Сканирование локальной подсети /24 (порт 54921 / WSD / eSCL)..."),
              1);
  }

  for (auto& s : out) std::printf("found: %s %s [%s] %s\n", s.ID.c_str(), s.IP.c_str(), s.DiscoverySource.c_str(),
                                  s.Model.c_str());
  EXPECT_EQ(byIP(out, env("PELORIX_NETNS_SILENT_IP")), nullptr);
  if (!env("PELORIX_NETNS_PORT5357_IP").empty()) EXPECT_EQ(byIP(out, env("PELORIX_NETNS_PORT5357_IP")), nullptr);
  if (env("PELORIX_NETNS_LOCAL") == "1") {
    int local = 0;
    for (auto& s : out)
      if (s.HasWIA) ++local;
    EXPECT_GE(local, 1) << "the local test scanner is missing";
  }
  const ScannerInfo* br = byIP(out, env("PELORIX_NETNS_BROTHER_IP"));
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->DiscoverySource, "Подсеть (Brother 54921)");
  EXPECT_TRUE(br->HasNative54921);
  EXPECT_FALSE(br->HasWSD);
  EXPECT_TRUE(br->Online);

  if (env("PELORIX_NETNS_WSD_IP").empty()) return;  // the WSD simulator is not built
  const ScannerInfo* wsd = byIP(out, env("PELORIX_NETNS_WSD_IP"));
  ASSERT_NE(wsd, nullptr);
  // The multicast answer and the sweep's connection to port 5357 race; the first source that
  // reports the address wins, so either is right here (the multicast-only test pins the former).
  EXPECT_TRUE(wsd->DiscoverySource == "WS-Discovery" || wsd->DiscoverySource == "Подсеть (WSD 5357)")
      << wsd->DiscoverySource;
  EXPECT_TRUE(wsd->HasWSD);
  EXPECT_TRUE(wsd->Online);
}

// "--listen PORT": only accept and drop TCP connections on PORT (a host with an open port that
// speaks no scanner protocol). "--brother ADDRESS": a simulated Brother device on ADDRESS:54921.
// Otherwise run the tests.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--brother") {
    devsim::BrotherDeviceOptions o;
    o.Address = argv[2];
    o.Port = 54921;
    devsim::BrotherDevice dev(o);
    if (!dev.Start()) {
      std::fprintf(stderr, "cannot listen on %s:54921\n", argv[2]);
      return 1;
    }
    std::printf("brother on %s:54921\n", argv[2]);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (argc == 3 && std::string(argv[1]) == "--listen") {
    net::io_context ioc;
    net::ip::tcp::acceptor acc(ioc, net::ip::tcp::endpoint(net::ip::address_v4::any(),
                                                           static_cast<unsigned short>(std::atoi(argv[2]))));
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
      net::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      acc.accept(s, ec);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
