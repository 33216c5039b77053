// Discovery across two private networks of namespaces, run by netns_mdns.sh inside the hub
// namespace. The first network holds an eSCL scanner on a port no probe guesses, announced by
// a real avahi-daemon: only DNS-SD finds it. The second holds a WSD device that the group route
// does not lead to: only a Probe sent out of that interface reaches it.
// Environment (set by the script):
//   PELORIX_NETNS_MDNS_SCANNER  the announced scanner's address
//   PELORIX_NETNS_MDNS_BASE     the eSCL base address its announcement leads to
//   PELORIX_NETNS_SECOND_WSD    the WSD device on the second network
//   PELORIX_NETNS_HUB_URL       a hub started in the namespace, for the scan through it
#include <utility>

#include "core/json.h"
#include "discovery/discovery.h"
#include "protocol/escl.h"
#include "protocol/http_client.h"
#include "protocol/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace pelorix;
using namespace pelorix::discovery;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

#define REQUIRE_NETNS()                                         \
  if (env("PELORIX_NETNS_MDNS_SCANNER").empty()) GTEST_SKIP() << "runs only under netns_mdns.sh"

struct Reports {
  std::mutex mu;
  std::vector<CandidateReport> list;
  ReportFunc fn() {
    return [this](const CandidateReport& r) {
      std::lock_guard lk(mu);
      list.push_back(r);
    };
  }
  const CandidateReport* by(const std::string& ip) {
    for (auto& r : list)
      if (r.IP == ip) return &r;
    return nullptr;
  }
};

core::Json getJSON(const std::string& url) {
  auto client = protocol::NewScannerHTTPClient(std::chrono::seconds(5));
  auto r = protocol::DoHTTP(core::Context::Background(), client, "GET", url, "", "");
  auto j = core::ParseJson(r.Body);
  return j.ok() ? *j : core::Json();
}

protocol::HTTPResponse postJSON(const std::string& url, const core::Json& body) {
  auto client = protocol::NewScannerHTTPClient(std::chrono::seconds(30));
  return protocol::DoHTTP(core::Context::Background(), client, "POST", url, "application/json",
                          core::DumpCompact(body));
}

// Polls the hub's state until `pred` holds or `limit` passes.
core::Json waitState(const std::string& hub, std::chrono::seconds limit, const std::function<bool(const core::Json&)>& pred) {
  auto end = std::chrono::steady_clock::now() + limit;
  core::Json s;
  while (std::chrono::steady_clock::now() < end) {
    s = getJSON(hub + "/api/state");
    if (s.is_object() && pred(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return s;
}

}  // namespace

TEST(NetnsMDNS, TheAnnouncedScannerIsACandidateWithItsBaseAddress) {
  REQUIRE_NETNS();
  Reports rec;
  auto log = protocol::NewLogger(100);
  runMDNSQuery(core::Context::Background(), rec.fn(), log.get());
  std::lock_guard lk(rec.mu);
  const CandidateReport* r = rec.by(env("PELORIX_NETNS_MDNS_SCANNER"));
  ASSERT_NE(r, nullptr) << "avahi's answer did not arrive";
  EXPECT_EQ(rec.list.size(), 1u) << "one device, one candidate";
  EXPECT_EQ(r->Source, "mDNS (eSCL)");
  EXPECT_EQ(r->ESCLHint, env("PELORIX_NETNS_MDNS_BASE"));
  for (auto& l : log->Lines()) std::printf("%s\n", l.c_str());
}

// The same query over IPv6 only, to ff02::fb out of each interface that has IPv6.
TEST(NetnsMDNS, TheQueryToTheIPv6GroupIsAnsweredToo) {
  REQUIRE_NETNS();
  WindowInterfaces w;
  w.IPv6 = LocalIPv6MulticastInterfaces();
  ASSERT_FALSE(w.IPv6.empty()) << "no IPv6 interface in the hub namespace";
  Reports rec;
  auto log = protocol::NewLogger(100);
  runMDNSQueryTo(core::Context::Background(), rec.fn(), log.get(), MDNSTarget{"", "ff02::fb", 5353}, w);
  std::lock_guard lk(rec.mu);
  for (auto& l : log->Lines()) std::printf("%s\n", l.c_str());
  // Over IPv6 avahi names the host by its link-local address only: the candidate is that
  // address with the interface it was heard on, and the eSCL base address built from it works.
  ASSERT_EQ(rec.list.size(), 1u) << "no answer over IPv6, or the device twice";
  const CandidateReport& r = rec.list[0];
  EXPECT_EQ(r.IP.rfind("fe80:", 0), 0u) << r.IP;
  EXPECT_NE(r.IP.find("%h1"), std::string::npos) << r.IP;
  EXPECT_NE(r.ESCLHint.find("%25h1]:8090/eSCL"), std::string::npos) << r.ESCLHint;
  protocol::ScannerInfo info;
  EXPECT_TRUE(protocol::ProbeESCL(core::Context::Background(), protocol::URLHost(r.IP), r.ESCLHint, info, nullptr))
      << r.ESCLHint;
}

TEST(NetnsMDNS, OnlyTheProbeOutOfEachInterfaceReachesTheSecondNetwork) {
  REQUIRE_NETNS();
  const std::string second = env("PELORIX_NETNS_SECOND_WSD");
  {
    Reports rec;
    runWSDiscoveryMulticast(core::Context::Background(), rec.fn(), nullptr);
    std::lock_guard lk(rec.mu);
    const CandidateReport* r = rec.by(second);
    ASSERT_NE(r, nullptr) << "the device on the second network did not answer";
    EXPECT_EQ(r->Source, "WS-Discovery");
    EXPECT_EQ(r->WSDHint, "http://" + second + ":5357/WSD/DEVICE");
  }
  {
    // One socket on any address: the Probe leaves by the group route only (the first network).
    Reports rec;
    runWSDiscoveryMulticastTo(core::Context::Background(), rec.fn(), nullptr, WSDiscoveryTarget{}, WindowInterfaces{});
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.by(second), nullptr) << "the test network lets a single socket reach both networks";
  }
}

TEST(NetnsMDNS, AScanThroughTheHubCompletesOnTheScannerOnlyDNSSDFound) {
  REQUIRE_NETNS();
  const std::string hub = env("PELORIX_NETNS_HUB_URL");
  const std::string ip = env("PELORIX_NETNS_MDNS_SCANNER");
  ASSERT_FALSE(hub.empty());

  auto started = postJSON(hub + "/api/scanners/discover", core::Json{{"deep", false}});
  ASSERT_EQ(started.Status, 200) << started.Body;
  core::Json state = waitState(hub, std::chrono::seconds(30), [](const core::Json& s) {
    return s["discovering"] == false && s["discoveryStatus"].get<std::string>().rfind("Найдено", 0) == 0;
  });
  ASSERT_TRUE(state["discovered"].is_array()) << state.dump();
  core::Json found;
  for (auto& d : state["discovered"])
    if (d["ip"] == ip) found = d;
  ASSERT_TRUE(found.is_object()) << state["discovered"].dump();
  EXPECT_EQ(found["discoverySource"], "mDNS (eSCL)");
  EXPECT_EQ(found["hasEscl"], true);
  EXPECT_EQ(found["esclBaseUrl"], env("PELORIX_NETNS_MDNS_BASE"));
  bool secondSeen = false;
  for (auto& d : state["discovered"])
    if (d["ip"] == env("PELORIX_NETNS_SECOND_WSD")) secondSeen = d["hasWsd"] == true;
  EXPECT_TRUE(secondSeen) << "the WSD device of the second network is not among the results";

  // Saved as the admin page saves a discovered device, the addresses discovery found included.
  core::Json profile = {{"name", found["model"]},      {"model", found["model"]},
                        {"ip", ip},                    {"icon", "scanner"},
                        {"preferredProtocol", "escl"}, {"nativePort", 54921},
                        {"wsdScanUrl", ""},            {"esclBaseUrl", found["esclBaseUrl"]},
                        {"defaultSource", "platen"},   {"defaultColorMode", "color"},
                        {"defaultPaperSize", "a4"},    {"defaultDpi", 300},
                        {"probeNow", true}};
  auto saved = postJSON(hub + "/api/profiles", profile);
  ASSERT_EQ(saved.Status, 201) << saved.Body;
  auto p = core::ParseJson(saved.Body);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["online"], true) << saved.Body;
  EXPECT_EQ((*p)["esclBaseUrl"], env("PELORIX_NETNS_MDNS_BASE"));

  core::Json job = {{"scannerId", (*p)["id"]},
                    {"author", "netns"},
                    {"docTitle", "mDNS"},
                    {"settings", {{"protocol", "auto"}, {"source", "platen"}, {"colorMode", "color"},
                                  {"paperSize", "a4"}, {"dpi", 300}}}};
  auto queued = postJSON(hub + "/api/queue/enqueue", job);
  ASSERT_EQ(queued.Status, 201) << queued.Body;
  state = waitState(hub, std::chrono::seconds(60), [](const core::Json& s) {
    auto& jobs = s["queue"]["jobs"];
    return jobs.is_array() && !jobs.empty() && jobs[0]["status"] != "queued" && jobs[0]["status"] != "running";
  });
  ASSERT_FALSE(state["queue"]["jobs"].empty());
  EXPECT_EQ(state["queue"]["jobs"][0]["status"], "completed") << state["queue"]["jobs"][0].dump();
  ASSERT_EQ(state["documents"].size(), 1u);
  EXPECT_GE(state["documents"][0]["pages"].size(), 1u) << state["documents"][0].dump();
}

// A scan server announces two eSCL scanners on one address: discovery through the hub offers
// both, each with its own base address.
TEST(NetnsMDNS, EachScannerOfAScanServerIsOffered) {
  REQUIRE_NETNS();
  const std::string hub = env("PELORIX_NETNS_HUB_URL");
  const std::string ip = env("PELORIX_NETNS_SCAN_SERVER");
  ASSERT_FALSE(hub.empty());
  ASSERT_FALSE(ip.empty());
  auto started = postJSON(hub + "/api/scanners/discover", core::Json{{"deep", false}});
  ASSERT_EQ(started.Status, 200) << started.Body;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  core::Json state = waitState(hub, std::chrono::seconds(30), [](const core::Json& s) {
    return s["discovering"] == false && s["discoveryStatus"].get<std::string>().rfind("Найдено", 0) == 0;
  });
  std::vector<std::string> bases;
  for (auto& d : state["discovered"])
    if (d["ip"] == ip) bases.push_back(d["model"].get<std::string>() + " " + d["esclBaseUrl"].get<std::string>());
  std::sort(bases.begin(), bases.end());
  EXPECT_EQ(bases, (std::vector<std::string>{"Pelorix SimScan Hall http://" + ip + ":8091/eSCL",
                                             "Pelorix SimScan Office http://" + ip + ":8092/office/eSCL"}))
      << state["discovered"].dump();
}
