// Discovery's orchestration with scripted branches and probes: no traffic leaves the process.
// (The network branches themselves run in network namespaces: netns_discovery.sh.)
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace pelorix;
using namespace pelorix::discovery;
using protocol::NewLogger;

namespace {

// Documentation addresses: nothing is ever sent to them here.
const std::string kA = "203.0.113.5";
const std::string kB = "203.0.113.6";
const std::string kC = "203.0.113.7";

// Shared record between a test and its scripted probe. Probes may run on several threads, so calls
// is written under mu; online is filled in before the run starts and is only read after that.
struct ProbeLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // ip, hint
  std::vector<std::string> online;                         // addresses that answer
};

// Gives back branches with just a probe set; a test adds the branches it needs. The probe answers
// for any address but marks it online only if the log lists it. It holds the log by reference, so
// the log has to outlive the run.
Branches scripted(ProbeLog& pl) {
  Branches b;
  b.Probe = [&pl](const core::Context&, const std::string& ip, const std::string& hint, const std::string&) {
    ScannerInfo r;
    r.IP = ip;
    r.ID = "prof_" + ip;
    {
      std::lock_guard lk(pl.mu);
      pl.calls.emplace_back(ip, hint);
      r.Online = std::find(pl.online.begin(), pl.online.end(), ip) != pl.online.end();
    }
    return r;
  };
  return b;
}

// The three-argument form the multicast branches were once written against.
AddCandidateFunc adapt(const ReportFunc& report) {
  // The report function is captured by copy, so the returned adapter does not depend on the
  // caller's reference staying alive.
  return [report](const std::string& ip, const std::string& source, const std::string& hint) {
    report({.IP = ip, .Source = source, .WSDHint = hint});
  };
}

// The pointer leads into the given vector and holds only while that vector is alive and unchanged;
// a missing address gives nullptr.
const ScannerInfo* byIP(const std::vector<ScannerInfo>& v, const std::string& ip) {
  for (auto& s : v)
    if (s.IP == ip) return &s;
  return nullptr;
}

}  // namespace

// Eight reports shrink to three candidates: two loopback addresses and an empty one are dropped,
// and the repeats for kA and kB are merged into their first report. Two of the three answer the
// probe and become results.
TEST(Discover, CandidateRules) {
  ProbeLog pl;
  pl.online = {kA, kB};
  Branches b = scripted(pl);
  b.Multicast = [](const core::Context&, const ReportFunc& report, Logger*) {
    auto add = adapt(report);
    add(kA, kSourceWSDiscovery, "http://" + kA + ":5357/first");
    add(kA, kSourceSweepBrother, "http://" + kA + ":5357/second");  // neither source nor hint replaced
    add("127.0.0.1", kSourceWSDiscovery, "http://127.0.0.1/");      // own loopback: ignored
    add("127.5.5.5", kSourceWSDiscovery, "");
    add("", kSourceWSDiscovery, "http://x/");
    add(kB, kSourceSweepBrother, "");
    add(kB, kSourceWSDiscovery, "http://" + kB + "/late");  // a later hint still fills an empty one
    add(kC, kSourceSweepWSD, "");                           // probe finds nothing: left out
  };
  auto log = NewLogger(100);
  std::vector<std::string> statuses;
  auto out = Discover(core::Context::Background(), log.get(), false,
                      [&](const std::string& s) { statuses.push_back(s); }, b);

  // Probes may be recorded in any order, so the calls are sorted before they are compared.
  std::sort(pl.calls.begin(), pl.calls.end());
  EXPECT_EQ(pl.calls, (std::vector<std::pair<std::string, std::string>>{
                          {kA, "http://" + kA + ":5357/first"}, {kB, "http://" + kB + "/late"}, {kC, ""}}));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(byIP(out, kA), nullptr);
  EXPECT_EQ(byIP(out, kA)->DiscoverySource, "WS-Discovery");
  ASSERT_NE(byIP(out, kB), nullptr);
  // The source stays that of the first report, the sweep, although the hint the probe received
  // came from the second one.
  EXPECT_EQ(byIP(out, kB)->DiscoverySource, "Подсеть (Brother 54921)");
  EXPECT_EQ(byIP(out, kC), nullptr);

  // The status counts the candidates about to be probed, three, while the closing log line counts
  // the results, two.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Поиск сканеров (WS-Discovery / WIA)...",
                                                "Проверка 3 найденных устройств..."}));
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO] [DISCOVERY] Старт поиска сканеров (WS-Discovery + WIA + deep=false)..."),
            std::string::npos);
  EXPECT_NE(lines[1].find("Поиск завершён, найдено устройств: 2"), std::string::npos);
}

TEST(Discover, DeepAddsTheSweepOnly) {
  for (bool deep : {false, true}) {
    // A fresh log and fresh branches for each round keep the counts of one round out of the other.
    ProbeLog pl;
    Branches b = scripted(pl);
    int sweeps = 0;
    b.Sweep = [&](const core::Context&, const AddCandidateFunc&, Logger*) { ++sweeps; };
    // The list has its own lock, so the callback may be called from whichever thread reports a
    // status.
    std::mutex mu;
    std::vector<std::string> statuses;
    Discover(core::Context::Background(), nullptr, deep,
             [&](const std::string& s) {
               std::lock_guard lk(mu);
               statuses.push_back(s);
             },
             b);
    // The flag decides both things together: whether the sweep is called and whether its status
    // text appears. That makes one text without it and two with it.
    EXPECT_EQ(sweeps, deep ? 1 : 0);
    bool sweepText = std::count(statuses.begin(), statuses.end(),
                                "Сканирование локальной подсети /24 (порт 54921 / WSD / eSCL)...") == 1;
    EXPECT_EQ(sweepText, deep);
    // No candidates: no probe text.
    EXPECT_EQ(statuses.size(), deep ? 2u : 1u);
  }
}

TEST(Discover, LocalScannersJoinWithoutProbe) {
  ProbeLog pl;
  Branches b = scripted(pl);
  b.LocalScanners = [](const core::Context&, Logger*) {
    ScannerInfo s;
    s.ID = "wia_test_0";
    // This field holds a label here, not a network address, so there is nothing a probe could
    // contact. The entry has to reach the result just as the branch returned it.
    s.IP = "USB / Локальный";
    s.HasWIA = true;
    s.Online = true;
    s.DiscoverySource = "Windows WIA (USB/Локальный)";
    return std::vector<ScannerInfo>{s};
  };
  auto out = Discover(core::Context::Background(), nullptr, false, nullptr, b);
  EXPECT_TRUE(pl.calls.empty());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ID, "wia_test_0");
  EXPECT_EQ(out[0].DiscoverySource, "Windows WIA (USB/Локальный)");
}

// Twenty candidates compete for the default number of slots. Each probe stays inside until eight
// are active together, which shows that the run really reaches eight, and the highest count seen
// shows that it did not go beyond.
TEST(Discover, EightProbesAtOnceEachWithItsOwnLimit) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, maxActive = 0;
  bool released = false;
  std::vector<std::chrono::steady_clock::duration> remaining;
  Branches b;
  b.Multicast = [](const core::Context&, const ReportFunc& report, Logger*) {
    auto add = adapt(report);
    for (int i = 1; i <= 20; ++i) add("203.0.113." + std::to_string(i), kSourceWSDiscovery, "");
  };
  b.Probe = [&](const core::Context& ctx, const std::string& ip, const std::string&, const std::string&) {
    std::unique_lock lk(mu);
    // Taken on entry, before the wait below can use up any of the time.
    remaining.push_back(ctx.Remaining());
    maxActive = std::max(maxActive, ++active);
    // The flag is never reset, so the remaining twelve probes pass straight through once the first
    // eight have met.
    if (active == 8) released = true;
    cv.notify_all();
    // Waiting releases mu, which lets other probes in to raise the count. With fewer than eight
    // slots the wait gives up after five seconds, and the test fails on the count instead of
    // hanging.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return released; });
    --active;
    ScannerInfo r;
    r.IP = ip;
    r.ID = ip;
    r.Online = true;
    return r;
  };
  auto out = Discover(core::Context::Background(), nullptr, false, nullptr, b);
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(maxActive, 8);
  ASSERT_EQ(remaining.size(), 20u);
  for (auto r : remaining) {
    // The caller's context has no deadline, so the time left comes from the probe's own limit.
    // Just under six seconds must remain at entry.
    EXPECT_LE(r, std::chrono::seconds(6));
    EXPECT_GT(r, std::chrono::seconds(5));
  }
}

TEST(Discover, CallerTokenBoundsTheWholeRun) {
  // Branches and probes that only end with their context: the run still ends with the token.
  Branches b;
  std::atomic<int> probes{0};
  b.Multicast = [](const core::Context& ctx, const ReportFunc& report, Logger*) {
    auto add = adapt(report);
    // The candidates are reported before the sleep, so forty of them are already waiting when the
    // token ends. This shows that known candidates are not probed after that point.
    for (int i = 1; i <= 40; ++i) add("203.0.113." + std::to_string(i), kSourceWSDiscovery, "");
    // A full minute here would break the five-second bound below, so the test passes only if the
    // ending context wakes the sleeper.
    ctx.SleepFor(std::chrono::minutes(1));
  };
  b.Sweep = [](const core::Context& ctx, const AddCandidateFunc& add, Logger*) {
    // These are the same forty addresses that the multicast branch reports, so both branches add
    // to the same candidates.
    for (int i = 1; i <= 40; ++i) add("203.0.113." + std::to_string(i), kSourceWSDiscovery, "");
    ctx.SleepFor(std::chrono::minutes(1));
  };
  b.LocalScanners = [](const core::Context& ctx, Logger*) {
    ctx.SleepFor(std::chrono::minutes(1));
    return std::vector<ScannerInfo>{};
  };
  b.Probe = [&](const core::Context& ctx, const std::string& ip, const std::string&, const std::string&) {
    ++probes;
    ctx.SleepFor(std::chrono::minutes(1));
    ScannerInfo r;
    r.IP = ip;
    r.ID = ip;
    // A probe cut short by its context must not count as a device found.
    r.Online = !ctx.Done();
    return r;
  };
  auto start = std::chrono::steady_clock::now();
  // Deep is on so that the sweep takes part as well, and the 300 ms have to stop three branches at
  // once.
  auto out = Discover(core::Context::Background().WithTimeout(std::chrono::milliseconds(300)), nullptr, true,
                      nullptr, b);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(probes.load(), 0);  // the token ended during the branches: no probe could answer
  // Far more than the 300 ms allowed, to leave room for a slow machine, yet far less than one of
  // the minute-long sleeps.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Discover, ProbeTokenIsWithinCallerToken) {
  Branches b;
  // Starts at zero, so the last check below also proves that the probe was called.
  std::chrono::steady_clock::duration seen{};
  b.Multicast = [](const core::Context&, const ReportFunc& report, Logger*) {
    auto add = adapt(report);
    add(kA, kSourceWSDiscovery, "");
  };
  b.Probe = [&](const core::Context& ctx, const std::string& ip, const std::string&, const std::string&) {
    seen = ctx.Remaining();
    return ScannerInfo{};
  };
  Discover(core::Context::Background().WithTimeout(std::chrono::seconds(2)), nullptr, false, nullptr, b);
  // The probe's own limit is six seconds, but the caller has just two left, and the shorter time
  // wins.
  EXPECT_LE(seen, std::chrono::seconds(2));
  EXPECT_GT(seen, std::chrono::seconds(0));
}

TEST(Sweep, Hosts) {
  std::string prefix;
  // The list runs from .1 to .254, leaving out the network address .0 and the broadcast address
  // .255. Taking away the caller's own .10 makes 253.
  auto hosts = sweepHosts("203.0.113.10", &prefix);
  EXPECT_EQ(prefix, "203.0.113.");
  ASSERT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front(), "203.0.113.1");
  EXPECT_EQ(hosts.back(), "203.0.113.254");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "203.0.113.10"), 0);
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "203.0.113.11"), 1);
  // Text without dots has no prefix to sweep. The list is empty and the prefix left by the earlier
  // call is cleared.
  EXPECT_TRUE(sweepHosts("nodots", &prefix).empty());
  EXPECT_EQ(prefix, "");
}

TEST(Sweep, NothingToSweepWithoutAddress) {
  auto log = NewLogger(10);
  int added = 0;
  AddCandidateFunc add = [&](const std::string&, const std::string&, const std::string&) { ++added; };
  // Neither an empty address list nor an unusable address may lead to a candidate or a log line,
  // so both calls have to end before the sweep announces itself.
  runSubnetScanFrom(core::Context::Background(), add, log.get(), {});
  runSubnetScanFrom(core::Context::Background(), add, log.get(), {"nodots"});
  EXPECT_EQ(added, 0);
  EXPECT_TRUE(log->Lines().empty());
}

TEST(LocalAddresses, PrivateRanges) {
  auto ip = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  // The first and last addresses of the three private ranges are tested with neighbours just
  // outside. The middle range covers 172.16 to 172.31, so 172.15 and 172.32 must fail. Link-local
  // and loopback addresses are not private here.
  struct Case {
    uint32_t addr;
    bool priv;
  } cases[] = {
      {ip(10, 0, 0, 0), true},      {ip(10, 255, 255, 255), true}, {ip(9, 255, 255, 255), false},
      {ip(11, 0, 0, 0), false},     {ip(172, 16, 0, 0), true},     {ip(172, 31, 255, 255), true},
      {ip(172, 15, 255, 255), false}, {ip(172, 32, 0, 0), false},  {ip(192, 168, 0, 0), true},
      {ip(192, 168, 255, 255), true}, {ip(192, 169, 0, 0), false}, {ip(169, 254, 1, 1), false},
      {ip(203, 0, 113, 5), false},  {ip(127, 0, 0, 1), false},
  };
  for (auto c : cases) EXPECT_EQ(isPrivateIPv4(c.addr), c.priv) << std::hex << c.addr;
}

TEST(LocalAddresses, OnlyPrivateDottedAddresses) {
  // A machine without a private address gives an empty list, and the test then passes without
  // checking anything.
  for (const auto& a : LocalIPv4Addresses()) {
    unsigned p[4];
    char extra;
    // The trailing %c must find nothing: a result of 4 means that the text ends after the fourth
    // number, while 5 would mean extra characters behind it.
    ASSERT_EQ(sscanf(a.c_str(), "%u.%u.%u.%u%c", &p[0], &p[1], &p[2], &p[3], &extra), 4) << a;
    EXPECT_TRUE(isPrivateIPv4((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3])) << a;
  }
}

TEST(Discover, ComputersAreProbedLastAndDNSSDHintsReachTheProbe) {
  ProbeLog pl;
  Branches b = scripted(pl);
  std::vector<std::string> esclHints;
  b.Probe = [&](const core::Context&, const std::string& ip, const std::string& wsd, const std::string& escl) {
    // One lock covers both lists, so the hint at a given index belongs to the call at the same
    // index.
    std::lock_guard lk(pl.mu);
    pl.calls.emplace_back(ip, wsd);
    esclHints.push_back(escl);
    ScannerInfo r;
    r.IP = ip;
    r.ID = "prof_" + ip;
    r.Online = true;
    // The probe's placeholders, except for one device that named its own model.
    r.Model = ip == "203.0.113.9" ? "WSD Model" : "Сетевой сканер " + ip;
    r.Name = "Сканер (" + ip + ")";
    return r;
  };
  // The branches run at once; the mDNS one reports after the multicast one, so that which
  // source comes first is fixed. (A promise, not std::latch: the Windows build's atomic waits,
  // which std::latch uses, can miss their wake-up.)
  std::promise<void> multicastDone;
  // The future is shared because its get or wait may then be used through copies; the value
  // carries no data, just the fact that multicast has reported.
  std::shared_future<void> multicastEnded = multicastDone.get_future().share();
  b.Multicast = [&](const core::Context&, const ReportFunc& report, Logger*) {
    report({.IP = "203.0.113.1", .Source = kSourceWSDiscovery, .ComputerOnly = true});   // a PC
    report({.IP = "203.0.113.2", .Source = kSourceWSDiscovery, .ComputerOnly = true});  // a PC that is also announced below
    report({.IP = "203.0.113.9", .Source = kSourceWSDiscovery, .WSDHint = "http://203.0.113.9:5357/x"});
    // Set after the last report, so the mDNS branch cannot slip in between. A promise can be
    // fulfilled only once, so this branch must run once per Discover call.
    multicastDone.set_value();
  };
  b.MDNS = [&](const core::Context&, const ReportFunc& report, Logger*) {
    // Without this wait either branch could be first to report .2 and .9, and the source expected
    // for .2 below would change from run to run.
    multicastEnded.wait();
    report({.IP = "203.0.113.2", .Source = kSourceMDNS, .ESCLHint = "http://203.0.113.2:8090/eSCL"});
    report({.IP = "203.0.113.3", .Source = kSourceMDNS, .ESCLHint = "https://203.0.113.3/eSCL",
            .Model = "Canon MF440 Series"});
    report({.IP = "203.0.113.9", .Source = kSourceMDNS, .Model = "Announced Model"});
  };
  Limits one;
  one.ProbeSlots = 1;  // one slot: the calls come in the order the run chose
  auto out = Discover(core::Context::Background(), nullptr, false, nullptr, b, one);
  ASSERT_EQ(pl.calls.size(), 4u);
  // The address .2 was first reported as a computer, but its announced eSCL service makes it an
  // ordinary candidate again. Only .1 remains a mere computer, so it moves from first reported to
  // last probed.
  EXPECT_EQ(pl.calls[0].first, "203.0.113.2");
  EXPECT_EQ(pl.calls[1].first, "203.0.113.3");
  EXPECT_EQ(pl.calls[2].first, "203.0.113.9");
  EXPECT_EQ(pl.calls[3].first, "203.0.113.1");
  // These follow the order of the calls: .2, .3, .9, .1. The last two were never announced with an
  // eSCL address, so their probes get an empty hint.
  EXPECT_EQ(esclHints, (std::vector<std::string>{"http://203.0.113.2:8090/eSCL", "https://203.0.113.3/eSCL", "", ""}));
  // The first source reported keeps its place, whichever branch told more.
  EXPECT_EQ(byIP(out, "203.0.113.2")->DiscoverySource, "WS-Discovery");
  EXPECT_EQ(byIP(out, "203.0.113.3")->DiscoverySource, "mDNS (eSCL)");
  // The announced model replaces only the probe's placeholder.
  EXPECT_EQ(byIP(out, "203.0.113.3")->Model, "Canon MF440 Series");
  // The announced model replaces the placeholder name as well as the placeholder model.
  EXPECT_EQ(byIP(out, "203.0.113.3")->Name, "Canon MF440 Series");
  // Here the probe returned a model of its own, so the announced one is dropped.
  EXPECT_EQ(byIP(out, "203.0.113.9")->Model, "WSD Model");
  // Nothing was announced for this address, so the placeholder stays.
  EXPECT_EQ(byIP(out, "203.0.113.1")->Model, "Сетевой сканер 203.0.113.1");
}

TEST(WSDiscoveryAnswer, HintTypesAndResolve) {
  // Builds a probe answer with the given types and addresses. An empty address text leaves the
  // whole XAddrs element out, which is the case where the endpoint has to be resolved.
  auto match = [](const std::string& types, const std::string& xaddrs) {
    std::string x = xaddrs.empty() ? "" : "<wsd:XAddrs>" + xaddrs + "</wsd:XAddrs>";
    return "<soap:Envelope><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>"
           "urn:uuid:16a65700-007c-1000-bb49-00805fa1e6c5</wsa:Address></wsa:EndpointReference>"
           "<wsd:Types>" + types + "</wsd:Types>" + x + "</wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";
  };
  // The resolve field is the endpoint that needs a follow-up question. It is expected where a
  // scanner answers without an address, and is empty where the answer already gives a usable one
  // or is no answer at all.
  struct Case {
    const char* name;
    std::string datagram;
    std::string hint;
    bool computer;
    std::string resolve;
  } cases[] = {
      {"scanner", match("wsdp:Device wscn:ScanDeviceType", "http://127.0.0.5:5357/dev"), "http://127.0.0.5:5357/dev", false, ""},
      {"printer only", match("wsdp:Device wprt:PrintDeviceType", "http://127.0.0.5/d"), "http://127.0.0.5/d", false, ""},
      {"computer", match("wsdp:Device pub:Computer", "http://127.0.0.5:5357/pc"), "http://127.0.0.5:5357/pc", true, ""},
      // The address on the sender's own host first, even when another is named before it.
      {"foreign first", match("wscn:ScanDeviceType", "http://127.0.9.1:8018/wsd http://127.0.0.5:8018/wsd"),
       "http://127.0.0.5:8018/wsd", false, ""},
      {"no XAddrs", match("wsdp:Device wscn:ScanDeviceType", ""), "", false,
       "urn:uuid:16a65700-007c-1000-bb49-00805fa1e6c5"},
      {"no Types", "<wsd:ProbeMatch><wsd:XAddrs>http://127.0.0.5/d</wsd:XAddrs></wsd:ProbeMatch>", "http://127.0.0.5/d",
       false, ""},
      {"any datagram", "not xml at all", "", false, ""},
  };
  for (const Case& c : cases) {
    WSDiscoveryAnswer a = readWSDiscoveryAnswer(c.datagram, "127.0.0.5");
    EXPECT_EQ(a.Hint, c.hint) << c.name;
    EXPECT_EQ(a.ComputerOnly, c.computer) << c.name;
    EXPECT_EQ(a.ResolveEndpoint, c.resolve) << c.name;
  }
  // The ampersand in the endpoint checks the escaping: 1&2 has to appear as 1&amp;2, or the
  // request would not be well-formed XML.
  std::string r = BuildWSDiscoveryResolveXML("urn:uuid:1&2");
  EXPECT_NE(r.find("http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve</wsa:Action>"), std::string::npos) << r;
  EXPECT_NE(r.find("<wsd:Resolve><wsa:EndpointReference><wsa:Address>urn:uuid:1&amp;2</wsa:Address>"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"), std::string::npos) << r;
}

// A scan server announcing several eSCL scanners on one address: each service is a candidate
// and a result. A device announced over http and https under one path is one service; a
// service whose probe ends on a sibling's path (a stale announcement) adds no second result.
TEST(Discover, EachESCLServiceOfAHostIsOffered) {
  ProbeLog pl;
  Branches b = scripted(pl);
  std::vector<std::string> esclHints;
  b.Probe = [&](const core::Context&, const std::string& ip, const std::string&, const std::string& escl) {
    std::lock_guard lk(pl.mu);
    esclHints.push_back(escl);
    ScannerInfo r;
    r.IP = ip;
    // The number of the call makes each ID different, so a repeated result cannot be recognised by
    // its ID. It has to be recognised by the address and the eSCL base the probe ended on.
    r.ID = "prof_" + std::to_string(esclHints.size());
    r.Online = true;
    r.HasESCL = true;
    // The stale path answers nothing; the probe falls back to the host's /eSCL.
    r.ESCLBaseURL = escl.empty() || escl.find("/old/") != std::string::npos ? "http://" + ip + "/eSCL" : escl;
    r.HasNative54921 = ip == kA;
    r.NativePort = 54921;
    return r;
  };
  b.MDNS = [&](const core::Context&, const ReportFunc& report, Logger*) {
    // Four announcements for kA make three services. The second repeats the first over https, and
    // its port and closing slash do not make it a new one; the other two differ in their path.
    report({.IP = kA, .Source = kSourceMDNS, .ESCLHint = "http://" + kA + "/eSCL"});
    report({.IP = kA, .Source = kSourceMDNS, .ESCLHint = "https://" + kA + ":443/eSCL/"});
    report({.IP = kA, .Source = kSourceMDNS, .ESCLHint = "http://" + kA + ":8090/scanner2/eSCL"});
    report({.IP = kA, .Source = kSourceMDNS, .ESCLHint = "http://" + kA + ":8090/old/eSCL"});
    report({.IP = kB, .Source = kSourceMDNS, .ESCLHint = "http://" + kB + "/eSCL"});
    report({.IP = kB, .Source = kSourceMDNS, .ESCLHint = "https://" + kB + "/eSCL"});
  };
  // This hint names no eSCL service, so it joins the one service of kB instead of causing a probe
  // of its own.
  b.Multicast = [&](const core::Context&, const ReportFunc& report, Logger*) {
    report({.IP = kB, .Source = kSourceWSDiscovery, .WSDHint = "http://" + kB + ":5357/dev"});
  };
  // Nothing fixes which branch reports first here, so the expected services have to come out the
  // same in either order.
  auto out = Discover(core::Context::Background(), nullptr, false, nullptr, b);
  // Probes may be recorded in any order, so the hints are sorted. Three for kA and one for kB make
  // four.
  std::sort(esclHints.begin(), esclHints.end());
  EXPECT_EQ(esclHints, (std::vector<std::string>{"http://" + kA + "/eSCL", "http://" + kA + ":8090/old/eSCL",
                                                 "http://" + kA + ":8090/scanner2/eSCL", "http://" + kB + "/eSCL"}))
      << "one probe per service; one for a host of one service";
  // Four probes give three results: the one sent to the old path ended on the host's plain /eSCL,
  // which the first service already holds.
  std::vector<std::string> found;
  for (const auto& s : out) found.push_back(s.IP + " " + s.ESCLBaseURL);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{kA + " http://" + kA + "/eSCL", kA + " http://" + kA + ":8090/scanner2/eSCL",
                                             kB + " http://" + kB + "/eSCL"}));
}
