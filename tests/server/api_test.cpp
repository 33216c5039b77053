// The JSON API over real HTTP: profiles and discovery, queue, documents, settings and log,
// each route's success and refusal answers and the state pushes that follow a change.
#include "hub_fixture.h"

#include "core/json.h"
#include "devsim/brother_device.h"
#include "devsim/escl_device.h"
#include "imgproc/imgproc.h"
#include "queue/demo_scanners.h"

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace pelorix::server::testing {
namespace {

// A local scanner is reached through WIA on Windows and through SANE elsewhere; the API names
// the one that will actually scan.
#ifdef _WIN32
constexpr const char* kLocalReady = "Готов (Windows WIA)";
#else
constexpr const char* kLocalReady = "Готов (SANE)";
#endif

// Sent alone, this passes the access check of a hub built with pinHub, whose access PIN is the
// same 1234; a route that needs an admin then answers 403, and a call with no headers at all gets
// 401.
const std::vector<std::string> kAccess = {"X-Scan-Pin: 1234"};
// Both headers are needed for an admin call: the admin PIN without the access PIN is answered 401,
// as the last row of AdminGuard checks.
const std::vector<std::string> kBoth = {"X-Scan-Pin: 1234", "X-Admin-Pin: 9999"};

// A body that does not parse comes back as a null value, so the caller's check of a field fails as
// an ordinary mismatch and there is no empty result to read through.
core::Json J(const Resp& r) {
  auto j = core::ParseJson(r.body);
  return j.ok() ? *j : core::Json();
}

// An open event stream that has had its first frame; waits for a state that satisfies a test.
class Watch {
 public:
  // Reads the response head and one frame before returning, so the stream is known to be open
  // before the test makes its change. That frame is kept apart in first_: Until does not look at
  // it, and a condition that already held at opening has to be checked through First.
  Watch(Hub& hub, const std::string& path = "/api/events") : c_(hub.server->Port(), path) {
    head_ = c_.Head();
    first_ = c_.Next();
  }
  // True when the head carries status 200 and a first frame came; a refused stream fails here at
  // once and not after a long wait in Until.
  bool ok() const { return head_.find(" 200 ") != std::string::npos && first_.has_value(); }
  // The state that was current when the stream opened; nothing if no frame came or its data did
  // not parse.
  std::optional<core::Json> First() const {
    if (!first_) return std::nullopt;
    auto j = core::ParseJson(StateOf(*first_));
    return j.ok() ? std::optional<core::Json>(*j) : std::nullopt;
  }
  // Reads frames until one holds a state that satisfies `want`, and returns that state. The frames
  // passed over are gone, so a test must ask for its states in the order they are pushed: waiting
  // for the later one first would swallow the earlier one.
  std::optional<core::Json> Until(const std::function<bool(const core::Json&)>& want, std::chrono::milliseconds limit = 5s) {
    // The deadline is set once for the whole wait. Frames that do not match, keep-alives among
    // them, use up the time and do not extend it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // What is left shrinks with each frame: with the 5 s default, a frame that arrives after 2 s
      // leaves at most 3 s for the next.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = c_.Next(left);
      // No frame within the time left ends the wait, and the caller sees the same empty result as
      // for a deadline that has passed.
      if (!f) return std::nullopt;
      std::string s = StateOf(*f);
      if (s.empty()) continue;  // keep-alive
      auto j = core::ParseJson(s);
      if (j.ok() && want(*j)) return *j;
    }
    return std::nullopt;
  }
  // The next state frame, whatever it holds.
  std::optional<core::Json> Next(std::chrono::milliseconds limit = 5s) {
    // Goes through Until with a condition that is always true, so keep-alives and frames that do
    // not parse are still skipped.
    return Until([](const core::Json&) { return true; }, limit);
  }

 private:
  SseClient c_;
  std::string head_;
  std::optional<std::string> first_;
};

// The answer of a scanner that was found. Its model, maker, resolutions and addresses differ from
// what the tests save or send, so a test can tell by the value whether a field came from the probe
// or was kept. WSDScanURL is left unset, which the recheck test relies on.
protocol::ScannerInfo fakeProbeResult(const std::string& ip) {
  protocol::ScannerInfo s;
  s.IP = ip;
  s.Name = "Сканер (" + ip + ")";
  s.Model = "Probed Model";
  s.Manufacturer = "Probe Inc";
  s.Serial = "SN-1";
  s.HasESCL = true;
  s.Online = true;
  s.StatusText = "Готов (eSCL)";
  s.ESCLBaseURL = "http://" + ip + "/eSCL";
  s.WSDDeviceURL = "http://" + ip + ":5357/dev";
  s.SupportsPlaten = true;
  s.SupportsADF = false;
  s.SupportsDuplex = false;
  s.MaxPlatenWidth1000 = 8500;
  s.MaxPlatenHeight1000 = 11690;
  s.SupportedDPIs = {100, 200};
  return s;
}

// The addresses each probe was called with, in call order. The mutex is there because the probe
// runs inside the hub while the test owns the log.
struct ProbeLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "ip|wsd|escl|port"
};

// A hub with both PINs whose probe answers at once with fakeProbeResult and touches no network.
// The lambda holds its own shared_ptr to the log, so the log lives as long as the hub can still
// call the probe. Without a log the calls are not recorded.
HubConfig pinHub(std::shared_ptr<ProbeLog> log = nullptr) {
  HubConfig cfg{.accessPIN = "1234", .adminPIN = "9999"};
  cfg.probe = [log](const core::Context&, const std::string& ip, const std::string& wsd, const std::string& escl,
                    int port) {
    if (log) {
      std::lock_guard lk(log->mu);
      log->calls.push_back(fmt::format("{}|{}|{}|{}", ip, wsd, escl, port));
    }
    return fakeProbeResult(ip);
  };
  return cfg;
}

// One request and the answer it must get. The name goes into the failure message, since all rows
// of a table fail at the same line of runCases.
struct Case {
  std::string name, method, path, body;
  std::vector<std::string> headers;
  long status;
  std::string expectBody;  // empty: not checked
};

// Sends the rows in order to one hub, so what a row changes is seen by the rows after it. A
// mismatch is reported and the run goes on with the next row.
void runCases(Hub& hub, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = hub.Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.expectBody.empty()) EXPECT_EQ(r.body, c.expectBody) << c.name;
    // The kind of body is read off its end: "{\"ok\":true}\n" must be served as JSON, while "not
    // found\n" must be plain text with nosniff. A row with an empty expectBody has neither header
    // checked.
    if (c.expectBody.ends_with("}\n"))
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.name;
    else if (!c.expectBody.empty()) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.name;
    }
  }
}

// ---- profiles and discovery ----

TEST(ProfilesAPI, RefusalsAndStatusCodes) {
  Hub hub(pinHub());
  protocol::ScannerInfo p;
  p.ID = "prof_a";
  p.IP = "127.0.4.20";
  p.Name = "A";
  // Saved straight into the store, past the API, so that the update, delete and probe rows have a
  // real target.
  hub.store->SaveProfile(p);
  // Deleting an unknown profile is the one row here that succeeds: the id is absent afterwards
  // either way, so the answer is ok and not 404. The rows without an expected body check the
  // status alone.
  const std::vector<Case> cases = {
      {"list needs access", "GET", "/api/profiles", "", {}, 401, ""},
      {"create needs admin", "POST", "/api/profiles", "{\"ip\":\"127.0.4.21\"}", kAccess, 403,
       "{\"adminRequired\":true,\"error\":\"Добавлять сканеры может только администратор\"}\n"},
      {"create bad body", "POST", "/api/profiles", "{nope", kBoth, 400, "{\"error\":\"Неверный формат профиля\"}\n"},
      {"create wrong type", "POST", "/api/profiles", "{\"ip\":5}", kBoth, 400,
       "{\"error\":\"Неверный формат профиля\"}\n"},
      {"create without address", "POST", "/api/profiles", "{\"name\":\"x\",\"ip\":\"  \"}", kBoth, 400,
       "{\"error\":\"Укажите IP-адрес сканера или выберите USB WIA устройство\"}\n"},
      {"list method", "DELETE", "/api/profiles", "", kBoth, 405, "method not allowed\n"},
      {"update needs admin", "PUT", "/api/profiles/prof_a", "{}", kAccess, 403,
       "{\"adminRequired\":true,\"error\":\"Изменять профили может только администратор\"}\n"},
      {"update unknown", "PUT", "/api/profiles/nosuch", "{}", kBoth, 404, "{\"error\":\"Профиль не найден\"}\n"},
      {"update bad body", "POST", "/api/profiles/prof_a", "[1", kBoth, 400, "{\"error\":\"Неверный формат запроса\"}\n"},
      {"delete needs admin", "DELETE", "/api/profiles/prof_a", "", kAccess, 403,
       "{\"adminRequired\":true,\"error\":\"Удалять сканеры может только администратор\"}\n"},
      {"delete unknown", "DELETE", "/api/profiles/nosuch", "", kBoth, 200, "{\"ok\":true}\n"},
      {"get by id", "GET", "/api/profiles/x", "", kBoth, 405, "method not allowed\n"},
      {"no id", "POST", "/api/profiles/", "", kBoth, 400, "missing profile id\n"},
      {"probe unknown", "POST", "/api/profiles/nosuch/probe", "", kAccess, 404, "{\"error\":\"Профиль не найден\"}\n"},
      {"probe by GET", "GET", "/api/profiles/prof_a/probe", "", kAccess, 405, "method not allowed\n"},
      {"too deep", "POST", "/api/profiles/prof_a/probe/x", "", kBoth, 405, "method not allowed\n"},
      {"scanner delete needs admin", "DELETE", "/api/scanners/prof_a", "", kAccess, 403, ""},
      {"scanner no id", "DELETE", "/api/scanners/", "", kBoth, 400, "missing scanner id\n"},
      {"scanner method", "GET", "/api/scanners/prof_a", "", kBoth, 405, "method not allowed\n"},
      {"probe address method", "GET", "/api/scanners/probe", "", kBoth, 405, "method not allowed\n"},
      {"probe address blank", "POST", "/api/scanners/probe", "{\"ip\":\"  \"}", kBoth, 400,
       "{\"error\":\"Укажите IP-адрес сканера\"}\n"},
      {"probe address bad body", "POST", "/api/scanners/probe", "{\"ip\":1}", kBoth, 400,
       "{\"error\":\"Укажите IP-адрес сканера\"}\n"},
      {"discover method", "GET", "/api/scanners/discover", "", kBoth, 405, "method not allowed\n"},
      {"discover needs admin", "POST", "/api/scanners/discover", "{}", kAccess, 403, ""},
  };
  runCases(hub, cases);
  // Nothing refused changed anything.
  auto list = J(hub.Get("/api/profiles", kAccess));
  // An ASSERT, because the next line reads the first element and must not run on an empty list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "prof_a");
}

// The three kinds are a local scanner given by its device id, a network scanner saved unchecked,
// and a network scanner probed while it is created. Each is saved into the same hub, so the pushed
// list grows from one profile to three.
TEST(ProfilesAPI, CreateTheThreeKinds) {
  Hub hub(pinHub());
  // Opened before the first profile is created, so that the push of each change comes after the
  // opening frame. The PIN travels in the path because Watch has no way to pass headers.
  Watch watch(hub, "/api/events?pin=1234");
  ASSERT_TRUE(watch.ok());

  // The backslash is escaped twice, for C++ and for JSON: four in the source are two in the body
  // and one in the decoded id, which is WIA\0001 once the blanks around it are cut. No IP is
  // given, so the profile gets the fixed local text in its place.
  auto wia = hub.Post("/api/profiles", "{\"wiaDeviceId\":\" WIA\\\\0001 \",\"name\":\" USB \"}", kBoth);
  ASSERT_EQ(wia.status, 201) << wia.body;
  auto w = J(wia);
  EXPECT_EQ(w["ip"], "USB / Локальный");
  EXPECT_EQ(w["wiaDeviceId"], "WIA\\0001");
  EXPECT_EQ(w["name"], "USB");
  EXPECT_EQ(w["hasWia"], true);
  EXPECT_EQ(w["online"], true);
  EXPECT_EQ(w["statusText"], kLocalReady);
  EXPECT_EQ(w["discoverySource"], "Профиль подключения");
  EXPECT_TRUE(w["id"].get<std::string>().starts_with("prof_") || w["id"].get<std::string>().starts_with("wia_"));
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return s["scanners"].size() == 1; }));

  // Without probeNow nothing is asked of the address. The preferred protocol alone sets hasEscl
  // and leaves the other protocol flags off, and the profile stays offline with a text that says
  // it was not checked.
  auto net = hub.Post("/api/profiles", "{\"ip\":\"127.0.4.22\",\"preferredProtocol\":\"escl\",\"icon\":\"mfp\"}", kBoth);
  ASSERT_EQ(net.status, 201) << net.body;
  auto n = J(net);
  EXPECT_EQ(n["hasEscl"], true);
  EXPECT_EQ(n["hasWsd"], false);
  EXPECT_EQ(n["hasNative54921"], false);
  EXPECT_EQ(n["hasWia"], false);
  EXPECT_EQ(n["online"], false);
  EXPECT_EQ(n["statusText"], "Сохранён (не проверен)");
  // A profile with no device id leaves the field out of the answer altogether; it is not sent as
  // an empty string.
  EXPECT_FALSE(n.contains("wiaDeviceId"));
  EXPECT_GT(n["lastCheckedUnix"].get<int64_t>(), 0);

  // The request names a model but no maker, so the two can be told apart: the model stays "Mine",
  // and the maker is filled in from the probe as "Probe Inc".
  auto probed = hub.Post("/api/profiles", "{\"ip\":\"127.0.4.23\",\"model\":\"Mine\",\"probeNow\":true}", kBoth);
  ASSERT_EQ(probed.status, 201) << probed.body;
  auto pr = J(probed);
  EXPECT_EQ(pr["model"], "Mine") << "a model the request gave stays";
  EXPECT_EQ(pr["manufacturer"], "Probe Inc");
  EXPECT_EQ(pr["esclBaseUrl"], "http://127.0.4.23/eSCL");
  EXPECT_EQ(pr["supportedDpis"].dump(), "[100,200]");
  EXPECT_EQ(pr["online"], true);
  EXPECT_EQ(pr["supportsAdf"], false);

  auto st = watch.Until([&](const core::Json& s) { return s["scanners"].size() == 3; });
  ASSERT_TRUE(st);
  // Compared as text, so the profile list and the scanners in the pushed state must agree in order
  // and in field order, not just in content.
  EXPECT_EQ(J(hub.Get("/api/profiles", kAccess)).dump(), (*st)["scanners"].dump());
  auto lines = hub.log->Lines();
  bool logged = false;
  // The request gave no name, so the expected log line is put together from the name and id in the
  // answer.
  for (const auto& l : lines)
    if (l.find("[PROFILE] Сохранён профиль '" + n["name"].get<std::string>() + "' (id=" + n["id"].get<std::string>() +
               " ip=127.0.4.22 proto=escl icon=mfp)") !=
        std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

// The real probe against a simulated eSCL scanner at /eSCL on 127.0.4.60:80.
TEST(ProfilesAPI, ESCLProfilesKeepTheAddressThatAnswersAndStayOnTheirScanner) {
  devsim::ESCLDeviceOptions o;
  o.MakeAndModel = "Scanner One";
  auto dev = devsim::StartESCLDevice("127.0.4.60", o);
  ASSERT_TRUE(dev.ok()) << "cannot bind 127.0.4.60:80";
  // No probe is set in this configuration, so the hub uses its real one against the simulator
  // above.
  HubConfig cfg{.accessPIN = "1234", .adminPIN = "9999"};
  Hub hub(cfg);

  // A given base that does not answer names a scanner that is away, not the one that answers
  // on the same host: it is kept and the profile saved offline.
  auto created = hub.Post(
      "/api/profiles", "{\"ip\":\"127.0.4.60\",\"esclBaseUrl\":\"http://127.0.4.60/old/eSCL\",\"probeNow\":true}", kBoth);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(J(created)["hasEscl"], false);
  EXPECT_EQ(J(created)["online"], false);
  EXPECT_EQ(J(created)["esclBaseUrl"], "http://127.0.4.60/old/eSCL");

  // The profile of a second scanner on the same host, whose path no longer answers.
  protocol::ScannerInfo two;
  // Stored as online and reachable over eSCL with a path the simulator does not serve. The recheck
  // has to turn both flags off; had they been off from the start, the checks below would prove
  // nothing.
  two.ID = "prof_two";
  two.IP = "127.0.4.60";
  two.Name = "Scanner Two";
  two.Model = "Scanner Two";
  two.HasESCL = true;
  two.Online = true;
  two.ESCLBaseURL = "http://127.0.4.60/scanner2/eSCL";
  hub.store->SaveProfile(two);
  auto rechecked = hub.Post("/api/profiles/prof_two/probe", "", kAccess);
  ASSERT_EQ(rechecked.status, 200) << rechecked.body;
  auto r = J(rechecked);
  // Scanner One does answer at /eSCL on this same host. Taking its address or model would silently
  // turn the second scanner's profile into the first, so both must stay as stored.
  EXPECT_EQ(r["esclBaseUrl"], "http://127.0.4.60/scanner2/eSCL");
  EXPECT_EQ(r["model"], "Scanner Two");
  EXPECT_EQ(r["hasEscl"], false);
  EXPECT_EQ(r["online"], false);
  EXPECT_EQ(r["statusText"], "Не отвечает");
}

// Two simulated scanners behind one address: one at the host's usual /eSCL on port 80, one at
// /scanner2/eSCL on port 8091. A new profile keeps the path it was given, answering or not;
// only an address without a path takes what the host offers.
TEST(ProfilesAPI, CreateKeepsTheGivenESCLPathOnAHostOfTwoScanners) {
  const std::string host = "127.0.4.61";
  devsim::ESCLDeviceOptions a;
  a.MakeAndModel = "Scanner Hall";
  auto first = devsim::StartESCLDevice(host, a);
  ASSERT_TRUE(first.ok()) << "cannot bind " << host << ":80";
  devsim::ESCLDeviceOptions b;
  // The first simulator holds port 80 of this address, so the second needs a port of its own.
  b.Port = 8091;
  b.BasePath = "/scanner2/eSCL";
  b.MakeAndModel = "Scanner Office";
  auto second = devsim::StartESCLDevice(host, b);
  ASSERT_TRUE(second.ok()) << "cannot bind " << host << ":8091";
  // This hub has no PINs either, which is why the requests below carry no headers.
  Hub hub;  // the real manager probes

  // Hides the Case of the route tables inside this test. An empty wantModel means that no exact
  // model is expected, just that it is not the other scanner's.
  struct Case {
    std::string given, wantBase, wantModel;
    bool wantOnline;
  };
  // The port is the one where Scanner Office listens, but the path is not one it serves: the host
  // is up and the scanner named by this address still counts as away.
  const std::string away = "http://" + host + ":8091/gone/eSCL";
  // The first two rows give a full path, which is kept whether or not it answers. The last three
  // give no path: nothing, a bare host, and a host with a slash all end at /eSCL on port 80 and so
  // at Scanner Hall.
  const std::vector<Case> cases = {
      {(*second)->BaseURL(), (*second)->BaseURL(), "Scanner Office", true},
      {away, away, "", false},
      {"", "http://" + host + "/eSCL", "Scanner Hall", true},
      {"http://" + host, "http://" + host + "/eSCL", "Scanner Hall", true},
      {"http://" + host + "/", "http://" + host + "/eSCL", "Scanner Hall", true},
  };
  for (const auto& c : cases) {
    core::Json body = {{"ip", host}, {"esclBaseUrl", c.given}, {"probeNow", true}};
    auto r = hub.Post("/api/profiles", core::DumpCompact(body));
    ASSERT_EQ(r.status, 201) << c.given << " " << r.body;
    auto j = J(r);
    EXPECT_EQ(j["esclBaseUrl"], c.wantBase) << c.given;
    EXPECT_EQ(j["online"], c.wantOnline) << c.given;
    EXPECT_EQ(j["hasEscl"], c.wantOnline) << c.given;
    if (!c.wantModel.empty()) EXPECT_EQ(j["model"], c.wantModel) << c.given;
    else EXPECT_NE(j["model"], "Scanner Hall") << c.given << ": the profile took the other scanner";
  }
}

// A local scanner is never probed: its profile, saved from what discovery offered, keeps what
// discovery read of it. A device id discovery did not offer gets the usual defaults.
TEST(ProfilesAPI, ALocalScannerSavedFromDiscoveryKeepsWhatWasRead) {
  // A flatbed whose resolutions, missing feeder and platen size are set explicitly. The feeder and
  // the resolutions are what set it apart from a profile that was merely filled with defaults.
  protocol::ScannerInfo flatbed;
  flatbed.ID = "wia_flatbed";
  flatbed.WIADeviceID = "test:0";
  flatbed.HasWIA = true;
  flatbed.Online = true;
  flatbed.Model = "Flatbed 75-300";
  flatbed.Manufacturer = "Noname";
  flatbed.SupportsPlaten = true;
  flatbed.SupportsADF = false;
  flatbed.SupportsDuplex = false;
  flatbed.SupportedDPIs = {75, 150, 300};
  flatbed.MaxPlatenWidth1000 = 8500;
  flatbed.MaxPlatenHeight1000 = 11700;
  HubConfig cfg;
  // The replacement discovery holds `flatbed` by reference. That works because flatbed is declared
  // before the hub and so outlives it.
  cfg.discover = [&](const core::Context&, bool, std::function<void(const std::string&)>) {
    return std::vector<protocol::ScannerInfo>{flatbed};
  };
  Hub hub(cfg);
  Watch watch(hub);
  ASSERT_EQ(hub.Post("/api/scanners/discover", "{}").status, 200);
  // The run goes on after the request is answered, so the test waits until it has finished and its
  // result is listed. A profile posted earlier could miss the offer and get defaults.
  ASSERT_TRUE(watch.Until([](const core::Json& s) { return s["discovering"] == false && s["discovered"].size() == 1; }));

  struct Case {
    std::string deviceID;
    std::string dpis;
    bool adf;
    int platenWidth;
  };
  // The expected defaults are taken from EnsureDefaults and not written out, so the second row
  // still holds when the defaults change.
  protocol::ScannerInfo defaults;
  protocol::EnsureDefaults(defaults);
  // The first id is the one discovery offered and keeps the flatbed's values, with no feeder. The
  // second was not offered and gets default resolutions, a feeder and the default platen width.
  const std::vector<Case> cases = {
      {"test:0", "[75,150,300]", false, 8500},
      {"test:1", core::DumpCompact(protocol::ToJson(defaults)["supportedDpis"]), true, defaults.MaxPlatenWidth1000},
  };
  for (const auto& c : cases) {
    core::Json body = {{"name", "Локальный"}, {"wiaDeviceId", c.deviceID}, {"preferredProtocol", "wia"}};
    auto r = hub.Post("/api/profiles", core::DumpCompact(body));
    ASSERT_EQ(r.status, 201) << r.body;
    auto j = J(r);
    EXPECT_EQ(j["supportedDpis"].dump(), c.dpis) << c.deviceID;
    EXPECT_EQ(j["supportsAdf"], c.adf) << c.deviceID;
    EXPECT_EQ(j["supportsPlaten"], true) << c.deviceID;
    EXPECT_EQ(j["maxPlatenWidth1000"], c.platenWidth) << c.deviceID;
    EXPECT_EQ(j["online"], true) << c.deviceID;
    auto stored = hub.store->GetScanner(j["id"].get<std::string>());
    ASSERT_TRUE(stored) << c.deviceID;
    EXPECT_EQ(core::DumpCompact(protocol::ToJson(*stored)), core::DumpCompact(j)) << "the answer is what was stored";
  }
}

TEST(ProfilesAPI, UpdateRules) {
  auto probes = std::make_shared<ProbeLog>();
  Hub hub(pinHub(probes));
  protocol::ScannerInfo p;
  p.ID = "prof_u";
  p.IP = "127.0.4.24";
  p.Name = "Старое имя";
  p.Location = "Кабинет 1";
  p.DefaultDPI = 300;
  p.NativePort = 54921;
  hub.store->SaveProfile(p);

  // A body to send, the field to look at in the answer, and the value it must have afterwards.
  struct Step {
    std::string body;
    std::string key;
    core::Json want;
  };
  // The steps build on one another in one profile. A resolution of 50 or 2400 is ignored and 300
  // stays, while 600 is taken. An empty name keeps the old one, but an empty location clears it.
  // Port 0 keeps 54921. The id cannot be changed.
  const std::vector<Step> steps = {
      {"{\"defaultDpi\":50}", "defaultDpi", 300},
      {"{\"defaultDpi\":2400}", "defaultDpi", 300},
      {"{\"defaultDpi\":600}", "defaultDpi", 600},
      {"{\"name\":\"\"}", "name", "Старое имя"},
      {"{\"name\":\" Новое \"}", "name", "Новое"},
      {"{\"location\":\"\"}", "location", ""},
      {"{\"nativePort\":0}", "nativePort", 54921},
      {"{\"nativePort\":9100}", "nativePort", 9100},
      {"{\"id\":\"other\",\"wiaDeviceId\":\"W\"}", "id", "prof_u"},
  };
  for (const auto& s : steps) {
    auto r = hub.Do("PUT", "/api/profiles/prof_u", s.body, kBoth);
    ASSERT_EQ(r.status, 200) << s.body << " " << r.body;
    EXPECT_EQ(J(r)[s.key], s.want) << s.body;
    // The answer is checked for one field per step; this looks in the store to see that the device
    // id sent in the last step was not taken over.
    EXPECT_EQ(hub.store->GetScanner("prof_u").value().WIADeviceID, "");
  }
  EXPECT_TRUE(probes->calls.empty()) << "no probe without probeNow";
  // A POST to the profile updates it just as PUT does; here the body asks for nothing but the
  // probe.
  auto r = hub.Post("/api/profiles/prof_u", "{\"probeNow\":true}", kBoth);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(J(r)["online"], true);
  EXPECT_EQ(J(r)["hasEscl"], true);
  EXPECT_NE(J(r)["model"], "Probed Model") << "an update takes only the flags and status from the probe";
  ASSERT_EQ(probes->calls.size(), 1u);
  // Port 9100 was set by an earlier step, so this also shows that the probe uses the stored
  // profile as it now stands. The two empty places are the addresses this profile does not have.
  EXPECT_EQ(probes->calls[0], "127.0.4.24|||9100");
}

TEST(ProfilesAPI, RecheckNeedsOnlyAccessAndKeepsWhatTheProbeLacks) {
  auto probes = std::make_shared<ProbeLog>();
  Hub hub(pinHub(probes));
  protocol::ScannerInfo p;
  p.ID = "prof_r";
  p.IP = "127.0.4.25";
  // The two addresses take different ways: the probe result has no WSD scan address, so this one
  // must survive, while its eSCL address replaces the one given below.
  p.WSDScanURL = "http://127.0.4.25/keep";
  p.ESCLBaseURL = "http://127.0.4.25/given";
  hub.store->SaveProfile(p);
  protocol::ScannerInfo w;
  w.ID = "wia_1";
  w.WIADeviceID = "WIA1";
  w.HasWIA = true;
  w.IP = "USB / Локальный";
  hub.store->SaveProfile(w);

  auto r = hub.Post("/api/profiles/prof_r/probe", "", kAccess);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = J(r);
  EXPECT_EQ(j["online"], true);
  // A recheck does take the model from the probe, unlike the update with probeNow in UpdateRules,
  // which takes the flags and status.
  EXPECT_EQ(j["model"], "Probed Model");
  EXPECT_EQ(j["wsdScanUrl"], "http://127.0.4.25/keep");
  EXPECT_EQ(j["esclBaseUrl"], "http://127.0.4.25/eSCL");
  EXPECT_EQ(j["supportsAdf"], false);
  ASSERT_EQ(probes->calls.size(), 1u);
  // The stored eSCL address is handed to the probe before the answer replaces it. The profile set
  // no port, and the probe was called with 54921.
  EXPECT_EQ(probes->calls[0], "127.0.4.25||http://127.0.4.25/given|54921");

  auto wr = hub.Post("/api/profiles/wia_1/probe", "", kAccess);
  ASSERT_EQ(wr.status, 200);
  // A local profile gets its ready text without a call to the probe; the count below stays at the
  // one call made for the network profile.
  EXPECT_EQ(J(wr)["statusText"], kLocalReady);
  EXPECT_EQ(probes->calls.size(), 1u) << "a WIA profile is not probed";
}

TEST(ProfilesAPI, DeleteBothWays) {
  Hub hub(pinHub());
  for (std::string id : {"prof_1", "prof_2"}) {
    protocol::ScannerInfo p;
    p.ID = id;
    p.IP = "127.0.4.26";
    p.Name = id;
    hub.store->SaveProfile(p);
  }
  // Opened after both profiles are saved, so the pushes waited for below are those of the two
  // deletions: first one profile left, then none.
  Watch watch(hub, "/api/events?pin=1234");
  auto r = hub.Do("DELETE", "/api/profiles/prof_1", "", kBoth);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(watch.Until([](const core::Json& s) { return s["scanners"].size() == 1; }));
  auto s = hub.Do("DELETE", "/api/scanners/prof_2", "", kBoth);
  EXPECT_EQ(s.body, "{\"ok\":true}\n");
  EXPECT_TRUE(watch.Until([](const core::Json& s) { return s["scanners"].empty(); }));
  // Two profiles were deleted but one line is expected, since the route under /api/scanners does
  // not write this text.
  int profileLines = 0;
  for (const auto& l : hub.log->Lines())
    if (l.find("[PROFILE] Удалён профиль") != std::string::npos) ++profileLines;
  EXPECT_EQ(profileLines, 1) << "only the profile delete writes a line";
}

TEST(ProfilesAPI, ProbeOfASimulatedDeviceByAddress) {
  devsim::BrotherDeviceOptions o;
  o.Address = "127.0.4.30";
  o.Port = 9101;
  devsim::BrotherDevice dev(o);
  ASSERT_TRUE(dev.Start()) << "cannot bind 127.0.4.30:9101";
  Hub hub;  // the real manager does the probing
  Watch watch(hub);
  // The blanks around the address are cut before it is used: the answer holds the bare 127.0.4.30.
  // The port must be given because the simulator listens on 9101.
  auto r = hub.Post("/api/scanners/probe", "{\"ip\":\" 127.0.4.30 \",\"nativePort\":9101}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = J(r);
  EXPECT_EQ(j["ip"], "127.0.4.30");
  EXPECT_EQ(j["hasNative54921"], true);
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["discoverySource"], "Ручной ввод");
  EXPECT_FALSE(j["id"].get<std::string>().empty());
  auto st = watch.Until([](const core::Json& s) { return s["scanners"].size() == 1; });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["scanners"][0]["ip"], "127.0.4.30");
  EXPECT_EQ((*st)["scanners"][0]["nativePort"], 9101);

  // A second probe of the same address merges into the profile, which keeps its own id.
  auto again = J(hub.Post("/api/scanners/probe", "{\"ip\":\"127.0.4.30\",\"nativePort\":9101}"));
  // The answer describes what was just probed under an id of its own. A client that wants the
  // profile has to take the id from the list, where the first one is still in place.
  EXPECT_NE(again["id"], (*st)["scanners"][0]["id"]);
  auto list = J(hub.Get("/api/profiles"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], (*st)["scanners"][0]["id"]);
}

TEST(ProfilesAPI, CreateWithProbeOfASimulatedESCLDevice) {
  devsim::ESCLDeviceOptions o;
  o.Port = 0;
  o.MakeAndModel = "Pelorix SimScan E100";
  auto dev = devsim::StartESCLDevice("127.0.4.32", o);
  ASSERT_TRUE(dev.ok()) << "cannot start the eSCL simulator on 127.0.4.32";
  Hub hub;  // the real manager probes
  // Doubled braces are fmt's way of writing one literal brace; the single pair takes the
  // simulator's address. That address is read from BaseURL(), port included, and not written out,
  // so the test depends on no fixed eSCL port.
  auto r = hub.Post("/api/profiles", fmt::format("{{\"ip\":\"127.0.4.32\",\"esclBaseUrl\":\"{}\",\"nativePort\":9,"
                                                 "\"probeNow\":true,\"name\":\"Сканер у окна\"}}",
                                                 (*dev)->BaseURL()));
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = J(r);
  EXPECT_EQ(j["hasEscl"], true);
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["esclBaseUrl"], (*dev)->BaseURL()) << "the given address stays";
  EXPECT_NE(j["model"].get<std::string>().find("SimScan"), std::string::npos) << j["model"];
  EXPECT_EQ(j["name"], "Сканер у окна");
  EXPECT_EQ(j["discoverySource"], "Профиль подключения");
  (*dev)->Stop();
}

TEST(DiscoveryAPI, OneRunAtATimeAndItsTexts) {
  // A gate that holds a run open for as long as the test needs. `release` and `result` are written
  // under the mutex, because the run reads them on another thread.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  std::vector<protocol::ScannerInfo> result;
  HubConfig cfg;
  // Reports its status text before it waits, so the test can see the run's progress while the run
  // is still held. The captured locals are declared before the hub and outlive it.
  cfg.discover = [&](const core::Context& ctx, bool deep, std::function<void(const std::string&)> onStatus) {
    onStatus(deep ? "Глубокий поиск" : "Быстрый поиск");
    std::unique_lock lk(mu);
    ++runs;
    // Waits on the flag and not on the bare signal, so a release given before the run gets here is
    // not lost.
    cv.wait(lk, [&] { return release; });
    // Taking the release back makes each run need its own; otherwise the second run would go
    // straight through the gate.
    release = false;
    return result;
  };
  Hub hub(cfg);
  Watch watch(hub);
  auto first = hub.Post("/api/scanners/discover", "{\"deep\":true}");
  EXPECT_EQ(first.body, "{\"started\":true}\n");
  // The first run is still held at the gate, so this request must be refused. Its body is not
  // JSON, yet the answer is the same: a run in progress decides, not the body.
  auto second = hub.Post("/api/scanners/discover", "not json");
  EXPECT_EQ(second.body, "{\"message\":\"Поиск уже выполняется\",\"started\":false}\n");
  // The starting text is pushed before the text the run itself reports, and the two waits must
  // keep that order, since the first discards whatever it passes over.
  EXPECT_TRUE(watch.Until([](const core::Json& s) {
    return s["discovering"] == true && s["discoveryStatus"] == "Запуск поиска сканеров...";
  }));
  EXPECT_TRUE(watch.Until([](const core::Json& s) { return s["discoveryStatus"] == "Глубокий поиск"; }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto done = watch.Until([](const core::Json& s) { return s["discovering"] == false; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["discoveryStatus"], "Автопоиск не нашёл устройств — создайте профиль по IP вручную");
  EXPECT_EQ((*done)["discovered"].dump(), "[]");

  {
    // Set between the runs: the first has been seen to finish, and the second returns this list
    // after its release.
    std::lock_guard lk(mu);
    result = {fakeProbeResult("127.0.4.31"), fakeProbeResult("127.0.4.32")};
  }
  EXPECT_EQ(hub.Post("/api/scanners/discover", "").body, "{\"started\":true}\n");
  EXPECT_TRUE(watch.Until([](const core::Json& s) { return s["discoveryStatus"] == "Быстрый поиск"; }))
      << "a body that does not decode is a quick run";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  done = watch.Until([](const core::Json& s) { return s["discovering"] == false; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["discoveryStatus"], "Найдено устройств: 2 (выберите нужное для сохранения в профиль)");
  ASSERT_EQ((*done)["discovered"].size(), 2u);
  EXPECT_EQ((*done)["discovered"][1]["ip"], "127.0.4.32");
  EXPECT_TRUE((*done)["scanners"].empty()) << "found devices are only offered";
  // Three requests were sent and two runs counted: the refused one did not start a run that merely
  // went unreported.
  EXPECT_EQ(runs, 2);
}

// ---- queue ----

TEST(QueueAPI, StatusCodesAndBodies) {
  Hub hub(pinHub());
  protocol::ScannerInfo p;
  p.ID = "prof_q";
  p.IP = "127.0.4.40";
  p.Name = "Q";
  hub.store->SaveProfile(p);
  // With the queue paused, a job accepted by mistake would stay in it and be found by the check
  // after the table.
  hub.q->SetPaused(true);
  const std::string unknownScanner = "{\"error\":\"сканер не найден (сначала выберите или добавьте сканер)\"}\n";
  // An empty body to pause reads as paused false and so resumes the queue; the next row pauses it
  // again. Cancel with an empty body names no job and gets 404. Clear takes a body that is not
  // JSON, since it does not need one.
  const std::vector<Case> cases = {
      {"enqueue needs access", "POST", "/api/queue/enqueue", "{\"scannerId\":\"prof_q\"}", {}, 401, ""},
      {"enqueue by GET", "GET", "/api/queue/enqueue", "{\"scannerId\":\"prof_q\"}", kAccess, 405,
       "method not allowed\n"},
      {"enqueue bad body", "POST", "/api/queue/enqueue", "{", kAccess, 400, "{\"error\":\"Неверный формат запроса\"}\n"},
      {"enqueue wrong type", "POST", "/api/queue/enqueue", "{\"priority\":\"high\"}", kAccess, 400,
       "{\"error\":\"Неверный формат запроса\"}\n"},
      {"enqueue unknown scanner", "POST", "/api/queue/enqueue", "{\"scannerId\":\"nosuch\"}", kAccess, 400,
       unknownScanner},
      {"cancel empty", "POST", "/api/queue/cancel", "", kAccess, 404, "{\"error\":\"задание не найдено\"}\n"},
      {"cancel unknown", "POST", "/api/queue/cancel", "{\"jobId\":\"job_x\"}", kAccess, 404,
       "{\"error\":\"задание не найдено\"}\n"},
      {"retry unknown", "POST", "/api/queue/retry", "{\"jobId\":\"job_x\"}", kAccess, 404,
       "{\"error\":\"задание не найдено\"}\n"},
      {"pause needs admin", "POST", "/api/queue/pause", "{\"paused\":true}", kAccess, 403, ""},
      {"pause empty resumes", "POST", "/api/queue/pause", "", kBoth, 200, "{\"paused\":false}\n"},
      {"pause", "POST", "/api/queue/pause", "{\"paused\":true}", kBoth, 200, "{\"paused\":true}\n"},
      {"clear nothing", "POST", "/api/queue/clear", "ignored", kAccess, 200, "{\"cleared\":0}\n"},
  };
  runCases(hub, cases);
  EXPECT_TRUE(hub.q->Snapshot().empty()) << "nothing refused was queued";
}

TEST(QueueAPI, EnqueueTakesTheCallersAddressCancelRetryAndClear) {
  Hub hub;
  protocol::ScannerInfo p;
  p.ID = "prof_c";
  p.IP = "127.0.4.41";
  p.Name = "C";
  hub.store->SaveProfile(p);
  // Keeps the job from starting, so its status, its position 1 and the missing start time do not
  // depend on how fast the queue works.
  hub.q->SetPaused(true);
  Watch watch(hub);
  // Sent with Request directly so that the connection comes from 127.0.4.2. The body claims
  // another host, and the answer must show the address of the connection: a caller cannot choose
  // the name its job is listed under.
  auto r = Request("POST", hub.url("/api/queue/enqueue"),
                   "{\"scannerId\":\"prof_c\",\"clientHost\":\"made.up\",\"author\":\"Анна\",\"priority\":1,"
                   "\"settings\":{\"dpi\":200}}",
                   {}, "127.0.4.2");
  ASSERT_EQ(r.status, 201) << r.body;
  auto job = J(r);
  EXPECT_EQ(job["clientHost"], "127.0.4.2");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["author"], "Анна");
  EXPECT_EQ(job["position"], 1);
  EXPECT_FALSE(job.contains("startedAt"));
  std::string id = job["id"];
  EXPECT_TRUE(watch.Until([&](const core::Json& s) {
    return s["queue"]["jobs"].size() == 1 && s["queue"]["jobs"][0]["id"] == id;
  }));

  EXPECT_EQ(hub.Post("/api/queue/cancel", "{\"jobId\":\"" + id + "\"}").body, "{\"ok\":true}\n");
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return s["queue"]["jobs"][0]["status"] == "cancelled"; }));
  EXPECT_EQ(hub.Post("/api/queue/cancel", "{\"jobId\":\"" + id + "\"}").status, 200) << "a finished job is no error";

  auto retry = Request("POST", hub.url("/api/queue/retry"), "{\"jobId\":\"" + id + "\"}", {}, "127.0.4.3");
  ASSERT_EQ(retry.status, 200) << retry.body;
  auto again = J(retry);
  EXPECT_NE(again["id"], id);
  EXPECT_EQ(again["status"], "queued");
  EXPECT_EQ(again["clientHost"], "127.0.4.2") << "a retry keeps the old job's address";

  // Two jobs exist here, the cancelled one and its queued retry. Clearing takes just the finished
  // one, hence the count of 1, and the retry remains for the steps below.
  EXPECT_EQ(hub.Post("/api/queue/clear").body, "{\"cleared\":1}\n");
  hub.store->RemoveScanner("prof_c");
  // Retrying the retried job after its profile is gone is refused with the queue's text.
  hub.Post("/api/queue/cancel", "{\"jobId\":\"" + again["id"].get<std::string>() + "\"}");
  auto orphan = hub.Post("/api/queue/retry", "{\"jobId\":\"" + again["id"].get<std::string>() + "\"}");
  // The same text comes with 400 when a new job names an unknown scanner, but with 404 from a
  // retry.
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(orphan.body, "{\"error\":\"сканер не найден (сначала выберите или добавьте сканер)\"}\n");
}

TEST(QueueAPI, DemoJobFromEnqueueToDownloadedDocument) {
  Hub hub;
  // The demo scanners let a job run from start to end with no device and no simulator.
  queue::seedDemoScanners(*hub.store);
  auto profiles = J(hub.Get("/api/profiles"));
  ASSERT_FALSE(profiles.empty());
  std::string scanner = profiles[0]["id"];
  Watch watch(hub);
  auto r = hub.Post("/api/queue/enqueue", "{\"scannerId\":\"" + scanner +
                                              "\",\"docTitle\":\"Договор аренды\",\"settings\":{\"source\":\"platen\"}}");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = J(r)["id"];
  // Looks for the job by its id and allows 20 s where the default is 5, since a whole scan has to
  // finish and not just a change of state.
  auto done = watch.Until(
      [&](const core::Json& s) {
        for (const auto& j : s["queue"]["jobs"])
          if (j["id"] == id && j["status"] == "completed") return true;
        return false;
      },
      20s);
  ASSERT_TRUE(done);
  // Read from the very state that shows the job completed: the document must already be listed by
  // then, so a client needs no second request to find it.
  ASSERT_EQ((*done)["documents"].size(), 1u);
  auto doc = (*done)["documents"][0];
  EXPECT_EQ(doc["title"], "Договор аренды");
  ASSERT_EQ(doc["pages"].size(), 1u);
  std::string docId = doc["id"], pageId = doc["pages"][0]["id"];
  auto thumb = hub.Get("/api/docs/" + docId + "/pages/" + pageId + "/thumb");
  EXPECT_EQ(thumb.status, 200);
  // The two bytes that start any JPEG file.
  EXPECT_TRUE(thumb.body.starts_with("\xFF\xD8"));
  auto pdf = hub.Get("/api/docs/" + docId + "/pdf");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_TRUE(pdf.body.starts_with("%PDF"));
}

// ---- documents ----

std::string readFile(const std::string& path) {
  // Opened as binary so that the bytes compare equal to a served body on Windows as well. A file
  // that cannot be opened gives an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A hub with one document of two pages and one with none. `pages` holds the page ids in page
// order, so pages[0] is the first page until a test moves it.
struct DocHub {
  explicit DocHub(HubConfig cfg = pinHub()) : hub(cfg) {
    // Static, so the demo image is generated once for the whole test program and not again for
    // each DocHub.
    static const std::string page = imgproc::GenerateDemoScanJPEG(1);
    doc = hub.store->CreateDocument("Акт сверки 2026", "Анна", "prof_d", "D");
    for (int i = 0; i < 2; ++i) {
      protocol::ScannedPage p;
      p.Data = page;
      p.MimeType = "image/jpeg";
      p.PageNumber = i + 1;
      p.DPI = 100;
      p.UsedProtocol = "demo";
      auto m = hub.store->AddPage(doc.ID, p);
      // An EXPECT, because a gtest ASSERT returns from the function and cannot be used in a
      // constructor. A page that failed is left out of `pages`.
      EXPECT_TRUE(m.ok());
      if (m.ok()) pages.push_back(m->ID);
    }
    empty = hub.store->CreateDocument("Пусто", "", "", "");
  }
  // The path of the two-page document with `rest` behind it; d("/pdf") gives /api/docs/<id>/pdf.
  std::string d(const std::string& rest = "") const { return "/api/docs/" + doc.ID + rest; }
  Hub hub;
  storage::Document doc, empty;
  std::vector<std::string> pages;
};

TEST(DocsAPI, RefusalsAndStatusCodes) {
  DocHub h;
  const std::string p0 = h.pages[0];
  // An unknown page gets 404 when its image is asked for but 400 when it is to be edited or moved.
  // The last rows are requests that are accepted and do nothing: deleting a page that is not
  // there, a blank or unreadable title, and moving the first page up.
  const std::vector<Case> cases = {
      {"needs access", "GET", h.d("/zip"), "", {}, 401, ""},
      {"no id", "GET", "/api/docs/", "", kAccess, 400, "missing doc id\n"},
      {"doc by GET", "GET", h.d(), "", kAccess, 404, "not found\n"},
      {"unknown two segments", "GET", h.d("/other"), "", kAccess, 404, "not found\n"},
      {"delete unknown", "DELETE", "/api/docs/doc_none", "", kAccess, 404, "{\"error\":\"документ не найден\"}\n"},
      {"rename unknown", "POST", "/api/docs/doc_none/rename", "{\"title\":\"x\"}", kAccess, 404,
       "{\"error\":\"документ не найден\"}\n"},
      {"pdf unknown", "GET", "/api/docs/doc_none/pdf", "", kAccess, 404, "not found\n"},
      {"zip unknown", "GET", "/api/docs/doc_none/zip", "", kAccess, 404, "not found\n"},
      {"pdf no pages", "GET", "/api/docs/" + h.empty.ID + "/pdf", "", kAccess, 500, "в документе нет страниц\n"},
      {"original is not served", "GET", h.d("/pages/" + p0 + "/original"), "", kAccess, 404, "not found\n"},
      {"pages without op by GET", "GET", h.d("/pages/" + p0), "", kAccess, 404, "not found\n"},
      {"five segments", "GET", h.d("/pages/" + p0 + "/full/x"), "", kAccess, 404, "not found\n"},
      {"image of unknown page", "GET", h.d("/pages/pg_none/full"), "", kAccess, 404, "страница не найдена\n"},
      {"image of unknown doc", "GET", "/api/docs/doc_none/pages/pg/thumb", "", kAccess, 404, "документ не найден\n"},
      {"edit unknown page", "POST", h.d("/pages/pg_none/edit"), "{\"rotationDeg\":90}", kAccess, 400,
       "{\"error\":\"страница не найдена\"}\n"},
      {"move unknown page", "POST", h.d("/pages/pg_none/move"), "{\"delta\":1}", kAccess, 400,
       "{\"error\":\"страница не найдена\"}\n"},
      {"move in unknown doc", "POST", "/api/docs/doc_none/pages/pg/move", "{\"delta\":1}", kAccess, 400,
       "{\"error\":\"документ не найден\"}\n"},
      {"delete page of unknown doc", "DELETE", "/api/docs/doc_none/pages/pg", "", kAccess, 404,
       "{\"error\":\"документ не найден\"}\n"},
      {"delete unknown page", "DELETE", h.d("/pages/pg_none"), "", kAccess, 200, "{\"ok\":true}\n"},
      {"blank rename", "POST", h.d("/rename"), "{\"title\":\"  \"}", kAccess, 200, "{\"ok\":true}\n"},
      {"rename bad body", "POST", h.d("/rename"), "{\"title\":", kAccess, 200, "{\"ok\":true}\n"},
      {"move out of range", "POST", h.d("/pages/" + p0 + "/move"), "{\"delta\":-1}", kAccess, 200, "{\"ok\":true}\n"},
  };
  runCases(h.hub, cases);
  // The rows answered with 200 must have left the document alone: the title is the old one, both
  // pages are there, and the first is still first.
  auto doc = h.hub.store->GetDocument(h.doc.ID).value();
  EXPECT_EQ(doc.Title, "Акт сверки 2026");
  ASSERT_EQ(doc.Pages.size(), 2u);
  EXPECT_EQ(doc.Pages[0].ID, p0);
}

TEST(DocsAPI, DownloadsCarryTheirHeaders) {
  DocHub h;
  // The title as UTF-8 in percent form, the way filename* carries names beyond ASCII: "Акт"
  // becomes %D0%90%D0%BA%D1%82 and a blank %20, while the digits stay as they are.
  const std::string disposition = "attachment; filename*=UTF-8''%D0%90%D0%BA%D1%82%20%D1%81%D0%B2%D0%B5%D1%80%D0%BA%D0%B8%202026";
  auto a4 = h.hub.Get(h.d("/pdf?pin=1234"));
  ASSERT_EQ(a4.status, 200) << a4.body;
  EXPECT_EQ(a4.header("content-type"), "application/pdf");
  EXPECT_EQ(a4.header("content-disposition"), disposition + ".pdf");
  EXPECT_TRUE(a4.body.starts_with("%PDF-"));
  EXPECT_NE(a4.body.find("%%EOF"), std::string::npos);
  auto explicitA4 = h.hub.Get(h.d("/pdf?mode=a4&pin=1234"));
  auto fit = h.hub.Get(h.d("/pdf?mode=fit&pin=1234"));
  ASSERT_EQ(fit.status, 200);
  // Guards against a mode parameter that is read but has no effect.
  EXPECT_NE(fit.body, a4.body) << "the fitted layout differs from A4";
  // The A4 page box (595 x 842 points) appears only in the A4 layout.
  EXPECT_NE(a4.body.find("595"), std::string::npos);
  // No mode means A4; the two are compared by length and not byte for byte.
  EXPECT_EQ(explicitA4.body.size(), a4.body.size());

  auto zip = h.hub.Get(h.d("/zip"), kAccess);
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_EQ(zip.header("content-disposition"), disposition + ".zip");
  EXPECT_TRUE(zip.body.starts_with(std::string("PK\x03\x04", 4)));
  // The end record of a ZIP comes last in the archive, so finding it shows that the download was
  // not cut short after its first entry.
  EXPECT_NE(zip.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
}

TEST(DocsAPI, PageImagesHaveTheirLength) {
  DocHub h;
  for (bool thumb : {false, true}) {
    // The store names the file and the test compares the served bytes with it, for the full image
    // and for the thumbnail in turn.
    auto path = h.hub.store->GetPageFilePath(h.doc.ID, h.pages[1], thumb).value();
    auto r = h.hub.Get(h.d("/pages/" + h.pages[1] + (thumb ? "/thumb" : "/full") + "?pin=1234&v=1"));
    ASSERT_EQ(r.status, 200);
    std::string file = readFile(path);
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-length"), std::to_string(file.size()));
    EXPECT_EQ(r.body, file);
  }
}

TEST(DocsAPI, ChangesArePushed) {
  DocHub h;
  Watch watch(h.hub, "/api/events?pin=1234");
  ASSERT_TRUE(watch.ok());
  // Finds the document by id, because the empty one is listed too. A null value when it is gone,
  // which the last check uses to see the deletion.
  auto docOf = [&](const core::Json& s) -> core::Json {
    for (const auto& d : s["documents"])
      if (d["id"] == h.doc.ID) return d;
    return core::Json();
  };

  EXPECT_EQ(h.hub.Post(h.d("/rename"), "{\"title\":\" Новый акт \"}", kAccess).status, 200);
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return docOf(s)["title"] == "Новый акт"; }));

  // Two changes in one request raise the version once, from 1 to 2.
  auto edit = h.hub.Post(h.d("/pages/" + h.pages[0] + "/edit"), "{\"rotationDeg\":90,\"filter\":\"grayscale\"}", kAccess);
  ASSERT_EQ(edit.status, 200) << edit.body;
  auto meta = J(edit);
  EXPECT_EQ(meta["id"], h.pages[0]);
  EXPECT_EQ(meta["rotationDeg"], 90);
  EXPECT_EQ(meta["version"], 2);
  EXPECT_EQ(meta.begin().key(), "id") << "page records keep their field order";
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return docOf(s)["pages"][0]["version"] == 2; }));

  // Moving by 1 swaps the first page with the second, so pages[0] is now at index 1. The deletion
  // below then removes pages[1], which has become the first.
  EXPECT_EQ(h.hub.Post(h.d("/pages/" + h.pages[0] + "/move"), "{\"delta\":1}", kAccess).body, "{\"ok\":true}\n");
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return docOf(s)["pages"][1]["id"] == h.pages[0]; }));

  EXPECT_EQ(h.hub.Do("DELETE", h.d("/pages/" + h.pages[1]), "", kAccess).body, "{\"ok\":true}\n");
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return docOf(s)["pages"].size() == 1; }));

  EXPECT_EQ(h.hub.Do("DELETE", h.d(), "", kAccess).body, "{\"ok\":true}\n");
  // The one document left is the empty one, so the deletion took this document and no other.
  EXPECT_TRUE(watch.Until([&](const core::Json& s) { return docOf(s).is_null() && s["documents"].size() == 1; }));
}

// ---- cleanup ----

// Writes a document folder as the store leaves it, last changed `ageSeconds` ago.
void writeDoc(const std::string& dataDir, const std::string& id, int64_t ageSeconds) {
  storage::Document d;
  d.ID = id;
  d.Title = id;
  d.CreatedAt = d.UpdatedAt = static_cast<int64_t>(std::time(nullptr)) - ageSeconds;
  fs::create_directories(fs::path(dataDir) / "docs" / id);
  std::ofstream(fs::path(dataDir) / "docs" / id / "meta.json") << core::DumpIndented(storage::ToJson(d));
}

TEST(Cleanup, PurgesExpiredDocumentsOnItsTimerAndPushes) {
  HubConfig cfg;
  cfg.cleanupInterval = 300ms;
  cfg.prepare = [](const std::string& dir) {
    // Three hours old against a retention of two hours, set below, so it has expired; the other is
    // one minute old and must stay.
    writeDoc(dir, "doc_old", 3 * 3600);
    writeDoc(dir, "doc_new", 60);
  };
  Hub hub(cfg);
  EXPECT_TRUE(hub.store->UpdateHubSettingsFull("", "", false, "", false, 2, std::nullopt).ok());
  Watch watch(hub);
  auto oneLeft = [](const core::Json& s) { return s["documents"].size() == 1; };
  auto st = watch.First();
  // With a period of 300 ms the purge may come before the stream is open. Then the opening frame
  // already shows one document, and waiting for a later frame alone could run out of time.
  if (!st || !oneLeft(*st)) st = watch.Until(oneLeft);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["documents"][0]["id"], "doc_new");
  // The purge must remove the folder from the disk, not just the entry from the list.
  EXPECT_FALSE(fs::exists(fs::path(hub.dir.path()) / "docs" / "doc_old"));
  bool logged = false;
  for (const auto& l : hub.log->Lines())
    if (l.find("[INFO] [CLEANUP] Автоочистка удалила 1 устаревших документов") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST(Cleanup, FirstPurgeWaitsOnePeriod) {
  HubConfig cfg;
  // A period far longer than the test takes. The document is three hours old with a retention of
  // one hour, so an immediate purge at start would remove it and the count below would be 0.
  cfg.cleanupInterval = 60s;
  cfg.prepare = [](const std::string& dir) { writeDoc(dir, "doc_old", 3 * 3600); };
  Hub hub(cfg);
  EXPECT_TRUE(hub.store->UpdateHubSettingsFull("", "", false, "", false, 1, std::nullopt).ok());
  auto docs = J(hub.Get("/api/state"))["documents"];
  EXPECT_EQ(docs.size(), 1u);
}

// ---- settings and log ----

TEST(SettingsAPI, BodyRules) {
  Hub hub(pinHub());
  EXPECT_TRUE(hub.store->UpdateHubSettingsFull("Склад", "", false, "", false, 48, std::nullopt).ok());
  // Asks the store anew at each call, so it shows what is in force at that moment.
  auto cfg = [&] { return hub.store->GetConfig(); };

  // A null PIN and a retention of -1 both mean "leave as it is": the PIN stays on and the 48 hours
  // set above remain.
  auto r = hub.Post("/api/settings", "{\"accessPin\":null,\"retentionHours\":-1}", kBoth);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"adminPinEnabled\":true,\"hubName\":\"Склад\",\"pinEnabled\":true,\"retentionHours\":48}\n");

  // Leaving retentionHours out is not the same as sending -1: it counts as 0 and replaces the 48.
  // A blank name, on the other hand, keeps the old one.
  r = hub.Post("/api/settings", "{\"hubName\":\"   \"}", kBoth);
  EXPECT_EQ(r.body, "{\"adminPinEnabled\":true,\"hubName\":\"Склад\",\"pinEnabled\":true,\"retentionHours\":0}\n");

  auto before = cfg();
  // The last body has a good hub name beside a bad admin PIN. It must be refused as a whole, which
  // the comparison with `before` after the loop checks.
  for (std::string bad : {"{\"retentionHours\":\"12\"}", "not json", "[1]", "{\"accessPin\":1234}",
                          "{\"defaultSettings\":{\"dpi\":\"high\"}}", "{\"hubName\":\"x\",\"adminPin\":false}"}) {
    auto b = hub.Post("/api/settings", bad, kBoth);
    EXPECT_EQ(b.status, 400) << bad;
    auto j = J(b);
    EXPECT_TRUE(j.contains("error") && !j["error"].get<std::string>().empty()) << bad;
    EXPECT_EQ(b.body.find("1234"), std::string::npos) << "a would-be PIN is not echoed";
  }
  EXPECT_EQ(cfg().HubName, before.HubName);
  EXPECT_EQ(cfg().RetentionHours, before.RetentionHours);

  r = hub.Post("/api/settings",
               "{\"hubName\":\" Офис \",\"retentionHours\":24,\"defaultSettings\":{\"dpi\":5000,\"colorMode\":\"bw\"}}",
               kBoth);
  EXPECT_EQ(r.body, "{\"adminPinEnabled\":true,\"hubName\":\"Офис\",\"pinEnabled\":true,\"retentionHours\":24}\n");
  EXPECT_EQ(cfg().DefaultSettings.ColorMode, "bw");
  EXPECT_LE(cfg().DefaultSettings.DPI, 1200) << "default settings are normalised";

  // A new access PIN with blanks is stored trimmed and takes effect with the next request.
  r = hub.Post("/api/settings", "{\"accessPin\":\" 5555 \",\"retentionHours\":-1}", kBoth);
  EXPECT_EQ(r.status, 200);
  // kAccess still sends the old PIN 1234, which must stop working at once.
  EXPECT_EQ(hub.Get("/api/state", kAccess).status, 401);
  EXPECT_EQ(hub.Get("/api/state?pin=5555").status, 200);
  // The blanks are cut when the PIN is stored but not when it is presented: %20 is a blank, so "
  // 5555 " does not match "5555".
  EXPECT_EQ(hub.Get("/api/state?pin=%205555%20").status, 401);

  // An empty string removes the admin PIN, where null would have left it.
  r = hub.Post("/api/settings", "{\"adminPin\":\"\",\"retentionHours\":-1}", {"X-Scan-Pin: 5555", "X-Admin-Pin: 9999"});
  EXPECT_EQ(r.body, "{\"adminPinEnabled\":false,\"hubName\":\"Офис\",\"pinEnabled\":true,\"retentionHours\":24}\n");
  // With no admin PIN everyone with access is admin.
  EXPECT_EQ(hub.Post("/api/queue/pause", "{}", {"X-Scan-Pin: 5555"}).status, 200);

  auto state = hub.Get("/api/state?pin=5555").body;
  EXPECT_EQ(state.find("5555"), std::string::npos);
  EXPECT_EQ(state.find("9999"), std::string::npos);
  // Not even the stored form of a PIN may reach a client, so the state is searched for the name of
  // the hash as well.
  EXPECT_EQ(state.find("pbkdf2"), std::string::npos);
  for (const auto& l : hub.log->Lines()) {
    EXPECT_EQ(l.find("5555"), std::string::npos) << l;
    EXPECT_EQ(l.find("9999"), std::string::npos) << l;
  }
}

// A body of the wrong shape is answered in the words of its readers: the field, and what it
// must be (once the decoder's text of another programming language reached the admin).
TEST(SettingsAPI, AWrongTypeIsNamedInRussian) {
  Hub hub;
  struct Case {
    const char* body;
    const char* error;
  };
  // A field inside defaultSettings is named by its full path, as in defaultSettings.dpi. A body
  // that is no object at all has no field to name, and the text speaks of the request body
  // instead.
  for (const Case& c : {
           Case{R"({"retentionHours":"12"})", "поле retentionHours должно быть целым числом"},
           Case{R"({"hubName":5})", "поле hubName должно быть строкой"},
           Case{R"({"accessPin":1234})", "поле accessPin должно быть строкой"},
           Case{R"({"allowedOrigins":"x"})", "поле allowedOrigins должно быть списком строк"},
           Case{R"({"hostNames":[1]})", "поле hostNames должно быть списком строк"},
           Case{R"({"defaultSettings":{"skipBlankPages":"yes"}})",
                "поле defaultSettings.skipBlankPages должно быть true или false"},
           Case{R"({"defaultSettings":{"dpi":"high"}})", "поле defaultSettings.dpi должно быть целым числом"},
           Case{R"({"defaultSettings":5})", "поле defaultSettings должно быть объектом"},
           Case{"[1]", "тело запроса должно быть объектом JSON"},
       }) {
    auto r = hub.Post("/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(J(r)["error"], c.error) << c.body;
  }
}

TEST(SettingsAPI, ChangesAndLogClearArePushed) {
  Hub hub;
  Watch watch(hub);
  EXPECT_EQ(hub.Post("/api/settings", "{\"accessPin\":null,\"retentionHours\":-1}").status, 200);
  EXPECT_TRUE(watch.Next()) << "even a change of nothing pushes a state";
  // Gives the log a line to lose, so that the wait for an empty log below is answered by the
  // clearing.
  protocol::Logger::Info(hub.log.get(), "TEST", "строка для очистки");
  auto r = hub.Post("/api/logs/clear");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(watch.Until([](const core::Json& s) { return s["logs"].empty(); }));
  EXPECT_EQ(hub.Get("/api/logs/clear").status, 200) << "any method clears";
}

TEST(SettingsAPI, AdminGuard) {
  Hub hub(pinHub());
  // The last row sends the right admin PIN without the access PIN and gets 401, not 403: access is
  // checked first. The first row has both PINs, so its 405 is about the method alone.
  const std::vector<Case> cases = {
      {"settings by GET", "GET", "/api/settings", "", kBoth, 405, "method not allowed\n"},
      {"settings needs admin", "POST", "/api/settings", "{}", kAccess, 403, ""},
      {"logs need admin", "POST", "/api/logs/clear", "", kAccess, 403, ""},
      {"logs need access first", "POST", "/api/logs/clear", "", {"X-Admin-Pin: 9999"}, 401, ""},
  };
  runCases(hub, cases);
}

}  // namespace
}  // namespace pelorix::server::testing
