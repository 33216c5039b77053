/*
 * Exercises the hub's HTTP server from a client's side: PIN guards, static files, path cleaning,
 * the limits on PIN guessing, and shutdown. Most tests start a Hub from the fixture, send real
 * requests to its port and compare status, headers and body, while Router, CleanPath and
 * PinLimiter are also driven directly. Plain requests go through Hub or Request; RawClient and
 * SseClient serve where the exact bytes sent or a connection held open matter. Timing tests
 * compare elapsed time with bounds set around the configured delays, so changing a delay means
 * changing its bounds too.
 */
#include "hub_fixture.h"

#include "core/json.h"
#include "server/router.h"

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

namespace pelorix::server::testing {
namespace {

// Both bodies are compared byte for byte, so the key order, the missing spaces and the final
// newline are part of what clients are promised.
const std::string kUnauthorized = "{\"error\":\"Требуется PIN-код доступа\",\"pinRequired\":true}\n";
const std::string kForbidden = "{\"adminRequired\":true,\"error\":\"Требуются права администратора\"}\n";

// Expected bodies are read from the web file itself rather than copied here, so editing a page
// needs no new expectation in the tests.
std::string webFile(const std::string& name) { return SourceFile("web/" + name); }

// With no PIN configured the caller counts as both authenticated and admin, and an admin login
// with an empty object succeeds. A client can therefore run the same start-up steps whether or not
// the hub is protected.
TEST(ServerCore, AuthStatusOnOpenHub) {
  Hub hub;
  auto r = hub.Get("/api/auth/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.body,
            "{\"adminPinEnabled\":false,\"authenticated\":true,\"hubName\":\"Pelorix Hub (Общий сканер)\","
            "\"isAdmin\":true,\"pinRequired\":false,\"version\":\"v1.3.4\"}\n");
  auto login = hub.Post("/api/auth/admin", "{}");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "{\"adminPinEnabled\":false,\"isAdmin\":true,\"ok\":true}\n");
}

TEST(ServerCore, StartLineNamesLocalURL) {
  Hub hub;
  auto lines = hub.log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("[INFO] [SERVER] Pelorix Hub запущен на 127.0.4.1:" + std::to_string(hub.server->Port()) +
                          " (локально: http://127.0.0.1:" + std::to_string(hub.server->Port()) + ")"),
            std::string::npos)
      << lines[0];
}

TEST(ServerCore, TakenPortFallsBackToAnyPort) {
  Hub first;
  // The second server shares the first hub's store, manager and log but has a queue of its own.
  // That hub is declared first and so outlives both, and the queue is closed only after the server
  // that uses it.
  auto jobs = std::make_shared<queue::StoreAdapter>(first.store);
  auto q = queue::NewSharedQueue(jobs, first.log, queue::demoExecute, true);
  Server::Options opt;
  // A fixed address list makes lanUrls predictable; the real list would differ from machine to
  // machine.
  opt.localAddresses = [] { return std::vector<std::string>{"127.0.4.123"}; };
  auto s = Server::New(first.store, first.mgr, q, first.base().substr(7), false, opt);
  ASSERT_TRUE(s.ok());
  auto& srv = *s.value();
  EXPECT_NE(srv.Port(), first.server->Port());
  EXPECT_GT(srv.Port(), 0);
  // The fallback keeps the requested host address, so the hub's own loopback address reaches it.
  auto st = Request("GET", fmt::format("http://{}:{}/api/state", kHubHost, srv.Port()));
  ASSERT_EQ(st.status, 200);
  auto j = core::ParseJson(st.body);
  ASSERT_TRUE(j.ok());
  // The state must report the port really bound, not the one asked for, or the links shown to
  // users would lead to the first hub.
  EXPECT_EQ((*j)["port"], srv.Port());
  EXPECT_EQ((*j)["localUrl"], "http://127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ((*j)["lanUrls"].dump(), "[\"http://127.0.4.123:" + std::to_string(srv.Port()) + "\"]");
  srv.Close();
  q->Close();
}

// The rows below fill this by position, so the order of the members matters: a new one belongs at
// the end, or every row has to change.
struct GuardCase {
  std::string name, method, path, body;
  std::vector<std::string> headers;
  long status;
  std::string expectBody;  // empty: not checked
};

// The rows pin down the order of the checks: access PIN first, then admin PIN, then the method. An
// admin PIN alone gives 401, an access PIN alone on an admin route gives 403, and only with both
// does GET /api/settings reach its 405. That 405 is thus the sign that both guards were passed.
// Header and query are alternatives, so a wrong header does not spoil a right query value. PINs in
// the query are compared exactly ("1234%20" fails), while the login body is trimmed first.
TEST(ServerCore, GuardMatrix) {
  Hub hub({.accessPIN = "1234", .adminPIN = "9999"});
  const std::vector<GuardCase> cases = {
      {"no pin", "GET", "/api/state", "", {}, 401, kUnauthorized},
      {"access header", "GET", "/api/state", "", {"X-Scan-Pin: 1234"}, 200, ""},
      {"access query", "GET", "/api/state?pin=1234", "", {}, 200, ""},
      {"query with blank", "GET", "/api/state?pin=1234%20", "", {}, 401, kUnauthorized},
      {"wrong header, right query", "GET", "/api/state?pin=1234", "", {"X-Scan-Pin: 1111"}, 200, ""},
      {"wrong header", "GET", "/api/state", "", {"X-Scan-Pin: 12345"}, 401, kUnauthorized},
      {"admin pin alone", "POST", "/api/settings", "{}", {"X-Admin-Pin: 9999"}, 401, kUnauthorized},
      {"access only on admin route", "POST", "/api/settings", "{}", {"X-Scan-Pin: 1234"}, 403, kForbidden},
      {"both, wrong method", "GET", "/api/settings", "", {"X-Scan-Pin: 1234", "X-Admin-Pin: 9999"}, 405,
       "method not allowed\n"},
      {"admin by query", "GET", "/api/settings?adminPin=9999", "", {"X-Scan-Pin: 1234"}, 405, ""},
      {"admin query with blanks", "GET", "/api/settings?adminPin=%209999%20", "", {"X-Scan-Pin: 1234"}, 403,
       kForbidden},
      {"access pin as admin pin", "GET", "/api/settings", "", {"X-Scan-Pin: 1234", "X-Admin-Pin: 1234"}, 403,
       kForbidden},
      {"status open", "GET", "/api/auth/status", "", {}, 200, ""},
      {"static open", "GET", "/", "", {}, 200, ""},
      {"preflight", "OPTIONS", "/api/settings", "", {}, 204, ""},
      {"login needs access", "POST", "/api/auth/admin", "{\"adminPin\":\"9999\"}", {}, 401, kUnauthorized},
      {"login trims", "POST", "/api/auth/admin", "{\"adminPin\":\"  9999 \"}", {"X-Scan-Pin: 1234"}, 200,
       "{\"adminPinEnabled\":true,\"isAdmin\":true,\"ok\":true}\n"},
      {"login wrong", "POST", "/api/auth/admin", "{\"adminPin\":\"1234\"}", {"X-Scan-Pin: 1234"}, 403,
       "{\"error\":\"Неверный PIN администратора\",\"isAdmin\":false}\n"},
      {"login not json", "POST", "/api/auth/admin", "garbage", {"X-Scan-Pin: 1234"}, 403, ""},
      {"login method", "GET", "/api/auth/admin", "", {"X-Scan-Pin: 1234"}, 405, "method not allowed\n"},
      {"queue pause is admin", "POST", "/api/queue/pause", "{}", {"X-Scan-Pin: 1234"}, 403, kForbidden},
      {"docs need access", "GET", "/api/docs/x/zip", "", {}, 401, kUnauthorized},
      {"events need access", "GET", "/api/events", "", {}, 401, kUnauthorized},
  };
  // All rows run in order against one Hub, so server state left by one row carries over to the
  // next. The name is printed on failure because the line number is the same for every row.
  for (const auto& c : cases) {
    auto r = hub.Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.expectBody.empty()) EXPECT_EQ(r.body, c.expectBody) << c.name;
  }
}

// The two flags are computed independently: an admin PIN alone gives isAdmin true with
// authenticated false. Being admin here does not open the API, since the guards still ask for the
// access PIN first.
TEST(ServerCore, AuthStatusReportsEachCheck) {
  Hub hub({.accessPIN = "1234", .adminPIN = "9999"});
  auto none = core::ParseJson(hub.Get("/api/auth/status").body).value();
  EXPECT_EQ(none["pinRequired"], true);
  EXPECT_EQ(none["authenticated"], false);
  EXPECT_EQ(none["adminPinEnabled"], true);
  EXPECT_EQ(none["isAdmin"], false);
  auto both = core::ParseJson(hub.Get("/api/auth/status?pin=1234&adminPin=9999").body).value();
  EXPECT_EQ(both["authenticated"], true);
  EXPECT_EQ(both["isAdmin"], true);
  auto adminOnly = core::ParseJson(hub.Get("/api/auth/status", {"X-Admin-Pin: 9999"}).body).value();
  EXPECT_EQ(adminOnly["authenticated"], false);
  EXPECT_EQ(adminOnly["isAdmin"], true);
}

// Browsers send a preflight without the custom PIN headers, so a 401 here would block every
// cross-origin call. Even "/nowhere" gets 204, which shows that the answer does not depend on a
// route existing.
TEST(ServerCore, PreflightAnswersWithoutPins) {
  Hub hub({.accessPIN = "1234", .adminPIN = "9999"});
  for (std::string path : {"/api/settings", "/api/state", "/nowhere"}) {
    auto r = hub.Do("OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, X-Scan-Pin, X-Admin-Pin");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  }
}

TEST(ServerCore, StaticFilesAndTheirCacheHeaders) {
  Hub hub;
  auto index = hub.Get("/");
  ASSERT_EQ(index.status, 200);
  // The page must be fetched afresh each time, whereas the script and the stylesheet carry no
  // cache-control header at all.
  EXPECT_EQ(index.header("cache-control"), "no-store");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, webFile("index.html"));
  EXPECT_FALSE(index.body.empty());

  auto js = hub.Get("/app.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_FALSE(js.has("cache-control"));
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, webFile("app.js"));

  auto css = hub.Get("/style.css");
  ASSERT_EQ(css.status, 200);
  EXPECT_FALSE(css.has("cache-control"));
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, webFile("style.css"));

  // The page has one address, "/", and its file name redirects there. The relative "./" resolves
  // against the directory of the request, and no-store keeps browsers from remembering the 301.
  auto redirect = hub.Get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "./");
  EXPECT_EQ(redirect.header("cache-control"), "no-store");

  EXPECT_EQ(hub.Get("/nosuch.js").status, 404);
  EXPECT_EQ(hub.Get("/api/nosuch").status, 404);
  auto dotdot = hub.Get("/a/../app.js");  // curl folds dot segments itself; the server must cope either way
  EXPECT_EQ(dotdot.status, 200);
}

// A client that takes gzip gets the file compressed, with its own length; every other one the
// file as it is. Both answers say that they vary with Accept-Encoding, so no cache mixes them.
TEST(ServerCore, StaticFilesGoCompressedToClientsThatAcceptGzip) {
  Hub hub;
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  };
  // "gzip;q=0" names gzip only to refuse it, so looking for the word in the header is not enough:
  // the weight must be read. "deflate, gzip;q=0.5" checks that gzip is found when it is neither
  // first nor at full weight.
  const Case cases[] = {{"gzip", true}, {"deflate, gzip;q=0.5", true}, {"gzip;q=0", false}, {"identity", false}, {"", false}};
  for (const char* file : {"index.html", "app.js", "style.css"}) {
    // index.html is requested as "/" because its own name answers with a redirect. Wrapping the
    // literal in std::string makes the comparison one of text, not of pointers.
    const std::string path = std::string("/") + (file == std::string("index.html") ? "" : file);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} with '{}'", path, c.acceptEncoding));
      auto r = hub.Get(path, {std::string("Accept-Encoding: ") + c.acceptEncoding});
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("vary"), "Accept-Encoding");
      // The length must be that of the bytes sent: the compressed size for gzip, the file size
      // otherwise. With a wrong value a kept-alive client would misjudge where the answer ends.
      EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
      if (!c.gzip) {
        EXPECT_FALSE(r.has("content-encoding"));
        EXPECT_EQ(r.body, webFile(file));
        continue;
      }
      EXPECT_EQ(r.header("content-encoding"), "gzip");
      EXPECT_LT(r.body.size(), webFile(file).size());
      EXPECT_EQ(Gunzip(r.body).value_or("(refused)"), webFile(file));
    }
  }
}

// Empty and "." segments vanish, ".." removes the segment before it, and a final slash stays
// because the router treats "/x" and "/x/" as different patterns. In "/a/./b/../c/" the ".." takes
// away "b", leaving "/a/c/". At the root ".." has nothing to remove, so "/../x" becomes "/x".
TEST(ServerCore, UncleanPathsAreRedirected) {
  EXPECT_EQ(CleanPath("/a//b"), "/a/b");
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/api/docs/"), "/api/docs/");
}

// Over the wire, the router answers an unclean path with a redirect to its clean form and
// serves every clean one as it is (the common case skips the cleaning altogether).
TEST(ServerCore, OnlyUncleanPathsAreRedirectedOverTheWire) {
  Hub hub;
  struct Case {
    const char* path;
    const char* location;  // empty: served, not redirected
  };
  // "/a.b/c..d" must pass untouched: dots inside a name are not dot segments. "/api/state/." and
  // "/api/state/.." test the end of the path, where the result keeps a slash: "/api/state/" and
  // "/api/".
  const Case cases[] = {
      {"/api/state", ""},          {"/app.js", ""},      {"/", ""},
      {"/api/docs/", ""},          {"/a.b/c..d", ""},    {"//api/state", "/api/state"},
      {"/api//state", "/api/state"}, {"/api/./state", "/api/state"}, {"/x/../api/state", "/api/state"},
      {"/api/state/.", "/api/state/"}, {"/api/state/..", "/api/"}, {"/.", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The request is written by hand because curl would fold the dot segments before sending, and
    // the server would see only clean paths.
    RawClient raw(hub.server->Port(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.4.1\r\nConnection: close\r\n\r\n", c.path));
    std::string head = raw.Head();
    // Only the absence of a 301 is checked here; the path may still answer 401, 404 or anything
    // else.
    if (*c.location == 0) {
      EXPECT_EQ(head.find(" 301 "), std::string::npos) << head;
      continue;
    }
    EXPECT_NE(head.find(" 301 "), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos) << head;
  }
}

// A pattern ending in a slash covers everything below it, while one without matches only itself,
// and the longest match wins. So "/api/scanners/probe/x" falls to "/api/scanners/", and
// "/api/scanners" goes to "/" because only the form with the slash is registered.
TEST(ServerCore, RouterTakesLongestPattern) {
  Router r;
  std::string hit;
  for (std::string p : {"/", "/api/profiles", "/api/profiles/", "/api/scanners/", "/api/scanners/probe"})
    r.Handle(p, [](ResponseWriter&, HttpRequest&) {});
  auto match = [&](std::string path) {
    std::string m;
    r.Match(path, &m);
    return m;
  };
  EXPECT_EQ(match("/api/profiles"), "/api/profiles");
  EXPECT_EQ(match("/api/profiles/x/probe"), "/api/profiles/");
  EXPECT_EQ(match("/api/scanners/probe"), "/api/scanners/probe");
  EXPECT_EQ(match("/api/scanners/probe/x"), "/api/scanners/");
  EXPECT_EQ(match("/api/scanners"), "/");
  EXPECT_EQ(match("/style.css"), "/");
}

TEST(ServerCore, CloseTwiceAndAfterwardsNothingAnswers) {
  Hub hub;
  // The port is read before closing, as it is needed afterwards to show that nobody listens there.
  // A second Close must be harmless, and status 0 stands for no HTTP answer at all.
  int port = hub.server->Port();
  hub.server->Close();
  hub.server->Close();
  auto r = Request("GET", fmt::format("http://{}:{}/api/state", kHubHost, port));
  EXPECT_EQ(r.status, 0);
}

TEST(ServerCore, RequestBodyHasALimit) {
  Hub hub;
  // The declared length is 100 MiB (100 * 1024 * 1024) and no body follows. The 413 must therefore
  // come from the header alone, before the server waits for or stores any of it.
  RawClient c(hub.server->Port(),
              "POST /api/queue/enqueue HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_NE(c.Head().find("HTTP/1.1 413"), std::string::npos);
}

TEST(ServerCore, CloseIsBoundedWithManyConnectionsAndARequestInFlight) {
  // The promise and the flag are declared before the Hub because the probe callback captures them
  // by reference and runs on a server thread. The flag is atomic as two threads use it, and the
  // promise can be set only once, so the probe may run just once in this test.
  std::promise<void> probing;
  std::atomic<bool> probeCancelled{false};
  HubConfig cfg;
  cfg.probe = [&](const core::Context& ctx, const std::string&, const std::string&, const std::string&, int) {
    probing.set_value();
    if (!ctx.SleepFor(30s)) probeCancelled = true;  // ends early only when the context does
    protocol::ScannerInfo s;
    s.IP = "127.0.4.9";
    return s;
  };
  Hub hub(cfg);
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<SseClient>(hub.server->Port(), "/api/events"));
    ASSERT_FALSE(streams.back()->Head().empty());
    // Waiting for the first event proves that the stream is registered, so the count of 200 below
    // does not race with connections still being set up.
    ASSERT_TRUE(streams.back()->Next().has_value());
  }
  std::vector<std::unique_ptr<SseClient>> idle;  // kept-alive connections after one answer
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<SseClient>(hub.server->Port(), "/partial"));
    ASSERT_FALSE(idle.back()->Head().empty());
  }
  std::vector<std::unique_ptr<RawClient>> halfSent;  // requests whose header never completes
  // The text lacks the blank line that ends a header, so these connections hold a request that has
  // begun but cannot be handled.
  for (int i = 0; i < 50; ++i)
    halfSent.push_back(std::make_unique<RawClient>(hub.server->Port(), "GET /api/state HTTP/1.1\r\nHost: x\r\n"));
  // The request needs its own thread because it blocks until the server cuts it. From here to the
  // join only EXPECT checks are used: an ASSERT would return early and destroy a joinable thread,
  // which ends the whole program.
  std::thread slow([&] { hub.Post("/api/scanners/probe", "{\"ip\":\"127.0.4.9\"}"); });
  // Close must not start until the handler is running; otherwise there would be no request in
  // progress and no grace period to measure.
  probing.get_future().wait();
  EXPECT_EQ(hub.server->StreamCount(), 200u);
  auto t0 = std::chrono::steady_clock::now();
  hub.server->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  // Two seconds of grace for the request in progress, then everything is cut.
  EXPECT_LT(took, 2600ms);
  EXPECT_GE(took, 1900ms) << "the request in progress had its grace period";
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnd(1s));
  for (auto& s : idle) EXPECT_TRUE(s->WaitEnd(1s));
  for (auto& s : halfSent) EXPECT_TRUE(s->WaitEnd(1s));
  EXPECT_EQ(hub.server->StreamCount(), 0u);
  slow.join();
  // The handler wakes on its own worker thread once its context ends, which the client's cut
  // connection does not wait for: a loaded machine (or a sanitizer) may take a moment.
  for (int i = 0; i < 200 && !probeCancelled; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(probeCancelled) << "the cut request's context ends";
}

// The 1500ms bound lies below the two-second grace period, so the test fails if open event streams
// are counted as requests to wait for.
TEST(ServerCore, CloseWithOnlyStreamsDoesNotWaitForThem) {
  Hub hub;
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<SseClient>(hub.server->Port(), "/api/events"));
    ASSERT_FALSE(streams.back()->Head().empty());
    ASSERT_TRUE(streams.back()->Next().has_value());
  }
  auto t0 = std::chrono::steady_clock::now();
  hub.server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "open streams are no requests in progress";
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnd(1s));
}

TEST(PinLimiter, DelaysGrowAfterFreeMissesAndAreCapped) {
  PinLimiter lim(PinPolicy{.freeFailures = 3, .baseDelay = 1000ms, .maxDelay = 8000ms});
  // The limiter's key is a plain string joining an address and a kind of PIN, and each distinct
  // key has its own record.
  const std::string host = "127.0.4.101|access";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lim.Admit(host).wait.count(), 0) << i;
    lim.Failure(host);
  }
  EXPECT_EQ(lim.Admit(host).wait, 1000ms);
  // A range is used instead of an exact 2000ms because a little time passes between the two Admit
  // calls and shortens the remaining wait.
  auto second = lim.Admit(host).wait;
  EXPECT_GT(second, 1900ms) << "a parallel request waits behind the first";
  EXPECT_LE(second, 2000ms);
  lim.Failure(host);
  lim.Failure(host);
  lim.Failure(host);
  lim.Failure(host);
  // Two slots are still reserved ahead: waiting behind them would pass the cap, so the
  // request is refused instead of sharing a slot.
  EXPECT_TRUE(lim.Admit(host).refused) << "past the cap";
  // A new limiter has no reserved slots, so the cap on the delay itself can be seen apart from the
  // queueing tested above.
  PinLimiter fresh(PinPolicy{.freeFailures = 3, .baseDelay = 1000ms, .maxDelay = 8000ms});
  for (int i = 0; i < 7; ++i) fresh.Failure(host);
  EXPECT_EQ(fresh.Admit(host).wait, 8000ms) << "capped";
  EXPECT_EQ(lim.Admit("127.0.4.102|access").wait.count(), 0) << "other addresses are not affected";
  lim.Success(host);
  EXPECT_EQ(lim.Admit(host).wait.count(), 0);
}

// A slot is taken when a check is admitted, not when it failed: admissions alone use up the
// free checks. A right PIN gives its slot back; a slot never checked goes back unused.
TEST(PinLimiter, SlotsAreTakenAtAdmissionAndGivenBackOnlyByARightPin) {
  PinLimiter lim(PinPolicy{.freeFailures = 3, .baseDelay = 1000ms, .maxDelay = 8000ms, .globalMaxFailures = 100});
  const std::string host = "127.0.4.103|access";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lim.Admit(host).wait.count(), 0) << i;
  EXPECT_EQ(lim.Failures(host), 3) << "counted before any check";
  EXPECT_EQ(lim.Admit(host).wait, 1000ms) << "the fourth waits although no miss is recorded yet";
  // The four admissions above make four slots. Giving one back leaves 3, and one Success then
  // clears the whole record to 0 rather than subtracting one.
  lim.GiveBack(host, 1);
  EXPECT_EQ(lim.Failures(host), 3);
  lim.Success(host, 1);
  EXPECT_EQ(lim.Failures(host), 0);
  EXPECT_EQ(lim.Admit(host).wait.count(), 0);
}

// Past the ceiling: an address that recently showed a right PIN is checked; one without a miss
// of its own once per quiet interval, out of a reserve of a tenth of the ceiling; one with a
// miss not at all.
TEST(PinLimiter, PastTheCeilingQuietAddressesKeepASmallAllowance) {
  // With 100 free failures per address no per-address delay can interfere, so what is seen here
  // comes from the shared ceiling of 20 alone.
  PinLimiter lim(PinPolicy{.freeFailures = 100, .globalMaxFailures = 20, .quietInterval = 300ms});
  lim.Admit("127.0.4.110|access");
  lim.Success("127.0.4.110|access", 1);  // known
  // The twenty admissions are spread over 120 to 123, five each, and fill the ceiling exactly. The
  // known address above does not count towards it, as its slot was returned by Success.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(lim.Admit(fmt::format("127.0.4.{}|access", 120 + i % 4)).refused) << i;
  struct Case {
    const char* host;
    bool refused;
    const char* why;
  };
  // The order of the rows matters, since each Admit changes the limiter: the second try of 130 is
  // refused because of the first, and 130 and 131 together use up the reserve of two (20 / 10).
  for (const Case& c : std::vector<Case>{{"127.0.4.120|access", true, "an address with misses of its own"},
                                         {"127.0.4.110|access", false, "an address known by its right PIN"},
                                         {"127.0.4.130|access", false, "a quiet address"},
                                         {"127.0.4.130|access", true, "the same again within the interval"},
                                         {"127.0.4.131|access", false, "another quiet address"}})
    EXPECT_EQ(lim.Admit(c.host).refused, c.refused) << c.why;
  lim.Success("127.0.4.131|access", 1);
  // 350ms is longer than the 300ms quiet interval, so the refusal that follows is not due to the
  // interval. The slot 130 took was neither confirmed nor given back and therefore counts as a
  // miss.
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(lim.Admit("127.0.4.130|access").refused) << "its check missed: no longer quiet";
  // The reserve is a tenth of the ceiling: two quiet checks, one given back, so one more.
  EXPECT_FALSE(lim.Admit("127.0.4.132|access").refused);
  EXPECT_TRUE(lim.Admit("127.0.4.133|access").refused) << "the reserve is spent";
}

TEST(ServerCore, WrongPinsFromOneAddressAreSlowedDown) {
  HubConfig cfg{.accessPIN = "1234"};
  // Two misses are free and the third check waits about 400ms. The 300ms limits below stay under
  // that delay, so they tell an undelayed answer from a delayed one.
  cfg.pinPolicy = PinPolicy{.freeFailures = 2, .baseDelay = 400ms, .maxDelay = 1000ms};
  Hub hub(cfg);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hub.Get("/api/state", {"X-Scan-Pin: 0000"}).status, 401);
  auto t0 = std::chrono::steady_clock::now();
  auto r = hub.Get("/api/state", {"X-Scan-Pin: 0000"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorized);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  // Requests without a PIN are answered at once meanwhile.
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(hub.Get("/api/auth/status").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 300ms);
  // The right PIN still passes (after its wait) and clears the record.
  EXPECT_EQ(hub.Get("/api/state", {"X-Scan-Pin: 1234"}).status, 200);
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(hub.Get("/api/state", {"X-Scan-Pin: 1234"}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t2, 300ms);
}

}  // namespace
}  // namespace pelorix::server::testing

namespace pelorix::server::testing {
namespace {

// One client reusing its connection for many quick requests, as a browser does for images:
// the server must never drop the connection between two answers.
TEST(ServerCore, KeepAliveConnectionServesManyRequests) {
  Hub hub;
  CURL* c = curl_easy_init();
  std::string body;
  // libcurl copies the string, so the temporary URL may go away after this call. The empty proxy
  // setting below also overrides any proxy from the environment, which would otherwise hide how
  // the server treats its connections.
  curl_easy_setopt(c, CURLOPT_URL, hub.url("/api/auth/status").c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long connects = 0;
  for (int i = 0; i < 3000; ++i) {
    CURLcode rc = curl_easy_perform(c);
    ASSERT_EQ(rc, CURLE_OK) << i << ": " << curl_easy_strerror(rc);
    long n = 0;
    // libcurl reports the new connections made by the last transfer only, so the values are
    // summed: 1 for the first request and 0 for each later one. A connection dropped between two
    // answers would raise the total even if curl reconnected without an error.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &n);
    connects += n;
  }
  curl_easy_cleanup(c);
  EXPECT_EQ(connects, 1) << "every request after the first reuses the connection";
}

}  // namespace
}  // namespace pelorix::server::testing
