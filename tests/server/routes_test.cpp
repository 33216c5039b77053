// The route table, walked row by row: every route without a PIN, with a wrong one and with the
// right one answers as its row says, so a new route cannot forget its guard; docs/server.md
// lists the same rows; and every way of showing a wrong PIN feeds the guessing throttle.
#include "hub_fixture.h"

#include "core/json.h"
#include "core/text.h"
#include "server/api_error.h"
#include "server/router.h"

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace pelorix::server::testing {
namespace {

const std::string kUnauthorized = "{\"error\":\"Требуется PIN-код доступа\",\"pinRequired\":true}\n";

std::string guardName(Need n) {
  switch (n) {
    case Need::Nothing: return "open";
    case Need::AccessPin: return "access";
    case Need::AdminPin: return "admin";
    case Need::ScanClient: return "scan client";
  }
  return "?";
}

// A path that the row's own pattern takes: one-segment parts become "x", a rest part "x/y/z"
// (so that no more specific pattern takes it instead).
std::string concretePath(std::string pattern) {
  if (pattern.ends_with("/")) pattern += "{rest...}";
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out += pattern[i++];
      continue;
    }
    size_t close = pattern.find('}', i);
    bool rest = pattern.compare(close - 3, 3, "...") == 0;
    out += rest ? "x/y/z" : "x";
    i = close + 1;
  }
  return out;
}

std::string methodFor(const Server::RouteRow& row) { return std::string(row.method) == "*" ? "GET" : row.method; }

// The answer's status line only: enough for routes that stream (the event stream) or run long.
long statusOf(int port, const std::string& method, const std::string& path, const std::vector<std::string>& headers) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.4.1\r\nContent-Length: 0\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  RawClient c(port, req + "\r\n");
  std::string head = c.Head(10s);
  if (head.size() < 12) return 0;
  return std::strtol(head.substr(9, 3).c_str(), nullptr, 10);
}

bool isGuardRefusal(const Resp& r) {
  return r.status == 401 || (r.status == 403 && r.body.find("\"adminRequired\":true") != std::string::npos);
}

HubConfig walkHub() {
  HubConfig cfg{.accessPIN = "1234", .adminPIN = "9999"};
  cfg.pinPolicy = PinPolicy{.freeFailures = 1000000};  // the walk shows many wrong PINs on purpose
  cfg.discover = [](const core::Context&, bool, std::function<void(const std::string&)>) {
    return std::vector<protocol::ScannerInfo>{};
  };
  cfg.probe = [](const core::Context&, const std::string& ip, const std::string&, const std::string&, int) {
    protocol::ScannerInfo s;
    s.IP = ip;
    return s;
  };
  return cfg;
}

TEST(RouteTable, ConcretePathsReachTheirOwnRow) {
  Router router;
  for (const auto& row : Server::Routes()) router.Add({row.method, row.pattern, row.guard, row.answers, nullptr});
  for (const auto& row : Server::Routes()) {
    std::string pattern;
    const Route* hit = router.Match(concretePath(row.pattern), &pattern, methodFor(row));
    ASSERT_NE(hit, nullptr) << row.method << " " << row.pattern;
    EXPECT_EQ(hit->pattern, row.pattern) << concretePath(row.pattern);
    EXPECT_EQ(hit->method, row.method) << row.pattern;
  }
}

TEST(RouteTable, EveryRowAnswersAsItsGuardSays) {
  Hub hub(walkHub());
  const std::vector<std::string> none, wrongAccess{"X-Scan-Pin: 0000"}, access{"X-Scan-Pin: 1234"},
      wrongAdmin{"X-Scan-Pin: 1234", "X-Admin-Pin: 0000"}, both{"X-Scan-Pin: 1234", "X-Admin-Pin: 9999"};
  for (const auto& row : Server::Routes()) {
    const std::string m = methodFor(row), path = concretePath(row.pattern);
    const std::string what = m + " " + path + " (" + row.pattern + ", " + guardName(row.guard.need) + ")";
    auto ask = [&](const std::vector<std::string>& h) { return hub.Do(m, path, "", h); };
    switch (row.guard.need) {
      case Need::Nothing:
        EXPECT_FALSE(isGuardRefusal(ask(none))) << what;
        break;
      case Need::AccessPin: {
        auto r = ask(none);
        EXPECT_EQ(r.status, 401) << what;
        EXPECT_EQ(r.body, kUnauthorized) << what;
        EXPECT_EQ(ask(wrongAccess).status, 401) << what;
        EXPECT_EQ(hub.Do(m, path + "?pin=0000").status, 401) << what;
        break;
      }
      case Need::AdminPin: {
        EXPECT_EQ(ask(none).status, 401) << what;
        EXPECT_EQ(ask(wrongAccess).status, 401) << what;
        EXPECT_EQ(ask({"X-Admin-Pin: 9999"}).status, 401) << what << ": the admin PIN alone is not access";
        std::string refusal = row.guard.adminRefusal.empty() ? "Требуются права администратора"
                                                             : std::string(row.guard.adminRefusal);
        std::string forbidden = "{\"adminRequired\":true,\"error\":\"" + refusal + "\"}\n";
        for (const auto& h : {access, wrongAdmin}) {
          auto r = ask(h);
          EXPECT_EQ(r.status, 403) << what;
          EXPECT_EQ(r.body, forbidden) << what;
        }
        EXPECT_EQ(hub.Do(m, path + "?pin=1234&adminPin=0000").status, 403) << what;
        break;
      }
      case Need::ScanClient:
        // The walk's hub has the eSCL server off: such rows serve nothing to anyone.
        EXPECT_EQ(ask(none).status, 404) << what;
        EXPECT_EQ(ask(both).status, 404) << what;
        break;
    }
    // With the right PINs the handler runs: whatever it answers, it is no guard's refusal.
    long st = statusOf(hub.server->Port(), m, path, both);
    EXPECT_NE(st, 0) << what;
    EXPECT_NE(st, 401) << what;
    if (st == 403) {
      EXPECT_FALSE(isGuardRefusal(ask(both))) << what;
    }
    if (row.guard.need != Need::Nothing) {
      long byQuery = statusOf(hub.server->Port(), m, path + "?pin=1234&adminPin=9999", {});
      EXPECT_NE(byQuery, 401) << what;
      EXPECT_NE(byQuery, 0) << what;
    }
  }
}

// A method that no row of a path takes answers 405, but only behind the weakest guard of the
// path's rows.
TEST(RouteTable, UnlistedMethodsAnswer405BehindTheWeakestGuard) {
  Hub hub(walkHub());
  std::map<std::string, Need> weakest;
  std::set<std::string> takesAny;
  for (const auto& row : Server::Routes()) {
    if (std::string(row.method) == "*") takesAny.insert(row.pattern);
    auto [it, fresh] = weakest.try_emplace(row.pattern, row.guard.need);
    if (!fresh && static_cast<int>(row.guard.need) < static_cast<int>(it->second)) it->second = row.guard.need;
  }
  int checked = 0;
  for (const auto& [pattern, need] : weakest) {
    if (takesAny.count(pattern)) continue;
    std::string path = concretePath(pattern);
    ++checked;
    if (need != Need::Nothing) EXPECT_EQ(hub.Do("PATCH", path).status, 401) << pattern;
    if (need == Need::AdminPin) EXPECT_EQ(hub.Do("PATCH", path, "", {"X-Scan-Pin: 1234"}).status, 403) << pattern;
    auto r = hub.Do("PATCH", path, "", {"X-Scan-Pin: 1234", "X-Admin-Pin: 9999"});
    EXPECT_EQ(r.status, 405) << pattern;
    EXPECT_EQ(r.body, "method not allowed\n") << pattern;
  }
  EXPECT_GE(checked, 5);
}

// Only the client's files and the PIN status are open; anything else that is open by mistake
// shows here before it shows in the field.
TEST(RouteTable, OnlyTheClientAndThePinStatusAreOpen) {
  std::set<std::string> open;
  for (const auto& row : Server::Routes())
    if (row.guard.need == Need::Nothing) open.insert(row.pattern);
  EXPECT_EQ(open, (std::set<std::string>{"/{file...}", "/api/auth/status"}));
}

TEST(RouteTable, DocsListEveryRow) {
  std::string doc = SourceFile("docs/server.md");
  auto start = doc.find("\n## Routes\n");
  ASSERT_NE(start, std::string::npos) << "docs/server.md has a Routes section";
  auto end = doc.find("\n## ", start + 1);
  std::istringstream in(doc.substr(start, end == std::string::npos ? std::string::npos : end - start));
  using Row = std::tuple<std::string, std::string, std::string, std::string, bool>;
  std::set<Row> documented, table;
  std::string l;
  while (std::getline(in, l)) {
    // "| METHOD | `PATTERN` | GUARD | ANSWERS | CHANGES | what |"
    auto cells = core::Split(l, '|');
    if (cells.size() < 7 || !cells[0].empty()) continue;
    for (auto& c : cells) c = std::string(core::TrimSpace(c));
    if (cells[2].size() < 2 || cells[2].front() != '`' || cells[2].back() != '`') continue;
    documented.insert({cells[1], cells[2].substr(1, cells[2].size() - 2), cells[3], cells[4], cells[5] == "yes"});
  }
  for (const auto& row : Server::Routes())
    table.insert({row.method, row.pattern, guardName(row.guard.need), row.answers == Answers::File ? "file" : "json",
                  row.guard.changes});
  for (const auto& r : table)
    EXPECT_TRUE(documented.count(r)) << "docs/server.md lacks: " << std::get<0>(r) << " " << std::get<1>(r) << " "
                                     << std::get<2>(r) << " " << std::get<3>(r);
  for (const auto& r : documented)
    EXPECT_TRUE(table.count(r)) << "docs/server.md lists a route the table lacks: " << std::get<0>(r) << " "
                                << std::get<1>(r) << " " << std::get<2>(r) << " " << std::get<3>(r);
}

struct WrongPinCase {
  std::string name, method, path, body;
  std::vector<std::string> headers;
  long status;
};

// Every place a PIN can be shown counts its misses: after the free ones, the next wrong PIN
// from that address waits before it is judged.
TEST(RouteTable, EveryWayOfShowingAWrongPinIsThrottled) {
  const std::vector<WrongPinCase> cases = {
      {"access header", "GET", "/api/state", "", {"X-Scan-Pin: 0000"}, 401},
      {"access query", "GET", "/api/state?pin=0000", "", {}, 401},
      {"admin header", "POST", "/api/queue/pause", "{}", {"X-Scan-Pin: 1234", "X-Admin-Pin: 0000"}, 403},
      {"admin query", "POST", "/api/queue/pause?adminPin=0000", "{}", {"X-Scan-Pin: 1234"}, 403},
      {"admin header on a profile change", "DELETE", "/api/profiles/x", "", {"X-Scan-Pin: 1234", "X-Admin-Pin: 0000"},
       403},
      {"admin login body", "POST", "/api/auth/admin", "{\"adminPin\":\"0000\"}", {"X-Scan-Pin: 1234"}, 403},
  };
  for (const auto& c : cases) {
    HubConfig cfg{.accessPIN = "1234", .adminPIN = "9999"};
    cfg.pinPolicy = PinPolicy{.freeFailures = 2, .baseDelay = 600ms, .maxDelay = 1000ms};
    Hub hub(cfg);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(hub.Do(c.method, c.path, c.body, c.headers).status, c.status) << c.name;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hub.Do(c.method, c.path, c.body, c.headers).status, c.status) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms) << c.name << ": the third miss waits";
  }
}

}  // namespace
}  // namespace pelorix::server::testing

namespace pelorix::server::testing {
namespace {

struct KindCase {
  core::ErrorKind kind;
  int status;
  bool plainInJson, plainInFile;
  const char* flag;
};

// Each error kind, in a JSON route and in a file route: its status and its form.
TEST(ErrorAnswers, EachKindHasOneStatusAndForm) {
  using K = core::ErrorKind;
  namespace R = refusal;
  const std::vector<KindCase> cases = {
      {K::Invalid, 400, false, true, nullptr},          {R::BadTarget, 400, true, true, nullptr},
      {R::Unauthenticated, 401, false, false, "pinRequired"}, {R::Forbidden, 403, false, false, "adminRequired"},
      {R::WrongSecret, 403, false, true, "isAdmin"},    {K::NotFound, 404, false, true, nullptr},
      {R::NoSuchTarget, 404, true, true, nullptr},      {R::Unsupported, 405, true, true, nullptr},
      {R::Busy, 503, false, true, nullptr},             {R::TooMany, 429, false, true, nullptr},
      {K::Generic, 500, false, true, nullptr},          {K::DeviceState, 500, false, true, nullptr},
      {K::Canceled, 500, false, true, nullptr},         {K::DeadlineExceeded, 500, false, true, nullptr},
  };
  for (const auto& c : cases) {
    core::Error e("x", c.kind);
    auto json = AnswerFor(e, Answers::Json), file = AnswerFor(e, Answers::File);
    int k = static_cast<int>(c.kind);
    EXPECT_EQ(json.status, c.status) << k;
    EXPECT_EQ(file.status, c.status) << k;
    EXPECT_EQ(json.plain, c.plainInJson) << k;
    EXPECT_EQ(file.plain, c.plainInFile) << k;
    EXPECT_STREQ(json.flag ? json.flag : "", c.flag ? c.flag : "") << k;
  }
  // The outermost kind decides: a handler says what a refusal from below means to its caller.
  core::Error below("сканер не найден", core::ErrorKind::NotFound);
  EXPECT_EQ(AnswerFor(core::WithKind(below, core::ErrorKind::Invalid), Answers::Json).status, 400);
  EXPECT_EQ(core::WithKind(below, core::ErrorKind::Invalid).Message(), "сканер не найден");
}

}  // namespace
}  // namespace pelorix::server::testing
