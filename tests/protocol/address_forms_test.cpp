// Addresses as users type them and as devices spell them: one endpoint in several spellings is
// one address; an IPv6 address works with and without brackets.
#include "devsim/escl_device.h"
#include "devsim/wsd_device.h"
#include "protocol/manager.h"
#include "protocol/url.h"
#include "protocol/wsd_probe.h"

#include <gtest/gtest.h>

using namespace pelorix;
using namespace pelorix::protocol;

TEST(AddressForms, SameAddressComparesTheParts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://127.0.0.5/WSD/DEVICE", "http://127.0.0.5:80/WSD/DEVICE", true},
      {"HTTP://127.0.0.5/WSD/DEVICE", "http://127.0.0.5/WSD/DEVICE", true},
      {"https://printer.local/x", "https://PRINTER.local:443/x", true},
      {"http://127.0.0.5", "http://127.0.0.5/", true},
      {"http://[fd00::5]:5357/d", "http://[FD00::5]:5357/d", true},
      {"http://127.0.0.5:5357/WSD/DEVICE", "http://127.0.0.5/WSD/DEVICE", false},  // another port
      {"http://127.0.0.5/WSD/DEVICE", "https://127.0.0.5/WSD/DEVICE", false},     // another scheme
      {"http://127.0.0.5/WSD/DEVICE", "http://127.0.0.5/wsd/device", false},      // paths keep case
      {"http://127.0.0.5/a?x=1", "http://127.0.0.5/a?x=2", false},
      {"not a url", "not a url", true},
      {"not a url", "not a URL", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameAddress(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(AddressForms, HostsAsTypedAndInURLs) {
  EXPECT_EQ(BareHost(" [::1] "), "::1");
  EXPECT_EQ(BareHost("::1"), "::1");
  EXPECT_EQ(BareHost(" 127.0.0.5\t"), "127.0.0.5");
  EXPECT_EQ(URLHost("::1"), "[::1]");
  EXPECT_EQ(URLHost("[::1]"), "[::1]");
  EXPECT_EQ(URLHost("127.0.0.5"), "127.0.0.5");
  EXPECT_EQ(HostOf("http://[fd00::5]:8080/eSCL"), "fd00::5");
  EXPECT_EQ(HostOf("http://127.0.0.5/eSCL"), "127.0.0.5");
  EXPECT_EQ(HostOf("garbage"), "");
}

// The probe of a profile or of "probe by address" with ::1 typed either way finds the eSCL
// simulator on the IPv6 loopback and keeps the address bare in the profile.
TEST(AddressForms, ProbeAcceptsIPv6AsTyped) {
  devsim::ESCLDeviceOptions o;
  o.Port = 0;
  auto dev = devsim::StartESCLDevice("::1", o);
  if (!dev.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << dev.error().Message();
  const std::string base = "http://[::1]:" + std::to_string((*dev)->Port()) + "/eSCL";
  ManagerDrivers d = ManagerDrivers::Defaults();
  d.WSD = nullptr;  // only eSCL matters here; the others would wait out their time-outs
  d.Brother = nullptr;
  d.WebTitle = nullptr;
  Manager m(nullptr, d);
  for (const char* typed : {"::1", "[::1]", " [::1] "}) {
    SCOPED_TRACE(typed);
    ScannerInfo r = m.ProbeIPWithPort(core::Context::Background().WithTimeout(std::chrono::seconds(5)), typed, "",
                                      base, 54921);
    EXPECT_EQ(r.IP, "::1");
    EXPECT_TRUE(r.HasESCL);
    EXPECT_TRUE(r.Online);
    EXPECT_EQ(r.ESCLBaseURL, base);  // the port the hint named stays in the profile
    EXPECT_EQ(r.Name, "Pelorix SimScan E100");
  }
  (*dev)->Stop();

  // Without a hint the guessed base address must carry the brackets too.
  devsim::ESCLDeviceOptions on80;
  on80.Port = 80;
  auto dev80 = devsim::StartESCLDevice("::1", on80);
  if (!dev80.ok()) GTEST_SKIP() << "port 80 of the IPv6 loopback is taken: " << dev80.error().Message();
  ScannerInfo r = m.ProbeIPWithPort(core::Context::Background().WithTimeout(std::chrono::seconds(5)), "::1", "", "",
                                    54921);
  EXPECT_TRUE(r.HasESCL);
  EXPECT_EQ(r.ESCLBaseURL, "http://[::1]/eSCL");
  (*dev80)->Stop();
}

// A hint that names the metadata address with its default port spelled out is the same address
// as the guessed one without it: the device is asked once.
TEST(AddressForms, OneMetadataAddressInTwoSpellingsIsAskedOnce) {
  devsim::WSDDeviceOptions o;
  o.Port = 80;
  o.Discovery = false;
  o.ScannerService = false;  // metadata without a scan service: the probe would go on to the next address
  const std::string ip = "127.0.7.60";
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ProbeWSD(core::Context::Background(), ip, "HTTP://" + ip + ":80/WSD/DEVICE", info, nullptr);
  int metadataGets = 0;
  for (const auto& r : (*dev)->Log().All())
    if (r.Path == "/WSD/DEVICE") ++metadataGets;
  EXPECT_EQ(metadataGets, 1);
  (*dev)->Stop();
}
