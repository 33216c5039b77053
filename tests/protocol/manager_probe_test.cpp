// The probe's parallel checks and the merge of their answers, with scripted probes.
#include "protocol/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace pelorix;
using namespace pelorix::protocol;

namespace {

// Scripted probes stand in for the network, so the tests see only how the manager starts its
// checks and merges what they return. scripted() binds four callbacks to one Answers; the manager
// calls them during a probe, and the test reads the recorded arguments after it returns. The
// checks run in parallel without a lock here, which works because each callback writes recording
// fields that no other callback touches. In the merge WSD wins over eSCL and eSCL over Brother,
// while the web title only fills a name or model still at its placeholder.
struct Answers {
  std::optional<ScannerInfo> wsd, brother, escl;  // none: that protocol stays silent
  std::string title;
  // What the probes were asked.
  std::string seenIP, seenWSDHint, seenESCLHint;
  int seenPort = 0;
};

// The callbacks hold a by reference, so it must outlive the manager that uses them. The answers
// are read at call time, and a false return leaves out as the manager prepared it.
ManagerDrivers scripted(Answers& a) {
  ManagerDrivers d;
  d.WSD = [&a](const core::Context&, const std::string& ip, const std::string& hint, ScannerInfo& out, Logger*) {
    a.seenIP = ip;
    a.seenWSDHint = hint;
    if (!a.wsd) return false;
    // The manager must fill in the address before it calls the probe. EXPECT is used because a
    // fatal ASSERT returns no value and can't compile in a lambda that returns bool.
    EXPECT_EQ(out.IP, ip);
    // Replaces the whole record, including the address just checked, so the manager has to pick
    // fields from it rather than adopt it as the result.
    out = *a.wsd;
    return true;
  };
  d.Brother = [&a](const core::Context&, const std::string& ip, int port, ScannerInfo& out, Logger*) {
    a.seenPort = port;
    // Checked before the silent case, so the port must be prepared even when nothing answers.
    EXPECT_EQ(out.NativePort, port);
    if (!a.brother) return false;
    out = *a.brother;
    return true;
  };
  d.ESCL = [&a](const core::Context&, const std::string&, const std::string& hint, ScannerInfo& out, Logger*) {
    a.seenESCLHint = hint;
    if (!a.escl) return false;
    out = *a.escl;
    return true;
  };
  d.WebTitle = [&a](const core::Context&, const std::string&) { return a.title; };
  return d;
}

// Sizes are in thousandths of an inch, so 8500 is 8.5 inches. The values differ from those of the
// other two answers, so a merged field shows where it came from. The false SupportsADF and the
// empty StatusText test that a WSD answer overrides defaults even with "nothing" values.
ScannerInfo wsdAnswer() {
  ScannerInfo w;
  w.WSDDeviceURL = "http://127.0.3.20:5357/dev";
  w.WSDScanURL = "http://127.0.3.20:5357/scan";
  w.SupportsPlaten = true;
  w.SupportsADF = false;
  w.SupportsDuplex = true;
  w.MaxPlatenWidth1000 = 8500;
  w.MaxPlatenHeight1000 = 11690;
  w.MaxADFWidth1000 = 8400;
  w.MaxADFHeight1000 = 14000;
  w.SupportedDPIs = {200, 300};
  w.Model = "WSD Model";
  w.Name = "WSD Name";
  w.Manufacturer = "Acme";
  w.Serial = "SN1";
  w.StatusText = "";
  return w;
}

// Model is set only to prove that the merge ignores it. The platen of 8300 lies between the WSD
// and eSCL values, so the winner can be told apart from either.
ScannerInfo brotherAnswer() {
  ScannerInfo b;
  b.NativePort = 54921;
  b.SupportsADF = true;
  b.MaxPlatenWidth1000 = 8300;
  b.MaxPlatenHeight1000 = 11600;
  b.StatusText = "Готов (Brother 54921)";
  b.Model = "never copied";
  return b;
}

// The empty Name checks that a blank text doesn't erase the placeholder, unlike the WSD status,
// which is copied even when blank.
ScannerInfo esclAnswer() {
  ScannerInfo e;
  e.ESCLBaseURL = "http://127.0.3.20:80/eSCL";
  e.SupportsPlaten = true;
  e.SupportsADF = false;
  e.SupportsDuplex = false;
  e.MaxPlatenWidth1000 = 8000;
  e.MaxPlatenHeight1000 = 11000;
  e.SupportedDPIs = {75, 150};
  e.Model = "eSCL Model";
  e.Name = "";
  return e;
}

}  // namespace

TEST(ManagerProbe, SilentAddress) {
  Answers a;
  Manager m(nullptr, scripted(a));
  // Covers two clean-ups at once: blanks and the tab around the address are trimmed, and port 0
  // becomes 54921 before the Brother probe sees it.
  auto r = m.ProbeIPWithPort(core::Context::Background(), "  203.0.113.30 \t", "", "", 0);
  EXPECT_EQ(a.seenIP, "203.0.113.30");
  EXPECT_EQ(a.seenPort, 54921);
  EXPECT_EQ(r.IP, "203.0.113.30");
  EXPECT_EQ(r.Name, "Сканер (203.0.113.30)");
  EXPECT_EQ(r.Model, "Сетевой сканер 203.0.113.30");
  EXPECT_FALSE(r.Online);
  EXPECT_EQ(r.StatusText, "Не отвечает");
  EXPECT_EQ(r.Icon, "mfp");
  EXPECT_TRUE(r.SupportsPlaten);
  EXPECT_TRUE(r.SupportsADF);
  EXPECT_EQ(r.NativePort, 54921);
  EXPECT_TRUE(r.DiscoverySource.empty());
  EXPECT_GT(r.LastCheckedUnix, 1700000000);
  // The ID is the address with dots turned into underscores plus four more characters. Only their
  // number is checked, not their value.
  ASSERT_EQ(r.ID.size(), std::string("prof_203_0_113_30_").size() + 4);
  EXPECT_EQ(r.ID.rfind("prof_203_0_113_30_", 0), 0u);
  auto lines = m.Log()->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO] [PROBE] Проверка 203.0.113.30 (WSD + Brother TCP:54921 + eSCL)..."),
            std::string::npos);
  EXPECT_NE(lines[1].find("Результат 203.0.113.30: WSD=false, 54921=false, eSCL=false, "
                          "model=Сетевой сканер 203.0.113.30"),
            std::string::npos)
      << lines[1];
}

TEST(ManagerProbe, HintsAndPortReachTheirProbes) {
  Answers a;
  Manager m(nullptr, scripted(a));
  m.ProbeIPWithPort(core::Context::Background(), "127.0.3.20", "http://h/wsd", "http://h/eSCL", 9100);
  EXPECT_EQ(a.seenWSDHint, "http://h/wsd");
  EXPECT_EQ(a.seenESCLHint, "http://h/eSCL");
  EXPECT_EQ(a.seenPort, 9100);
  Answers b;
  Manager m2(nullptr, scripted(b));
  // This shorter call takes no eSCL hint and no port, so the probes must get an empty hint and the
  // standard port.
  m2.ProbeIP(core::Context::Background(), "127.0.3.20", "http://h/wsd");
  EXPECT_EQ(b.seenWSDHint, "http://h/wsd");
  EXPECT_EQ(b.seenESCLHint, "");
  EXPECT_EQ(b.seenPort, 54921);
}

TEST(ManagerProbe, WSDOnly) {
  Answers a;
  a.wsd = wsdAnswer();
  // A title is offered although WSD names the device, to show that it replaces neither the name
  // nor the model.
  a.title = "Web Title";
  Manager m(nullptr, scripted(a));
  auto r = m.ProbeIP(core::Context::Background(), "127.0.3.20", "");
  EXPECT_TRUE(r.HasWSD);
  EXPECT_FALSE(r.HasNative54921);
  EXPECT_FALSE(r.HasESCL);
  EXPECT_TRUE(r.Online);
  EXPECT_EQ(r.WSDScanURL, "http://127.0.3.20:5357/scan");
  EXPECT_FALSE(r.SupportsADF);  // the WSD answer overrides the optimistic default
  EXPECT_TRUE(r.SupportsDuplex);
  EXPECT_EQ(r.MaxADFWidth1000, 8400);
  EXPECT_EQ(r.SupportedDPIs, (std::vector<int>{200, 300}));
  EXPECT_EQ(r.Model, "WSD Model");
  EXPECT_EQ(r.Name, "WSD Name");  // a probe-supplied name is not replaced by the title
  EXPECT_EQ(r.Serial, "SN1");
  EXPECT_EQ(r.StatusText, "");  // copied even when empty
}

TEST(ManagerProbe, WSDWithEmptyTextsKeepsPlaceholdersAndTitleFills) {
  Answers a;
  a.wsd = wsdAnswer();
  a.wsd->Model = a.wsd->Name = "";
  // An empty list must not wipe the default resolutions, so the five standard values are expected
  // below.
  a.wsd->SupportedDPIs.clear();
  a.title = "MFC-Title";
  Manager m(nullptr, scripted(a));
  auto r = m.ProbeIP(core::Context::Background(), "127.0.3.20", "");
  EXPECT_EQ(r.Model, "MFC-Title");
  EXPECT_EQ(r.Name, "MFC-Title");
  EXPECT_EQ(r.SupportedDPIs, (std::vector<int>{100, 150, 200, 300, 600}));
}

TEST(ManagerProbe, ESCLOnly) {
  Answers a;
  a.escl = esclAnswer();
  Manager m(nullptr, scripted(a));
  auto r = m.ProbeIP(core::Context::Background(), "127.0.3.21", "");
  EXPECT_TRUE(r.HasESCL);
  EXPECT_TRUE(r.Online);
  EXPECT_EQ(r.StatusText, "Готов (eSCL)");
  EXPECT_EQ(r.ESCLBaseURL, "http://127.0.3.20:80/eSCL");
  EXPECT_FALSE(r.SupportsADF);
  EXPECT_EQ(r.MaxPlatenWidth1000, 8000);
  EXPECT_EQ(r.SupportedDPIs, (std::vector<int>{75, 150}));
  EXPECT_EQ(r.Model, "eSCL Model");
  EXPECT_EQ(r.Name, "Сканер (127.0.3.21)");  // empty eSCL name keeps the placeholder
}

TEST(ManagerProbe, BrotherOnly) {
  Answers a;
  a.brother = brotherAnswer();
  // The answer repeats the port passed to the probe. The status text still says 54921, since it is
  // taken from the answer as it is.
  a.brother->NativePort = 9100;
  Manager m(nullptr, scripted(a));
  auto r = m.ProbeIPWithPort(core::Context::Background(), "127.0.3.22", "", "", 9100);
  EXPECT_TRUE(r.HasNative54921);
  EXPECT_TRUE(r.Online);
  EXPECT_EQ(r.NativePort, 9100);
  EXPECT_EQ(r.StatusText, "Готов (Brother 54921)");
  EXPECT_EQ(r.MaxPlatenWidth1000, 8300);
  EXPECT_EQ(r.Model, "Сетевой сканер 127.0.3.22");  // Brother never names the model
}

TEST(ManagerProbe, WSDDecidesOverBrotherAndESCL) {
  Answers a;
  a.wsd = wsdAnswer();
  a.brother = brotherAnswer();
  a.escl = esclAnswer();
  Manager m(nullptr, scripted(a));
  auto r = m.ProbeIP(core::Context::Background(), "127.0.3.20", "");
  EXPECT_TRUE(r.HasWSD && r.HasNative54921 && r.HasESCL);
  EXPECT_EQ(r.MaxPlatenWidth1000, 8500);
  // The empty WSD status wins over both ready texts, so emptiness doesn't count as "no answer"
  // here.
  EXPECT_EQ(r.StatusText, "");
  EXPECT_EQ(r.Model, "WSD Model");
  // Losing the merge of capabilities doesn't drop the eSCL address.
  EXPECT_EQ(r.ESCLBaseURL, "http://127.0.3.20:80/eSCL");
}

TEST(ManagerProbe, ESCLStatusReplacesBrotherStatus) {
  Answers a;
  a.brother = brotherAnswer();
  a.escl = esclAnswer();
  Manager m(nullptr, scripted(a));
  auto r = m.ProbeIP(core::Context::Background(), "127.0.3.20", "");
  EXPECT_EQ(r.StatusText, "Готов (eSCL)");
  EXPECT_FALSE(r.SupportsADF);  // eSCL merges after Brother
  EXPECT_EQ(r.MaxPlatenWidth1000, 8000);
}

TEST(ManagerProbe, ChecksRunInParallel) {
  // Each check waits until all four have started: a sequential probe would never finish.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto barrier = [&] {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    // wait_for returns the predicate's value, so a sequential probe fails the test instead of
    // hanging: the first three checks time out with started at 1, 2 and 3, the fourth sees 4 at
    // once, and passed ends at 1.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == 4; });
  };
  ManagerDrivers d;
  // Atomic because the additions happen after barrier() has released the mutex, possibly on
  // several threads at once.
  std::atomic<int> passed{0};
  d.WSD = [&](const core::Context&, const std::string&, const std::string&, ScannerInfo&, Logger*) {
    passed += barrier();
    return false;
  };
  // The WSD and eSCL callbacks share a signature; the copy captures the same references, so it
  // counts towards the same four.
  d.ESCL = d.WSD;
  d.Brother = [&](const core::Context&, const std::string&, int, ScannerInfo&, Logger*) {
    passed += barrier();
    return false;
  };
  d.WebTitle = [&](const core::Context&, const std::string&) {
    passed += barrier();
    return std::string();
  };
  Manager m(nullptr, d);
  m.ProbeIP(core::Context::Background(), "127.0.3.20", "");
  EXPECT_EQ(passed.load(), 4);
}

// The tag matches in any case and with attributes, and the text is trimmed. An empty first title
// ends the search even if a second has text. A title of 79 characters is kept whole, while one of
// 80 is rejected rather than cut.
TEST(WebTitle, Extract) {
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<html><head><title>MFC-L2700DW</title></head>", "MFC-L2700DW"},
      {"<TITLE lang=\"en\">\n  Brother HL  \n</TITLE>", "Brother HL"},
      {"<title></title><title>second</title>", ""},
      {"<title>   </title>", ""},
      {"<title>A &amp; B</title>", "A &amp; B"},  // references are not decoded
      {"<title>" + std::string(79, 'x') + "</title>", std::string(79, 'x')},
      {"<title>" + std::string(80, 'x') + "</title>", ""},
      {"<title>unterminated", ""},
      {"no title", ""},
  };
  for (auto& c : cases) EXPECT_EQ(extractWebTitle(c.html), c.want) << c.html;
}
