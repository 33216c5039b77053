// The eSCL driver against simulated devices that behave as real ones are known to: each case
// names the device (or the public client's note) that showed the behaviour.
#include "devsim/escl_device.h"
#include "imgproc/imgproc.h"
#include "protocol/color_plan.h"
#include "protocol/escl.h"
#include "protocol/xml.h"
#include "scan_recorder.h"

#include <gtest/gtest.h>

namespace pelorix::protocol {
namespace {

using devsim::ESCLDeviceOptions;
using devsim::Request;
using testing::ScanRecorder;

ESCLTiming fast() {
  ESCLTiming t;
  t.Retry = std::chrono::milliseconds(20);
  return t;
}

ScanSettings job(std::string source, std::string color = "color", std::string paper = "a4") {
  ScanSettings s;
  s.Source = std::move(source);
  s.ColorMode = std::move(color);
  s.PaperSize = std::move(paper);
  s.DPI = 300;
  return s;
}

struct Run {
  ScanResult result;
  ScanRecorder rec;
  std::vector<Request> reqs;
  std::vector<Request> named(const std::string& method, const std::string& suffix) const {
    std::vector<Request> out;
    for (const auto& r : reqs)
      if (r.Method == method && r.Path.size() >= suffix.size() &&
          r.Path.compare(r.Path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    return out;
  }
};

std::unique_ptr<Run> scan(ESCLDeviceOptions o, const ScanSettings& s, ScannerInfo info = {}) {
  o.Port = 0;
  auto dev = devsim::StartESCLDevice(testing::FreePortAddress(), o);
  EXPECT_TRUE(dev.ok());
  if (!dev.ok()) return nullptr;
  auto run = std::make_unique<Run>();
  info.IP = testing::FreePortAddress();
  info.ESCLBaseURL = (*dev)->BaseURL();
  run->result = ScanESCLWithTiming(core::Context::Background(), info, run->rec.Callbacks(), nullptr, s, fast());
  (*dev)->Stop();
  run->reqs = (*dev)->Log().All();
  return run;
}

// Fraction of pixels of a decoded page that are neither near black nor near white.
double midTones(const imgproc::Image& img) {
  size_t mid = 0;
  for (uint8_t p : img.Pixels) mid += p > 40 && p < 215;
  return double(mid) / double(img.Pixels.size());
}

// Devices whose capabilities offer no BlackAndWhite1 (sane-airscan drops the mode for every
// JPEG device) accept a 1-bit job and then answer NextDocument with an empty 200.
TEST(ESCLDevices, BlackAndWhiteOnADeviceWithoutOneBitModeScansGreyAndThresholds) {
  ESCLDeviceOptions o;
  o.ColorModes = {"Grayscale8", "RGB24"};
  auto run = scan(o, job("platen", "bw"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  ASSERT_EQ(run->rec.pages.size(), 1u);
  auto posts = run->named("POST", "/ScanJobs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(XMLFirst(posts[0].Body, "ColorMode"), "Grayscale8");
  const ScannedPage& p = run->rec.pages[0];
  EXPECT_EQ(p.MimeType, "image/jpeg");
  auto img = imgproc::decodeJPEG(p.Data);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Channels, 1);
  EXPECT_LT(midTones(*img), 0.05);  // only JPEG ringing stays between black and white
}

TEST(ESCLDevices, GreyOnAColourOnlyDeviceAsksColourAndDropsIt) {
  ESCLDeviceOptions o;
  o.ColorModes = {"RGB24"};
  auto run = scan(o, job("platen", "grayscale"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(XMLFirst(run->named("POST", "/ScanJobs").at(0).Body, "ColorMode"), "RGB24");
  auto img = imgproc::decodeJPEG(run->rec.pages.at(0).Data);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Channels, 1);
}

TEST(ESCLDevices, ModeTheDeviceOffersIsAskedAsItIs) {
  auto run = scan(ESCLDeviceOptions{}, job("platen", "bw"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(XMLFirst(run->named("POST", "/ScanJobs").at(0).Body, "ColorMode"), "BlackAndWhite1");
}

struct BodyCase {
  std::string name;
  std::string format;
  std::string contentType;
  std::string error;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
class ESCLPageBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ESCLPageBodies, WhatCannotBecomeAPageIsARussianError) {
  ESCLDeviceOptions o;
  o.PageFormat = GetParam().format;
  o.PageContentType = GetParam().contentType;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(), GetParam().error);
  EXPECT_EQ(run->result.Pages, 0);
  EXPECT_TRUE(run->rec.pages.empty());
  EXPECT_EQ(run->named("DELETE", "/ScanJobs/1").size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(
    Bodies, ESCLPageBodies,
    ::testing::Values(
        BodyCase{"Empty", "empty", "image/jpeg", "eSCL вернул пустую страницу #1 (0 байт) — сканер не выдал изображение"},
        BodyCase{"PDF", "pdf", "application/pdf", "eSCL вернул PDF вместо изображения страницы #1: сканер не выдал JPEG"},
        BodyCase{"HTML", "html", "text/html",
                 "eSCL вернул не изображение вместо страницы #1 (Content-Type: text/html)"}));

TEST(ESCLDevices, PageBytesDecideTheMediaTypeWhenTheContentTypeIsNoImageType) {
  std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(200, 'x');
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'x');
  EXPECT_EQ(esclPageMediaType("application/octet-stream", jpeg), "image/jpeg");
  EXPECT_EQ(esclPageMediaType("text/plain", png), "image/png");
  EXPECT_EQ(esclPageMediaType("", png), "image/png");
  EXPECT_EQ(esclPageMediaType("Image/PNG; x=y", jpeg), "Image/PNG");  // an image type is believed
  EXPECT_EQ(esclPageMediaType("application/pdf", "%PDF-1.4" + std::string(200, ' ')), "");
}

// The feeder of this device is shorter than the profile's default feeder area: the job
// region follows the device's own maximum for the chosen source.
TEST(ESCLDevices, RegionNeverExceedsTheChosenSourcesMaximum) {
  ESCLDeviceOptions o;
  o.AdfMaxWidth = 2400;
  o.AdfMaxHeight = 3000;
  auto run = scan(o, job("adf", "color", "legal"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  const Request post = run->named("POST", "/ScanJobs").at(0);
  EXPECT_EQ(XMLFirst(post.Body, "Width"), "2400");
  EXPECT_EQ(XMLFirst(post.Body, "Height"), "3000");
}

// HP Color LaserJet MFP M182 names its job at "https://[FD00:443/eSCL/ScanJobs/..." (a cut
// IPv6 host, sane-airscan issue 180); others name a host the hub cannot reach. The job is on
// the host the hub posted to, and is deleted there.
TEST(ESCLDevices, LocationHostIsIgnoredOnlyItsPathCounts) {
  for (std::string mode : {"bogus-host", "truncated-ipv6"}) {
    SCOPED_TRACE(mode);
    ESCLDeviceOptions o;
    o.Location = mode;
    auto run = scan(o, job("adf"));
    ASSERT_TRUE(run);
    ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
    EXPECT_EQ(run->rec.pages.size(), 3u);
    EXPECT_EQ(run->named("DELETE", "/ScanJobs/1").size(), 1u);
  }
  EXPECT_EQ(esclJobURL("http://127.0.1.1:8080/eSCL/ScanJobs", "https://[FD00:443/eSCL/ScanJobs/85kj"),
            "http://127.0.1.1:8080/eSCL/ScanJobs/85kj");
  EXPECT_EQ(esclJobURL("http://127.0.1.1/eSCL/ScanJobs", "http://localhost/eSCL/ScanJobs/7?x=1"),
            "http://127.0.1.1/eSCL/ScanJobs/7?x=1");
  EXPECT_EQ(esclJobURL("http://127.0.1.1/eSCL/ScanJobs", "ScanJobs/3"), "http://127.0.1.1/eSCL/ScanJobs/3");
  EXPECT_EQ(esclJobURL("http://127.0.1.1/eSCL/ScanJobs", "http://host-without-path"), "");
}

// A device still busy with the previous job answers the new job 503 for a few seconds.
TEST(ESCLDevices, JobCreationRetriesABurstOf503) {
  ESCLDeviceOptions o;
  o.BusyOnCreate = 4;
  auto run = scan(o, job("platen"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(run->named("POST", "/ScanJobs").size(), 5u);
  EXPECT_EQ(run->rec.pages.size(), 1u);
}

TEST(ESCLDevices, JobCreationGivesUpAfterTenBusyAnswers) {
  ESCLDeviceOptions o;
  o.BusyOnCreate = 100;
  auto run = scan(o, job("platen"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(), "eSCL отклонил ScanJobs (HTTP 503)");
  EXPECT_EQ(run->named("POST", "/ScanJobs").size(), 10u);
}

// HP LaserJet MFP M28w answers 503 for many seconds while it scans a page at high resolution
// (sane-airscan allows 30 x 1 s for NextDocument).
TEST(ESCLDevices, LongBurstOf503BeforeAPageIsWaitedOut) {
  ESCLDeviceOptions o;
  o.BusyBeforePage = 20;
  auto run = scan(o, job("platen"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(run->rec.pages.size(), 1u);
  EXPECT_EQ(run->named("GET", "/NextDocument").size(), 21u);
}

// A 404 before the first page while the scanner's status still says Processing: the job is
// not set up yet, not empty.
TEST(ESCLDevices, EarlyNotFoundWhileProcessingIsNotTheEnd) {
  ESCLDeviceOptions o;
  o.NotFoundBeforeFirst = 2;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(run->rec.pages.size(), 3u);
  EXPECT_GE(run->named("GET", "/ScannerStatus").size(), 2u);
}

TEST(ESCLDevices, NotFoundBeforeThePageOfAnIdleScannerStillMeansNoPages) {
  ESCLDeviceOptions o;
  o.FeederPages = 0;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(), "eSCL: нет страниц для сканирования");
  EXPECT_EQ(run->named("GET", "/NextDocument").size(), 1u);
}

// Brother MFC-L2710DW answers a false 404 (and reports its feeder empty) when the next page is
// asked for at once (sane-airscan's ESCL_NEXT_LOAD_DELAY note).
TEST(ESCLDevices, NextPageIsAskedAfterAShortPauseSoNoFalseEndCuts) {
  ESCLDeviceOptions o;
  o.PageDelayMs = 300;
  o.FalseNotFoundWindowMs = 100;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(run->rec.pages.size(), 3u);
}

// A simplex device takes a duplex job and delivers one side per sheet without a word; the
// capabilities say what it can do before a job is made.
TEST(ESCLDevices, DuplexOnASimplexDeviceIsRefusedBeforeAnyJob) {
  ESCLDeviceOptions o;
  o.Duplex = false;
  auto run = scan(o, job("adf_duplex"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(),
            "сканер не умеет сканировать обе стороны листа (дуплекс): выберите источник «АПД» для одной стороны");
  EXPECT_TRUE(run->named("POST", "/ScanJobs").empty());
}

TEST(ESCLDevices, FeederOnAFlatbedOnlyDeviceIsRefusedBeforeAnyJob) {
  ESCLDeviceOptions o;
  o.Adf = false;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(), "у сканера нет автоподатчика (АПД): выберите источник «Планшет»");
  EXPECT_TRUE(run->named("POST", "/ScanJobs").empty());
}

TEST(ColorPlan, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PlanColorMode({}, "bw").Request, "BlackAndWhite1");  // nothing known: as designed
  EXPECT_EQ(PlanColorMode(V{"RGB24"}, "bw").Convert, "bw");
  EXPECT_EQ(PlanColorMode(V{"RGB24"}, "bw").Request, "RGB24");
  EXPECT_EQ(PlanColorMode(V{"Grayscale8"}, "color").Request, "Grayscale8");
  EXPECT_EQ(PlanColorMode(V{"Grayscale8"}, "color").Convert, "");
  EXPECT_EQ(PlanColorMode(V{"BlackAndWhite1", "RGB24"}, "grayscale").Convert, "grayscale");
}

}  // namespace
}  // namespace pelorix::protocol
