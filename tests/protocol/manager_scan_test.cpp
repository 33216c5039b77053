// The manager's protocol order and fallback rules, with scripted drivers.
#include "protocol/manager.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace pelorix;
using namespace pelorix::protocol;

namespace {

// A script decides how each protocol driver behaves, and the tests check which drivers the manager
// calls, in what order, and what it reports. protocolOrder gives the list of keys; Scan walks it
// and goes on to the next key only if the failed driver delivered no page, the error isn't a
// device state and the job isn't cancelled. Script::drivers() turns the steps into callbacks that
// record their calls in the same Script. That Script must therefore stay alive and in place while
// the manager uses them.
struct Step {
  int pages = 0;                       // pages handed to OnPage before returning
  std::optional<core::Error> err;      // returned error
  bool cancelDuring = false;           // cancel the job's context while "scanning"
};

// Drivers that follow a script per protocol key and record the order of calls.
struct Script {
  std::map<std::string, Step> steps;
  std::vector<std::string> calls;
  std::vector<ScanSettings> settingsSeen;
  // Needed only with cancelDuring. It is a copy of the context given to Scan, and the test relies
  // on a Cancel through the copy reaching the job.
  std::optional<core::Context> jobCtx;

  // The callbacks look up their step when called, so a test may fill steps after this returns.
  // They capture this, so a copy of the Script would not receive their records.
  ManagerDrivers drivers() {
    ManagerDrivers d;
    for (const char* key : {"wsd", "escl", "brother_native", "wia"}) {
      std::string k = key;
      d.Scanners[k] = [this, k](const core::Context& ctx, const ScannerInfo&, const ProgressCallbacks& cb, Logger*,
                                const ScanSettings& s) -> ScanResult {
        calls.push_back(k);
        settingsSeen.push_back(s);
        // A key without a step gets a default one: success with no pages. A fallback that should
        // not happen therefore ends without an error and fails the tests that expect one.
        Step st = steps[k];
        int n = 0;
        for (int i = 0; i < st.pages; ++i) {
          // Counted before OnPage runs, so a page whose callback fails is still reported: a
          // failure on the first page returns 1, not 0.
          ++n;
          if (cb.OnPage) {
            auto res = cb.OnPage(ScannedPage{"jpeg", "image/jpeg", n, s.DPI, k});
            // The callback's error takes the place of the scripted one and ends the driver at
            // once.
            if (!res.ok()) return {n, res.error()};
          }
        }
        // Cancels after the pages and before returning, so the manager finds the context cancelled
        // when it weighs a fallback.
        if (st.cancelDuring && jobCtx) jobCtx->Cancel();
        if (st.err) return {n, st.err};
        return {n, std::nullopt};
      };
    }
    return d;
  }
};

// An error without the device-state kind, which leaves the manager free to try another protocol.
core::Error plain(const std::string& m) { return core::Error(m); }

ScannerInfo profile(bool wsd, bool br, bool escl, bool wia, int port = 54921, std::string preferred = "auto") {
  ScannerInfo p;
  p.IP = "127.0.3.9";
  p.HasWSD = wsd;
  p.HasNative54921 = br;
  p.HasESCL = escl;
  p.HasWIA = wia;
  p.NativePort = port;
  p.PreferredProtocol = preferred;
  return p;
}

}  // namespace

// With several flags the order is wia, wsd, brother_native, escl. A port other than 0 and 54921
// moves brother_native ahead of wsd: 9100 gives brother_native, wsd. Without flags a preferred
// protocol stands alone, while auto or empty yields the three network protocols. An explicit key
// is kept as written, even an unknown one, and gets no fallback.
TEST(ManagerOrder, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    ScannerInfo info;
    std::string protocol;
    V want;
  } cases[] = {
      {"wsd+brother standard port", profile(true, true, false, false, 54921), "auto", V{"wsd", "brother_native"}},
      {"wsd+brother custom port", profile(true, true, false, false, 9100), "auto", V{"brother_native", "wsd"}},
      {"port 0 is not custom", profile(true, true, false, false, 0), "auto", V{"wsd", "brother_native"}},
      {"wia+escl", profile(false, false, true, true), "auto", V{"wia", "escl"}},
      {"all flags", profile(true, true, true, true), "auto", V{"wia", "wsd", "brother_native", "escl"}},
      {"no flags, preferred escl", profile(false, false, false, false, 54921, "escl"), "auto", V{"escl"}},
      {"no flags, preferred auto", profile(false, false, false, false), "auto", V{"wsd", "brother_native", "escl"}},
      {"no flags, preferred empty", profile(false, false, false, false, 54921, ""), "auto",
       V{"wsd", "brother_native", "escl"}},
      {"no flags, custom port", profile(false, false, false, false, 9100), "auto",
       V{"brother_native", "wsd", "escl"}},
      {"explicit key, no fallback", profile(true, true, true, false), "wsd", V{"wsd"}},
      {"empty protocol means auto", profile(true, false, true, false), "", V{"wsd", "escl"}},
      {"upper case is not auto", profile(true, true, false, false), "AUTO", V{"AUTO"}},
      {"unknown key kept", profile(true, false, false, false), "twain", V{"twain"}},
  };
  for (auto& c : cases) {
    ScanSettings s;
    s.Protocol = c.protocol;
    // Scan normalises settings before its drivers see them, so the table does the same; this turns
    // an empty protocol into auto.
    Normalize(s);
    EXPECT_EQ(protocolOrder(c.info, s), c.want) << c.name;
  }
}

TEST(ManagerScan, NoProfile) {
  Manager m(nullptr, ManagerDrivers{});
  // The null profile must be reported as an error before any driver is looked up, since this
  // manager has none.
  auto r = m.Scan(core::Context::Background(), nullptr, ScanSettings{}, {});
  EXPECT_EQ(r.Pages, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканер не выбран");
}

TEST(ManagerScan, FallsBackBeforeFirstPageAndReportsSwitch) {
  Script sc;
  sc.steps["wsd"] = {0, plain("WSD: нет ответа")};
  sc.steps["brother_native"] = {3, std::nullopt};
  auto log = NewLogger(400);
  Manager m(log, sc.drivers());
  std::vector<std::string> statuses;
  std::vector<std::string> pages;
  ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& s) { statuses.push_back(s); };
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(p.UsedProtocol);
    return core::OK();
  };
  ScanSettings s;  // protocol empty: auto after Normalize
  auto r = m.Scan(core::Context::Background(), profile(true, true, false, false), s, cb);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Pages, 3);
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"wsd", "brother_native"}));
  // The status names the protocol being switched to, and one switch gives one message; the first
  // protocol is not announced.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Переключение на протокол brother_native..."}));
  EXPECT_EQ(pages, (std::vector<std::string>(3, "brother_native")));
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] [SCAN] Протокол wsd не сработал (WSD: нет ответа), пробуем brother_native..."),
            std::string::npos)
      << lines[0];
  // The drivers receive normalised settings.
  ASSERT_FALSE(sc.settingsSeen.empty());
  EXPECT_EQ(sc.settingsSeen[0].Protocol, "auto");
  EXPECT_EQ(sc.settingsSeen[0].DPI, 300);
}

// Each case ends in an error, and wantCalls shows where the manager stopped. In the device-state
// case the order is brother_native, escl; escl has no step, so a wrong fallback would return
// success and fail the check on r.Err. When every protocol fails, the last error is the one
// reported: "a" from wsd is dropped for "b" from escl.
TEST(ManagerScan, FinalFailures) {
  struct Case {
    const char* name;
    ScannerInfo info;
    std::string protocol;
    std::map<std::string, Step> steps;
    std::vector<std::string> wantCalls;
    int wantPages;
    std::string wantErr;
  } cases[] = {
      {"explicit wsd: no fallback", profile(true, true, true, false), "wsd", {{"wsd", {0, plain("wsd down")}}},
       {"wsd"}, 0, "wsd down"},
      {"device state stops fallback", profile(false, true, true, false), "auto",
       {{"brother_native", {0, core::DeviceStateError("Нет бумаги в АПД")}}}, {"brother_native"}, 0,
       "Нет бумаги в АПД"},
      {"wrapped device state stops fallback", profile(false, true, true, false), "auto",
       {{"brother_native",
         {0, core::Wrapf(core::DeviceStateError("занят"), "Brother: {}", core::DeviceStateError("занят"))}}},
       {"brother_native"}, 0, "Brother: занят"},
      {"two pages then failure", profile(true, true, true, false), "auto", {{"wsd", {2, plain("обрыв")}}},
       {"wsd"}, 2, "обрыв"},
      {"every protocol fails: last error, 0 pages", profile(true, false, true, false), "auto",
       {{"wsd", {0, plain("a")}}, {"escl", {0, plain("b")}}}, {"wsd", "escl"}, 0, "b"},
      {"unknown key", profile(true, false, false, false), "twain", {}, {}, 0, "неизвестный протокол: twain"},
  };
  for (auto& c : cases) {
    // A new Script for each case keeps the recorded calls from adding up.
    Script sc;
    sc.steps = c.steps;
    Manager m(nullptr, sc.drivers());
    ScanSettings s;
    s.Protocol = c.protocol;
    auto r = m.Scan(core::Context::Background(), c.info, s, {});
    EXPECT_EQ(sc.calls, c.wantCalls) << c.name;
    EXPECT_EQ(r.Pages, c.wantPages) << c.name;
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Message(), c.wantErr) << c.name;
  }
}

TEST(ManagerScan, KeepsWrappedCauseOfDeviceState) {
  Script sc;
  auto cause = core::DeviceStateError("занят");
  // The wrapper changes the text but must keep the kind, because the manager decides on fallback
  // by kind and callers test it too.
  sc.steps["brother_native"] = {0, core::Wrapf(cause, "Brother: {}", cause)};
  Manager m(nullptr, sc.drivers());
  ScanSettings s;
  s.Protocol = "auto";
  auto r = m.Scan(core::Context::Background(), profile(false, true, true, false), s, {});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(core::ErrorKind::DeviceState));
}

TEST(ManagerScan, UnknownKeyFallsBackLikeAnyFailure) {
  // A preferred key without a driver is tried and fails like any protocol; an explicit key list
  // of one cannot fall back, so the unknown-key text is what the job sees.
  Script sc;
  ManagerDrivers d = sc.drivers();
  // The profile still offers wsd, so the manager tries a key with no driver. The attempt leaves no
  // entry in calls, because the drivers themselves record there.
  d.Scanners.erase("wsd");
  sc.steps["brother_native"] = {1, std::nullopt};
  Manager m(nullptr, d);
  ScanSettings s;
  std::vector<std::string> statuses;
  ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& t) { statuses.push_back(t); };
  auto r = m.Scan(core::Context::Background(), profile(true, true, false, false), s, cb);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Pages, 1);
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"brother_native"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"Переключение на протокол brother_native..."}));
}

TEST(ManagerScan, PageStoreFailureStopsFallback) {
  // OnPage failed on the first page: a page was delivered, so no other protocol may run.
  Script sc;
  // The step has no error of its own, so the failure can come only from OnPage.
  sc.steps["wsd"] = {1, std::nullopt};
  Manager m(nullptr, sc.drivers());
  ProgressCallbacks cb;
  cb.OnPage = [](ScannedPage) -> core::Status { return core::Error("диск заполнен"); };
  auto r = m.Scan(core::Context::Background(), profile(true, true, true, false), ScanSettings{}, cb);
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"wsd"}));
  EXPECT_EQ(r.Pages, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "диск заполнен");
}

TEST(ManagerScan, PageWithoutCallbackStillCountsAsDelivered) {
  Script sc;
  sc.steps["wsd"] = {1, plain("обрыв")};
  Manager m(nullptr, sc.drivers());
  // The empty callbacks mean nobody received the page. The driver's count of 1 must still block
  // the fallback to brother_native, so the decision can't rest on what OnPage saw.
  auto r = m.Scan(core::Context::Background(), profile(true, true, false, false), ScanSettings{}, {});
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"wsd"}));
  EXPECT_EQ(r.Pages, 1);
}

TEST(ManagerScan, CancelledDuringFirstProtocolStops) {
  Script sc;
  auto ctx = core::Context::Background().WithCancel();
  // Must be set before Scan, or the scripted cancel is skipped and the manager would fall back.
  sc.jobCtx = ctx;
  sc.steps["wsd"] = {0, plain("context canceled"), true};
  Manager m(nullptr, sc.drivers());
  std::vector<std::string> statuses;
  ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& t) { statuses.push_back(t); };
  auto r = m.Scan(ctx, profile(true, true, true, false), ScanSettings{}, cb);
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"wsd"}));
  ASSERT_TRUE(r.Err);
  // The driver's own error is passed on, unlike a cancel before the start, where no driver ran and
  // the manager supplies the text.
  EXPECT_EQ(r.Err->Message(), "context canceled");
  EXPECT_TRUE(statuses.empty());
}

TEST(ManagerScan, CancelledBeforeStart) {
  Script sc;
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  Manager m(nullptr, sc.drivers());
  auto r = m.Scan(ctx, profile(true, false, false, false), ScanSettings{}, {});
  EXPECT_TRUE(sc.calls.empty());
  EXPECT_EQ(r.Pages, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");

  // A zero timeout has run out by the time Scan looks, and an expired deadline must give the same
  // message as a cancel.
  auto expired = core::Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  r = m.Scan(expired, profile(true, false, false, false), ScanSettings{}, {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");
}

TEST(ManagerScan, MakesItsOwnLogOf400Lines) {
  Manager m;
  ASSERT_NE(m.Log(), nullptr);
  // Numbers 0 to 400 make 401 entries, one over the limit, so the oldest is dropped and the first
  // line left is number 1.
  for (int i = 0; i < 401; ++i) Logger::Info(m.Log(), "T", "{}", i);
  auto lines = m.Log()->Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_NE(lines.front().find("[T] 1"), std::string::npos);
  auto shared = NewLogger(10);
  // A log passed in is used as it is, not replaced by a new one.
  EXPECT_EQ(NewManager(shared)->Log(), shared.get());
}
