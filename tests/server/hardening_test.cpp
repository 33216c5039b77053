// The hub against hostile or unlucky requests: bodies nested to overflow a stack, broken and
// smuggled requests, paths that loop, names of kilobytes, a disk that refuses a change, a port
// that is taken.
#include "hub_fixture.h"

#include "core/json.h"
#include "imgproc/imgproc.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace pelorix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kJSON = {"Content-Type: application/json"};

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string NestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

storage::Document DocWithPages(Hub& hub, int pages, int demoPage = 1) {
  static const std::string jpeg = imgproc::GenerateDemoScanJPEG(1);
  storage::Document d = hub.store->CreateDocument("Акт", "Анна", "prof_d", "D");
  for (int i = 0; i < pages; ++i) {
    protocol::ScannedPage p;
    p.Data = jpeg;
    p.DPI = 100;
    p.UsedProtocol = "demo";
    EXPECT_TRUE(hub.store->AddPage(d.ID, p).ok());
  }
  return *hub.store->GetDocument(d.ID);
}

// 200,000 levels of nesting (1.2 MB) once overflowed the stack; every body route refuses it
// with 400 and a Russian text, and the hub keeps serving.
TEST(DeepJSON, EveryBodyRouteRefusesDeepNestingAndTheHubLives) {
  Hub hub;
  storage::Document d = DocWithPages(hub, 1);
  const std::string deep = NestedObjects(200000);
  const std::string page = "/api/docs/" + d.ID + "/pages/" + d.Pages[0].ID;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/docs/" + d.ID + "/rename"}, {"POST", page + "/edit"},        {"POST", page + "/move"},
      {"POST", "/api/settings"},                 {"POST", "/api/queue/enqueue"}, {"POST", "/api/queue/cancel"},
      {"POST", "/api/queue/retry"},              {"POST", "/api/queue/pause"},   {"POST", "/api/profiles"},
      {"POST", "/api/scanners/probe"},           {"POST", "/api/scanners/discover"}, {"POST", "/api/auth/admin"},
      {"PUT", "/api/profiles/prof_x"},
  };
  for (const auto& [method, path] : routes) {
    for (const std::string& body : {deep, Nested(200000), Nested(core::kMaxJsonDepth + 1)}) {
      auto r = hub.Do(method, path, body, kJSON);
      EXPECT_EQ(r.status, 400) << method << " " << path;
      EXPECT_THAT(r.body, HasSubstr("слишком глубокая вложенность")) << path;
    }
  }
  // Nesting up to the limit is still read as before.
  auto ok = hub.Post("/api/docs/" + d.ID + "/rename", "{\"title\":\"Новый\",\"x\":" + Nested(core::kMaxJsonDepth - 1) + "}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(hub.store->GetDocument(d.ID)->Title, "Новый");
  EXPECT_EQ(hub.Get("/api/auth/status").status, 200);
}

TEST(DeepJSON, ParserRefusesDeepTextAndCountsOnlyOutsideStrings) {
  EXPECT_FALSE(core::ParseJson(Nested(core::kMaxJsonDepth + 1)).ok());
  EXPECT_TRUE(core::ParseJson(Nested(core::kMaxJsonDepth)).ok());
  // Brackets inside strings, escaped quotes included, are text.
  std::string s = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  EXPECT_TRUE(core::ParseJson(s).ok());
  EXPECT_TRUE(core::NestsDeeperThan("[[[", 2));
  EXPECT_FALSE(core::NestsDeeperThan("[[]][[]]", 2));
}

// Bytes that are not an HTTP request get a 400 instead of a silent close; a request body in
// a coding the server cannot take off is refused instead of being read as plain bytes.
TEST(MalformedRequests, AreAnsweredWith400And501) {
  Hub hub;
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"garbage", "\x16\x03\x01 not http at all\r\n\r\n", "HTTP/1.1 400"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: 127.0.4.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9\r\nHost: 127.0.4.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad chunk size", "POST /api/queue/pause HTTP/1.1\r\nHost: 127.0.4.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"gzip", "POST /api/queue/pause HTTP/1.1\r\nHost: 127.0.4.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 501"},
      {"gzip then chunked",
       "POST /api/queue/pause HTTP/1.1\r\nHost: 127.0.4.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "HTTP/1.1 501"},
      {"identity", "POST /api/queue/pause HTTP/1.1\r\nHost: 127.0.4.1\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 501"},
      {"chunked works",
       "POST /api/queue/pause HTTP/1.1\r\nHost: 127.0.4.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"pa\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    RawClient cl(hub.server->Port(), c.raw);
    EXPECT_THAT(cl.Head(), StartsWith(c.status)) << c.name;
  }
}

// The fuzzer and these tests drive ParseRequest; a connection must refuse the same bytes the
// same way (once the connection had a copy of the map of its own that nothing tested).
TEST(MalformedRequests, TheConnectionAnswersAsTheParser) {
  Hub hub;
  struct Case {
    const char* name;
    std::string raw;
    int status;  // 0: closed without an answer
  };
  const std::string post = "POST /api/queue/pause HTTP/1.1\r\nHost: 127.0.4.1\r\n";
  const std::vector<Case> cases = {
      {"header too large", "GET / HTTP/1.1\r\nHost: 127.0.4.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"declared body too large", post + "Content-Length: 104857600\r\n\r\n", 413},
      {"chunk too large", post + "Transfer-Encoding: chunked\r\n\r\n10000000\r\nabcd", 413},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"garbage", "\x16\x03\x01 not http at all\r\n\r\n", 400},
      {"gzip", post + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 501},
  };
  for (const auto& c : cases) {
    ParsedRequest parsed = ParseRequest(c.raw);
    EXPECT_EQ(parsed.status, c.status) << c.name;
    EXPECT_FALSE(parsed.request.has_value()) << c.name;
    EXPECT_EQ(parsed.answer.empty(), c.status == 0) << c.name;
    RawClient cl(hub.server->Port(), c.raw);
    EXPECT_THAT(cl.Head(), StartsWith("HTTP/1.1 " + std::to_string(c.status))) << c.name;
  }
}

// Dot segments sent percent-encoded once redirected to themselves for ever.
TEST(Paths, EncodedDotSegmentsRedirectOnceToTheCleanPath) {
  Hub hub;
  struct Case {
    std::string path, location;
  };
  for (const auto& c : std::vector<Case>{{"/a/%2e%2e/app.js", "/app.js"},
                                         {"/%2E%2E/%2e%2e/style.css", "/style.css"},
                                         {"/api/%2e/state", "/api/state"},
                                         {"/x/%2e%2e/%D0%B0%20b", "/%D0%B0%20b"},
                                         // found by fuzz_route_path: an encoded slash made a second redirect
                                         {"/api/scanners/%2F%2e%2e//x", "/api/x"}}) {
    auto r = hub.Get(c.path);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.header("location"), c.location) << c.path;
    EXPECT_NE(hub.Get(r.header("location")).status, 301) << c.path;
  }
}

TEST(NameLimits, LongTitlesAndNamesAreRefusedWithAClearError) {
  Hub hub;
  storage::Document d = DocWithPages(hub, 0);
  std::string huge(70000, 'T');
  auto r = hub.Post("/api/docs/" + d.ID + "/rename", core::DumpCompact(core::Json{{"title", huge}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Название документа слишком длинное: допускается не больше 200 символов\"}\n");
  EXPECT_EQ(hub.store->GetDocument(d.ID)->Title, "Акт");
  r = hub.Post("/api/settings", core::DumpCompact(core::Json{{"hubName", huge}, {"retentionHours", -1}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Название хаба слишком длинное"));
  protocol::ScannerInfo prof;
  prof.ID = "prof_demo";
  prof.IP = "127.0.4.9";
  ASSERT_TRUE(hub.store->SaveProfile(prof).has_value());
  r = hub.Post("/api/queue/enqueue",
               core::DumpCompact(core::Json{{"scannerId", "prof_demo"}, {"docTitle", huge}, {"author", "Анна"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Название документа слишком длинное"));
  EXPECT_TRUE(hub.q->Snapshot().empty());
}

// A change the disk does not take answers 5xx with its cause and is not applied: the hub
// once answered 200 to a new access PIN, enforced it, and came back open after a restart.
// A folder where the file belongs makes the final rename fail, as a full disk would.
TEST(UnwritableChanges, SettingsRenameAndMoveAnswer500AndChangeNothing) {
  Hub hub;
  storage::Document d = DocWithPages(hub, 2);
  fs::create_directories(fs::path(hub.dir.path()) / "config.json" / "blocker");
  auto r = hub.Post("/api/settings", "{\"accessPin\":\"2468\",\"retentionHours\":-1}");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("не удалось сохранить настройки"));
  EXPECT_EQ(hub.Get("/api/state").status, 200);  // no PIN in memory either
  EXPECT_THAT(hub.Get("/api/auth/status").body, HasSubstr("\"pinRequired\":false"));

  fs::path meta = fs::path(hub.dir.path()) / "docs" / d.ID / "meta.json";
  fs::remove(meta);
  fs::create_directories(meta / "blocker");
  r = hub.Post("/api/docs/" + d.ID + "/rename", "{\"title\":\"Другое\"}");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("не удалось сохранить документ"));
  r = hub.Post("/api/docs/" + d.ID + "/pages/" + d.Pages[0].ID + "/move", "{\"delta\":1}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(*hub.store->GetDocument(d.ID), d);
}

// An edit whose page is deleted while it renders answers 404 (the page is gone), not 400.
TEST(EditOfDeletedPage, Answers404) {
  Hub hub;
  bool seen = false;
  const int pauses[] = {0, 1, 3, 6, 10, 15, 25, 40, 60, 90};
  for (int attempt = 0; attempt < 40 && !seen; ++attempt) {
    storage::Document d = DocWithPages(hub, 1);
    std::string page = "/api/docs/" + d.ID + "/pages/" + d.Pages[0].ID;
    auto edit = std::async(std::launch::async, [&] { return hub.Post(page + "/edit", "{\"rotationDeg\":90,\"filter\":\"bw\"}"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses[attempt % 10]));
    ASSERT_EQ(hub.Do("DELETE", page).status, 200);
    Resp r = edit.get();
    // 200: the edit finished first; 400 (the design's "unknown page"): the delete came first.
    if (r.status == 200 || r.status == 400) continue;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"страница не найдена\"}\n");
    seen = true;
  }
  EXPECT_TRUE(seen) << "the delete never landed during an edit";
}

// With its port taken, a hub asked to listen on one loopback address stays on it: another
// loopback address of the machine does not reach it, and the start line names the address.
TEST(ListenFallback, KeepsTheRequestedHost) {
  Hub first;
  auto jobs = std::make_shared<queue::StoreAdapter>(first.store);
  auto q = queue::NewSharedQueue(jobs, first.log, queue::demoExecute, true);
  Server::Options opt;
  opt.localAddresses = [] { return std::vector<std::string>{}; };
  auto s = Server::New(first.store, first.mgr, q, first.base().substr(7), false, opt);
  ASSERT_TRUE(s.ok());
  auto& srv = *s.value();
  ASSERT_NE(srv.Port(), first.server->Port());
  EXPECT_EQ(Request("GET", fmt::format("http://{}:{}/api/auth/status", kHubHost, srv.Port())).status, 200);
  EXPECT_EQ(Request("GET", fmt::format("http://127.0.4.2:{}/api/auth/status", srv.Port())).status, 0);
  bool named = false;
  for (const auto& line : first.log->Lines())
    if (line.find(fmt::format("запущен на {}:{}", kHubHost, srv.Port())) != std::string::npos) named = true;
  EXPECT_TRUE(named);
  srv.Close();
  q->Close();
}

TEST(ListenFallback, AddressTable) {
  struct Case {
    const char* requested;
    const char* fallback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8787", "127.0.0.1:0"},
                                         {"0.0.0.0:8787", "0.0.0.0:0"},
                                         {":8787", "0.0.0.0:0"},
                                         {"", "0.0.0.0:0"},
                                         {"[::1]:8787", "[::1]:0"},
                                         {"localhost:80", "localhost:0"},
                                         {"127.1.2.3", "127.1.2.3:0"}})
    EXPECT_EQ(FallbackListenAddress(c.requested), c.fallback) << c.requested;
}

// 300 guesses sent at once from one address were once all checked within 61 s: every wait
// was capped, so the requests past the cap shared a slot. Now a request whose slots lie past
// the cap is refused at once and unchecked, the right PIN included.
TEST(PinThrottle, ParallelGuessesPastTheCapAreRefusedUnchecked) {
  HubConfig cfg{.accessPIN = "1234"};
  cfg.pinPolicy = PinPolicy{.freeFailures = 2, .baseDelay = 200ms, .maxDelay = 1000ms};
  Hub hub(cfg);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hub.Get("/api/state", {"X-Scan-Pin: 0000"}).status, 401);
  std::vector<std::future<Resp>> all;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i)
    all.push_back(std::async(std::launch::async, [&hub, i] {
      return hub.Get("/api/state", {fmt::format("X-Scan-Pin: {}", i == 39 ? "1234" : "99" + std::to_string(i))});
    }));
  int checked = 0, refused = 0;
  for (auto& f : all) {
    Resp r = f.get();
    if (r.status == 401) ++checked;
    else if (r.status == 429) {
      ++refused;
      EXPECT_EQ(r.body, "{\"error\":\"Слишком много неверных PIN-кодов. Повторите попытку позже\"}\n");
    } else EXPECT_EQ(r.status, 200);
  }
  // At most one check per 200 ms slot within the 1 s cap: 5, and one that raced a slot.
  EXPECT_LE(checked, 6);
  EXPECT_GE(refused, 33);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A request showing a PIN in the header and another in the query made two checks and counted
// one miss; each counts now, so two such requests use up four free misses.
TEST(PinThrottle, EveryShownPinCounts) {
  HubConfig cfg{.accessPIN = "1234"};
  cfg.pinPolicy = PinPolicy{.freeFailures = 4, .baseDelay = 600ms, .maxDelay = 5000ms};
  Hub hub(cfg);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(hub.Get(fmt::format("/api/state?pin=11{}", i), {fmt::format("X-Scan-Pin: 22{}", i)}).status, 401);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(hub.Get("/api/state", {"X-Scan-Pin: 3333"}).status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms) << "the fifth guess waits";
}

// 200 guesses sent at once from one new address were checked 71 to 300 times: the throttle
// decided from the misses already recorded, and a miss was recorded only after its check. A
// slot is taken at admission now, so the burst is judged as the sequence it is.
TEST(PinThrottle, ParallelGuessesFromANewAddressCheckOnlyTheFew) {
  HubConfig cfg{.accessPIN = "1234"};
  cfg.pinPolicy = PinPolicy{.freeFailures = 3, .baseDelay = 100ms, .maxDelay = 1000ms};
  Hub hub(cfg);
  std::vector<std::future<Resp>> all;
  for (int i = 0; i < 200; ++i)
    all.push_back(std::async(std::launch::async, [&hub, i] {
      return Request("GET", hub.url("/api/state"), "", {fmt::format("X-Scan-Pin: {:04}", 5000 + i)}, "127.0.4.80");
    }));
  int checked = 0, refused = 0;
  for (auto& f : all) {
    Resp r = f.get();
    if (r.status == 401) ++checked;
    else if (r.status == 429) ++refused;
    else ADD_FAILURE() << r.status << " " << r.body;
  }
  // Three free and two waiting slots for the burst; a late straggler or two behind them.
  EXPECT_LE(checked, 8);
  EXPECT_EQ(checked + refused, 200);
  // An address that showed no PIN at all is not held back by its neighbour's burst.
  EXPECT_EQ(Request("GET", hub.url("/api/state"), "", {"X-Scan-Pin: 1234"}, "127.0.4.81").status, 200);
}

// After a burst from many addresses a user with the right PIN was refused for 14 minutes: past
// the ceiling only addresses that had shown a right PIN were checked. An address with no miss
// of its own keeps a check every few seconds now, while the attack's checks stay within the
// ceiling (and its small reserve for such addresses).
TEST(PinThrottle, ARealUserGetsInDuringASustainedAttackFrom200Addresses) {
  HubConfig cfg{.accessPIN = "1234"};
  Hub hub(cfg);  // the shipped policy: 5 free misses, a ceiling of 300
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, refused{0}, other{0};
  std::vector<std::thread> attack;
  for (int a = 0; a < 200; ++a)
    attack.emplace_back([&, a] {
      const std::string from = fmt::format("127.0.44.{}", a + 1);
      for (int i = 0; !stop; ++i) {
        Resp r = Request("GET", hub.url("/api/state"), "", {fmt::format("X-Scan-Pin: {}", 10000 + a * 1000 + i)}, from, 2000);
        if (r.status == 401) ++checked;
        else if (r.status == 429) ++refused;
        else if (r.status != 0) ++other;
        std::this_thread::sleep_for(20ms);
      }
    });
  std::this_thread::sleep_for(3s);  // the ceiling is reached well before
  auto t0 = std::chrono::steady_clock::now();
  long status = 0;
  while (std::chrono::steady_clock::now() - t0 < 60s) {
    status = Request("GET", hub.url("/api/state"), "", {"X-Scan-Pin: 1234"}, "127.0.45.1").status;
    if (status == 200) break;
    std::this_thread::sleep_for(2s);
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  std::this_thread::sleep_for(2s);  // the attack goes on meanwhile
  stop = true;
  for (auto& t : attack) t.join();
  EXPECT_EQ(status, 200) << "the user got in";
  EXPECT_LT(waited, 60s);
  EXPECT_GT(refused.load(), 0) << "the attack met the ceiling";
  EXPECT_LE(checked.load(), 300 + 30) << "checked guesses of the attack";
  EXPECT_EQ(other.load(), 0);
  // Once in, the user's address is known and stays checked.
  EXPECT_EQ(Request("GET", hub.url("/api/state"), "", {"X-Scan-Pin: 1234"}, "127.0.45.1").status, 200);
}

// Wrong PINs from many addresses add up: past the ceiling only addresses that recently showed
// the right PIN are checked.
TEST(PinThrottle, GlobalCeilingAcrossAddresses) {
  HubConfig cfg{.accessPIN = "1234"};
  cfg.pinPolicy = PinPolicy{.freeFailures = 100, .globalMaxFailures = 6};
  Hub hub(cfg);
  auto from = [&](const std::string& addr, const std::string& pin) {
    return Request("GET", hub.url("/api/state"), "", {"X-Scan-Pin: " + pin}, addr);
  };
  EXPECT_EQ(from("127.0.4.60", "1234").status, 200);  // a known client
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 2; ++i) EXPECT_EQ(from(fmt::format("127.0.4.{}", 61 + a), "0000").status, 401);
  EXPECT_EQ(from("127.0.4.70", "1234").status, 429) << "a new address is not checked";
  EXPECT_EQ(from("127.0.4.60", "1234").status, 200) << "a known one still is";
  EXPECT_EQ(hub.Get("/api/auth/status").status, 200) << "requests without a PIN are untouched";
}

// A page of another site posting text/plain (no preflight) once set both PINs and the name.
TEST(SiteChecks, ChangesFromAnotherSiteAreRefusedUnlessListed) {
  Hub hub;
  const std::string self = fmt::format("http://{}:{}", kHubHost, hub.server->Port());
  const std::string evil = "http://evil.example";
  auto post = [&](const std::string& origin) {
    std::vector<std::string> h = {"Content-Type: text/plain"};
    if (!origin.empty()) h.push_back("Origin: " + origin);
    return hub.Post("/api/settings", "{\"hubName\":\"Взломан\",\"retentionHours\":-1}", h);
  };
  Resp r = post(evil);
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("Изменения со страниц сайта http://evil.example не принимаются"));
  EXPECT_NE(hub.store->GetConfig().HubName, "Взломан");
  EXPECT_EQ(post("null").status, 403);
  EXPECT_EQ(hub.Do("DELETE", "/api/docs/doc_x", "", {"Origin: " + evil}).status, 403);
  EXPECT_EQ(hub.Get("/api/state", {"Origin: " + evil}).status, 200) << "reads stay as they are";
  EXPECT_EQ(post(self).status, 200) << "the hub's own page";
  EXPECT_EQ(post("").status, 200) << "scripts send no Origin";
  r = hub.Post("/api/settings", "{\"allowedOrigins\":[\"HTTP://Evil.Example/\"],\"retentionHours\":-1}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hub.store->GetConfig().AllowedOrigins, std::vector<std::string>{"http://evil.example"});
  EXPECT_EQ(post(evil).status, 200) << "listed by an admin";
  EXPECT_EQ(hub.Post("/api/settings", "{\"allowedOrigins\":[\"evil\"]}").status, 400);
}

// With no PIN set, GET /api/logs/clear from an <img> on any page emptied the log: the Origin
// check covered only other methods. A changing route now refuses a GET that a browser marks
// as another site's, by whichever of its three signs it sends; tools that send none still work.
TEST(SiteChecks, AnotherSitesGetChangesNothing) {
  Hub hub;
  const std::string self = fmt::format("http://{}:{}", kHubHost, hub.server->Port());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Sec-Fetch-Site cross-site", {"Sec-Fetch-Site: cross-site"}, true},
      {"Sec-Fetch-Site same-site", {"Sec-Fetch-Site: same-site"}, true},
      {"Origin of another site", {"Origin: http://evil.example"}, true},
      {"Referer of another site", {"Referer: http://evil.example/cats.html"}, true},
      {"Referer of another port", {"Referer: http://127.0.4.1:1/x"}, true},
      {"a tool: no signs", {}, false},
      {"typed into the address bar", {"Sec-Fetch-Site: none"}, false},
      {"the hub's own page", {"Sec-Fetch-Site: same-origin", "Referer: " + self + "/"}, false},
      {"the hub's own origin", {"Origin: " + self}, false},
  };
  for (const auto& c : cases) {
    protocol::Logger::Info(hub.log.get(), "TEST", "строка перед «{}»", c.name);
    Resp r = hub.Get("/api/logs/clear", c.headers);
    EXPECT_EQ(r.status, c.refused ? 403 : 200) << c.name << ": " << r.body;
    bool kept = false;
    for (const auto& l : hub.log->Lines()) kept = kept || l.find(c.name) != std::string::npos;
    EXPECT_EQ(kept, c.refused) << c.name;
    if (c.refused) {
      EXPECT_THAT(r.body, HasSubstr("не принимаются")) << c.name;
      EXPECT_EQ(hub.Get("/api/queue/clear", c.headers).status, 403) << c.name;
      EXPECT_EQ(hub.Get("/api/queue/pause", c.headers).status, 403) << c.name;
    }
  }
  // Reads stay as they are, whoever asks.
  EXPECT_EQ(hub.Get("/api/state", {"Sec-Fetch-Site: cross-site", "Referer: http://evil.example/"}).status, 200);
  EXPECT_EQ(hub.Get("/", {"Sec-Fetch-Site: cross-site"}).status, 200);
}

// "/./\evil.example" was answered "Location: /\evil.example", which browsers follow as
// "//evil.example", another host.
TEST(Paths, RedirectsNeverNameAnotherHost) {
  Hub hub;
  struct Case {
    std::string target, location;
  };
  for (const auto& c : std::vector<Case>{{"/./\\evil.example", "/%5Cevil.example"},
                                         {"/.//\\evil.example", "/%5Cevil.example"},
                                         {"/x/../\\\\evil.example/", "/%5C%5Cevil.example/"},
                                         {"/./%5Cevil.example", "/%5Cevil.example"},
                                         {"/./%09/evil.example", "/%09/evil.example"}}) {
    RawClient cl(hub.server->Port(), "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.4.1\r\nConnection: close\r\n\r\n");
    std::string head = cl.Head();
    ASSERT_THAT(head, StartsWith("HTTP/1.1 301")) << c.target;
    size_t at = head.find("Location: ");
    ASSERT_NE(at, std::string::npos) << c.target;
    std::string loc = head.substr(at + 10, head.find("\r\n", at) - at - 10);
    EXPECT_EQ(loc, c.location) << c.target;
    EXPECT_EQ(hub.Get(loc).status, 404) << c.target << ": one redirect, then the path itself";
  }
}

// DNS rebinding: a name of the attacker's pointing at the hub is refused with 421.
TEST(SiteChecks, HostMustNameTheHub) {
  Hub hub;
  const std::string port = std::to_string(hub.server->Port());
  auto withHost = [&](const std::string& host) { return hub.Get("/api/state", {"Host: " + host}).status; };
  EXPECT_EQ(withHost("rebind.evil.example:" + port), 421);
  EXPECT_EQ(hub.Get("/", {"Host: rebind.evil.example"}).status, 421);
  EXPECT_EQ(withHost("127.0.4.1:" + port), 200);
  EXPECT_EQ(withHost("localhost:" + port), 200);
  EXPECT_EQ(withHost("[::1]:" + port), 200);
  EXPECT_EQ(withHost("192.168.7.7"), 200) << "an address literal cannot be rebound";
  EXPECT_EQ(withHost(LocalHostName() + ":" + port), 200);
  EXPECT_EQ(withHost("scan.office.lan:" + port), 421);
  ASSERT_EQ(hub.Post("/api/settings", "{\"hostNames\":[\"Scan.Office.LAN\"],\"retentionHours\":-1}").status, 200);
  EXPECT_EQ(withHost("scan.office.lan:" + port), 200);
  // The lists reach config.json only when set, so the designed file stays as it was.
  auto again = storage::NewStore(hub.dir.path()).value();
  EXPECT_EQ(again->GetConfig().HostNames, std::vector<std::string>{"scan.office.lan"});
}

// A thousand event streams from one machine made the hub unreachable for everyone. Streams are
// limited per client address and in total; the one past a limit gets 503 with a text that says
// which, and a place that frees up is taken again.
TEST(EventStreams, LimitedPerAddressAndInTotal) {
  HubConfig cfg;
  cfg.maxStreamsPerAddress = 3;
  cfg.maxStreams = 5;
  Hub hub(cfg);
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.4.1\r\n\r\n";
  auto open = [&](const char* from) { return std::make_unique<SseClient>(hub.server->Port(), req, 0, kHubHost, from); };
  std::vector<std::unique_ptr<SseClient>> streams;
  for (const char* from : {"127.0.4.90", "127.0.4.90", "127.0.4.90", "127.0.4.91", "127.0.4.91"}) {
    streams.push_back(open(from));
    ASSERT_THAT(streams.back()->Head(), StartsWith("HTTP/1.1 200")) << from;
    ASSERT_TRUE(streams.back()->Next().has_value()) << from;
  }
  struct Case {
    const char* from;
    const char* text;
  };
  for (const Case& c : {Case{"127.0.4.90", "С адреса 127.0.4.90 уже открыто 3 окон хаба: закройте лишние вкладки и обновите страницу"},
                        Case{"127.0.4.92", "Хаб уже показывает 5 окнам: подключитесь позже"}}) {
    auto extra = open(c.from);
    std::string head = extra->Head();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 503")) << c.from;
    EXPECT_THAT(head, HasSubstr("text/plain")) << c.from;
    EXPECT_EQ(hub.server->StreamCount(), 5u);
  }
  auto refused = Request("GET", hub.url("/api/events"), "", {}, "127.0.4.90", 3000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "С адреса 127.0.4.90 уже открыто 3 окон хаба: закройте лишние вкладки и обновите страницу\n");
  EXPECT_EQ(hub.Get("/api/auth/status").status, 200) << "other requests are served as before";
  streams.front()->Close();
  for (int i = 0; i < 100 && hub.server->StreamCount() > 4; ++i) std::this_thread::sleep_for(20ms);
  auto back = open("127.0.4.92");
  EXPECT_THAT(back->Head(), StartsWith("HTTP/1.1 200")) << "a freed place is taken again";
}

// A stream opened before an access PIN was set kept receiving every state; streams not
// opened with the new PIN end when it changes, and one opened with it stays.
TEST(StreamsAndPins, ANewAccessPinEndsStreamsWithoutIt) {
  Hub hub;
  SseClient open(hub.server->Port(), "/api/events");
  ASSERT_THAT(open.Head(), StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(open.Next().has_value());
  ASSERT_EQ(hub.Post("/api/settings", "{\"accessPin\":\"1111\",\"retentionHours\":-1}").status, 200);
  EXPECT_TRUE(open.WaitEnd(3s)) << "the stream without a PIN ended";

  SseClient one(hub.server->Port(), "/api/events?pin=1111");
  ASSERT_THAT(one.Head(), StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(one.Next().has_value());
  ASSERT_EQ(hub.Post("/api/settings", "{\"accessPin\":\"2222\",\"retentionHours\":-1}", {"X-Scan-Pin: 1111"}).status,
            200);
  SseClient two(hub.server->Port(), "/api/events?pin=2222");
  ASSERT_THAT(two.Head(), StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(two.Next().has_value());
  EXPECT_TRUE(one.WaitEnd(3s)) << "the stream with the old PIN ended";
  hub.server->BroadcastState();
  auto frame = two.Next();
  ASSERT_TRUE(frame.has_value()) << "the stream with the new PIN stays";
  EXPECT_THAT(*frame, HasSubstr("event: state"));
}

// Inputs the fuzzers found (fuzz/): each once misbehaved and now gives its proper answer.
TEST(FuzzRegressions, FoundInputsStayHarmless) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  fs::path dir = fs::path(src ? src : fs::path(__FILE__).parent_path().parent_path().parent_path().string()) /
                 "tests/server/fuzz_regressions";
  auto read = [&](const char* name) {
    std::ifstream f(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // A request cut inside its header once kept the reader waiting for ever.
  std::string cut = read("http_request_cut_header");
  ASSERT_FALSE(cut.empty());
  auto t0 = std::chrono::steady_clock::now();
  ParsedRequest p = ParseRequest(cut);
  EXPECT_FALSE(p.request.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The empty input, every fuzzer's first, once ran into the parser's own assertion.
  ParsedRequest none = ParseRequest("");
  EXPECT_FALSE(none.request.has_value());
  EXPECT_EQ(none.status, 0);
  // A target with an encoded slash once redirected twice; one redirect reaches a clean path now.
  std::string target = read("route_path_encoded_slash");
  ASSERT_FALSE(target.empty());
  Hub hub;
  std::string path = "/" + target.substr(1);
  std::string raw = "DELETE " + path + " HTTP/1.1\r\nHost: 127.0.4.1\r\n\r\n";
  RawClient first(hub.server->Port(), raw);
  std::string head = first.Head();
  ASSERT_THAT(head, StartsWith("HTTP/1.1 301"));
  size_t at = head.find("Location: ");
  ASSERT_NE(at, std::string::npos);
  std::string loc = head.substr(at + 10, head.find("\r\n", at) - at - 10);
  RawClient second(hub.server->Port(), "DELETE " + loc + " HTTP/1.1\r\nHost: 127.0.4.1\r\n\r\n");
  EXPECT_THAT(second.Head(), ::testing::Not(StartsWith("HTTP/1.1 301"))) << loc;
}

// A client that asks to close gets its answer and then the end of the connection.
TEST(MalformedRequests, ConnectionCloseIsHonoured) {
  Hub hub;
  RawClient c(hub.server->Port(), "GET /api/auth/status HTTP/1.1\r\nHost: 127.0.4.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.Head(), StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(c.WaitEnd(3s));
}

}  // namespace
}  // namespace pelorix::server::testing
