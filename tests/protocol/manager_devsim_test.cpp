// The manager with its real drivers and probes against simulated devices on 127.0.3.x.
// Each test has addresses of its own, so the tests may run in parallel.
#include "devsim/brother_device.h"
#include "devsim/escl_device.h"
#include "protocol/manager.h"

#include <gtest/gtest.h>

using namespace pelorix;
using namespace pelorix::protocol;

namespace {

std::unique_ptr<devsim::BrotherDevice> startBrother(const std::string& address, devsim::BrotherDeviceOptions o) {
  o.Address = address;
  if (o.Port == 0) o.Port = 54921;
  auto d = std::make_unique<devsim::BrotherDevice>(o);
  if (!d->Start()) return nullptr;
  return d;
}

struct Recorder {
  std::vector<std::string> statuses;
  std::vector<ScannedPage> pages;
  ProgressCallbacks cb() {
    ProgressCallbacks c;
    c.OnStatus = [this](const std::string& s) { statuses.push_back(s); };
    c.OnPage = [this](ScannedPage p) {
      pages.push_back(std::move(p));
      return core::OK();
    };
    return c;
  }
};

core::Context probeCtx() { return core::Context::Background().WithTimeout(std::chrono::seconds(10)); }

}  // namespace

TEST(ManagerDevsim, ProbeBrotherOnly) {
  devsim::BrotherDeviceOptions o;
  auto dev = startBrother("127.0.3.22", o);
  ASSERT_TRUE(dev) << "cannot bind 127.0.3.22:54921";
  Manager m(NewLogger(400));
  auto r = m.ProbeIP(probeCtx(), "127.0.3.22", "");
  EXPECT_TRUE(r.HasNative54921);
  EXPECT_FALSE(r.HasWSD);
  EXPECT_FALSE(r.HasESCL);
  EXPECT_TRUE(r.Online);
  EXPECT_EQ(r.NativePort, 54921);
  EXPECT_FALSE(r.StatusText.empty());
  EXPECT_EQ(r.Model, "Сетевой сканер 127.0.3.22");
  EXPECT_EQ(r.Name, "Сканер (127.0.3.22)");
}

TEST(ManagerDevsim, ProbeBrotherOnCustomPort) {
  devsim::BrotherDeviceOptions o;
  o.Port = 9100;
  auto dev = startBrother("127.0.3.25", o);
  ASSERT_TRUE(dev);
  Manager m(NewLogger(400));
  auto r = m.ProbeIPWithPort(probeCtx(), " 127.0.3.25 ", "", "", 9100);
  EXPECT_TRUE(r.HasNative54921);
  EXPECT_EQ(r.NativePort, 9100);
  EXPECT_EQ(r.IP, "127.0.3.25");
}

TEST(ManagerDevsim, ProbeSilentAddress) {
  Manager m(NewLogger(400));
  auto r = m.ProbeIP(probeCtx(), "127.0.3.23", "");
  EXPECT_FALSE(r.Online);
  EXPECT_FALSE(r.HasWSD || r.HasNative54921 || r.HasESCL);
  EXPECT_EQ(r.StatusText, "Не отвечает");
  EXPECT_EQ(r.Model, "Сетевой сканер 127.0.3.23");
}

TEST(ManagerDevsim, BrotherNoPaperStopsFallback) {
  devsim::BrotherDeviceOptions o;
  o.Pages = 0;
  o.Ending = devsim::BrotherEnding::NoPaper;
  auto dev = startBrother("127.0.3.31", o);
  ASSERT_TRUE(dev);
  ScannerInfo p;
  p.IP = "127.0.3.31";
  p.HasNative54921 = true;
  p.HasESCL = true;  // nothing listens for eSCL here: a fallback would fail differently
  p.ESCLBaseURL = "http://127.0.3.31/eSCL";
  p.NativePort = 54921;
  Manager m(NewLogger(400));
  Recorder rec;
  auto r = m.Scan(core::Context::Background().WithTimeout(std::chrono::seconds(30)), p, ScanSettings{}, rec.cb());
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(core::ErrorKind::DeviceState)) << r.Err->Message();
  EXPECT_NE(r.Err->Message().find("нет бумаги"), std::string::npos) << r.Err->Message();
  EXPECT_EQ(r.Pages, 0);
  EXPECT_EQ(std::count(rec.statuses.begin(), rec.statuses.end(), "Переключение на протокол escl..."), 0);
  for (auto& line : m.Log()->Lines()) EXPECT_EQ(line.find("eSCL"), std::string::npos) << line;
}

// ---- eSCL scanners on one host, and what the probe keeps of them

std::unique_ptr<devsim::ESCLDevice> startESCL(const std::string& address, devsim::ESCLDeviceOptions o) {
  auto d = devsim::StartESCLDevice(address, o);
  return d.ok() ? std::move(*d) : nullptr;
}

TEST(ManagerDevsim, ESCLProbeKeepsTheFeederSizeAndSerial) {
  devsim::ESCLDeviceOptions o;
  o.AdfMaxWidth = 2400;   // 8 inches
  o.AdfMaxHeight = 4050;  // 13.5 inches
  o.Serial = "CN12345678";
  auto dev = startESCL("127.0.3.41", o);
  ASSERT_TRUE(dev) << "cannot bind 127.0.3.41:80";
  Manager m(NewLogger(400));
  auto r = m.ProbeIP(probeCtx(), "127.0.3.41", "");
  ASSERT_TRUE(r.HasESCL);
  EXPECT_EQ(r.MaxADFWidth1000, 8000);
  EXPECT_EQ(r.MaxADFHeight1000, 13500);
  EXPECT_EQ(r.Serial, "CN12345678");
}

// One address, several scanners under different eSCL paths: the profile of the one at
// /scanner2/eSCL is re-checked while only the one at /eSCL answers.
TEST(ManagerDevsim, RecheckDoesNotMoveAProfileToAnotherScannerOnTheSameHost) {
  devsim::ESCLDeviceOptions o;
  o.MakeAndModel = "Other Scanner";
  auto dev = startESCL("127.0.3.42", o);
  ASSERT_TRUE(dev) << "cannot bind 127.0.3.42:80";
  Manager m(NewLogger(400));
  const std::string own = "http://127.0.3.42/scanner2/eSCL";
  auto r = m.ProbeIPWithPort(probeCtx(), "127.0.3.42", "", own, 54921, {.StayOnESCLBase = true});
  EXPECT_FALSE(r.HasESCL);
  EXPECT_TRUE(r.ESCLBaseURL.empty());
  EXPECT_NE(r.Model, "Other Scanner");
  EXPECT_FALSE(r.Online);
  // Without the option (an address given without a path) the probe takes the scanner that answers.
  auto fresh = m.ProbeIPWithPort(probeCtx(), "127.0.3.42", "", own, 54921);
  EXPECT_TRUE(fresh.HasESCL);
  EXPECT_EQ(fresh.ESCLBaseURL, "http://127.0.3.42/eSCL");
}
