/*
 * Runs the eSCL scan, probe and document functions, mostly against a simulated device on loopback,
 * and checks both what the caller gets and which HTTP requests the device saw. A scan test sets
 * device options, starts the device, builds a profile from its base URL, scans into a recorder and
 * then reads the device's request log. That log is the shared evidence for retries, for stopping
 * early and for the final DELETE of the job. Probe tests use fixed addresses because the probe
 * must find the well-known ports by itself, while scan tests let the system choose a port. The
 * parser and settings tests at the end need no device.
 */
#include "devsim/escl_device.h"
#include "protocol/escl.h"
#include "protocol/xml.h"
#include "scan_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pelorix::protocol {
namespace {

using devsim::ESCLDeviceOptions;
using devsim::Request;
using testing::ScanRecorder;

// Keeps the order of arrival; the scan table prints this list when a request count is wrong.
std::vector<std::string> methodsAndPaths(const std::vector<Request>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.Method + " " + r.Path);
  return out;
}

// Matches the end of the path because the job number stands in the middle:
// "/eSCL/ScanJobs/1/NextDocument" has 29 characters and the suffix 13, so the comparison starts at
// 16. The size test comes first because the unsigned subtraction would wrap on a shorter path.
int countPath(const std::vector<Request>& reqs, const std::string& suffix) {
  int n = 0;
  for (const auto& r : reqs)
    if (r.Path.size() >= suffix.size() && r.Path.compare(r.Path.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  return n;
}

// A failed start is recorded and gives null, so each caller has to assert the pointer before using
// it. ASSERT_TRUE cannot stand here, since it returns without a value.
std::unique_ptr<devsim::ESCLDevice> startDevice(ESCLDeviceOptions o, const std::string& addr = testing::FreePortAddress()) {
  auto d = devsim::StartESCLDevice(addr, o);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Message());
  return d.ok() ? std::move(*d) : nullptr;
}

// The base URL is taken from the running device because with port 0 the real port is known only
// after the start. The capability fields stay at their defaults.
ScannerInfo profileFor(const devsim::ESCLDevice& d) {
  ScannerInfo info;
  info.IP = testing::FreePortAddress();
  info.ESCLBaseURL = d.BaseURL();
  return info;
}

// A maxPages of 0 sets no limit: the feeder is read until the device ends the batch. The 300 DPI
// is what the table test expects back on each page.
ScanSettings settings(std::string source, int maxPages = 0) {
  ScanSettings s;
  s.Source = std::move(source);
  s.MaxPages = maxPages;
  s.DPI = 300;
  return s;
}

// Port 0 lets the system pick a free port, so tests do not collide with each other or with a real
// service.
ESCLDeviceOptions freePort() {
  ESCLDeviceOptions o;
  o.Port = 0;
  return o;
}

// One row of the scan table. The device function changes the default options and may be null, and
// pages counts what must reach the caller, also when the scan ends in an error.
struct ScanCase {
  std::string name;
  std::function<void(ESCLDeviceOptions&)> device;
  ScanSettings settings;
  int pages;
  std::string error;       // empty: success
  int nextDocuments;       // NextDocument requests the device must see
  bool deleted;            // a DELETE of the job must follow
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanESCLTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanESCLTable, PagesErrorsAndRequests) {
  const ScanCase& c = GetParam();
  ESCLDeviceOptions o = freePort();
  // Calling an empty std::function would throw, so rows that keep the default device are skipped
  // here.
  if (c.device) c.device(o);
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  ScanRecorder rec;
  ScanResult r = ScanESCL(core::Context::Background(), profileFor(*dev), rec.Callbacks(), nullptr, c.settings);
  EXPECT_EQ(r.Pages, c.pages);
  // The driver's own count and the pages handed to the callback are checked separately, so a page
  // that is counted but not delivered shows up.
  EXPECT_EQ(static_cast<int>(rec.pages.size()), c.pages);
  if (c.error.empty()) {
    EXPECT_FALSE(r.Err) << r.Err->Message();
  } else {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.error);
  }
  // The device is stopped before its log is read, so the counts below are taken from a finished
  // list.
  dev->Stop();
  auto reqs = dev->Log().All();
  EXPECT_EQ(countPath(reqs, "/NextDocument"), c.nextDocuments) << ::testing::PrintToString(methodsAndPaths(reqs));
  int deletes = 0;
  for (const auto& q : reqs)
    if (q.Method == "DELETE") ++deletes;
  EXPECT_EQ(deletes, c.deleted ? 1 : 0);
  // The job may be deleted only after the last page request, since the pages are fetched from
  // under the job's own address.
  if (c.deleted) EXPECT_EQ(reqs.back().Method, "DELETE");
  for (size_t i = 0; i < rec.pages.size(); ++i) {
    EXPECT_EQ(rec.pages[i].PageNumber, static_cast<int>(i) + 1);
    EXPECT_EQ(rec.pages[i].UsedProtocol, "escl");
    EXPECT_EQ(rec.pages[i].DPI, 300);
    EXPECT_EQ(rec.pages[i].Data.substr(0, 2), "\xFF\xD8");
  }
}

// A feeder scan needs one request more than it has pages, because only the answer after the last
// page tells the end: 3 pages take 4 requests, and 2 duplex sheets give 4 sides and take 5. A
// flatbed scan stops after its single page, and a page limit of 2 stops after 2 requests. Where no
// job address was obtained there is nothing to fetch or delete, so those rows expect 0 and false.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScanESCLTable,
    ::testing::Values(
        ScanCase{"FlatbedOnePageNoSecondRequest", nullptr, settings("platen"), 1, "", 1, true},
        ScanCase{"FeederThreePagesEndedBy404", nullptr, settings("adf"), 3, "", 4, true},
        ScanCase{"FeederEndedBy204", [](auto& o) { o.EndStatus = 204; }, settings("adf"), 3, "", 4, true},
        ScanCase{"DuplexDeliversBothSides", [](auto& o) { o.FeederPages = 2; }, settings("adf_duplex"), 4, "", 5, true},
        ScanCase{"EmptyFeederFirst404", [](auto& o) { o.FeederPages = 0; }, settings("adf"), 0,
                 "eSCL: нет страниц для сканирования", 1, true},
        ScanCase{"UnexpectedStatusAfterFeederPagesEndsBatch", [](auto& o) { o.EndStatus = 500; }, settings("adf"), 3,
                 "", 4, true},
        ScanCase{"UnexpectedStatusBeforeAnyPage",
                 [](auto& o) {
                   // With no pages the 500 answers the very first request and is an error. The row
                   // above gets the same status after three pages, and there it just ends the
                   // batch.
                   o.FeederPages = 0;
                   o.EndStatus = 500;
                 },
                 settings("adf"), 0, "ошибка eSCL NextDocument: HTTP 500", 1, true},
        ScanCase{"MaxPagesStopsEarly", nullptr, settings("adf", 2), 2, "", 2, true},
        ScanCase{"BusyOnceBeforeEachPage",
                 [](auto& o) {
                   // Each page costs one busy answer and one delivery, and the end costs one
                   // request: 2 × 2 + 1 = 5.
                   o.FeederPages = 2;
                   o.BusyBeforePage = 1;
                 },
                 settings("adf"), 2, "", 5, true},
        ScanCase{"RelativeLocation", [](auto& o) { o.Location = "relative"; }, settings("platen"), 1, "", 1, true},
        ScanCase{"AbsoluteLocation", [](auto& o) { o.Location = "absolute"; }, settings("platen"), 1, "", 1, true},
        ScanCase{"NoLocation", [](auto& o) { o.Location = "none"; }, settings("platen"), 0, "eSCL не вернул Location",
                 0, false},
        ScanCase{"JobRefused", [](auto& o) { o.RejectStatus = 409; }, settings("platen"), 0,
                 "eSCL отклонил ScanJobs (HTTP 409)", 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(ScanESCL, SendsTheSettingsDocumentAndDeletesTheJobAtItsLocation) {
  ESCLDeviceOptions o = freePort();
  o.Location = "relative";
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  ScannerInfo info = profileFor(*dev);
  info.ESCLBaseURL += "/";  // a trailing slash is dropped
  ScanSettings s = settings("adf_duplex");
  s.ColorMode = "grayscale";
  ScanRecorder rec;
  ScanResult r = ScanESCL(core::Context::Background(), info, rec.Callbacks(), nullptr, s);
  ASSERT_FALSE(r.Err);
  auto reqs = dev->Log().All();
  // Capabilities, job creation, at least one page request and the DELETE make four; the fixed
  // indexes below rely on it.
  ASSERT_GE(reqs.size(), 4u);
  // The device's own capabilities come first: they decide the mode and the region.
  EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "GET /eSCL/ScannerCapabilities");
  const Request& post = reqs[1];
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.Path, "/eSCL/ScanJobs");
  EXPECT_EQ(post.Header("content-type"), "text/xml; charset=utf-8");
  EXPECT_EQ(post.Header("user-agent"), "PelorixHub/1.0");
  EXPECT_EQ(post.Header("connection"), "close");
  EXPECT_EQ(XMLFirst(post.Body, "InputSource"), "Feeder");
  EXPECT_EQ(XMLFirst(post.Body, "Duplex"), "true");
  EXPECT_EQ(XMLFirst(post.Body, "ColorMode"), "Grayscale8");
  // The region is in three-hundredths of an inch. A4 is 210 × 297 mm: 210 / 25.4 × 300 gives 2480
  // and 297 / 25.4 × 300 gives 3508.
  EXPECT_EQ(XMLFirst(post.Body, "Width"), "2480");
  EXPECT_EQ(XMLFirst(post.Body, "Height"), "3508");
  EXPECT_EQ(XMLFirst(post.Body, "DocumentFormatExt"), "image/jpeg");
  EXPECT_EQ(reqs[2].Path, "/eSCL/ScanJobs/1/NextDocument");
  EXPECT_EQ(reqs.back().Method, "DELETE");
  EXPECT_EQ(reqs.back().Path, "/eSCL/ScanJobs/1");
  EXPECT_EQ(rec.statuses.front(), "Создание задания eSCL...");
  EXPECT_EQ(rec.statuses[1], "Сканирование страницы 1 (АПД / eSCL)...");
}

struct MimeCase {
  std::string contentType;
  std::string want;
};
void PrintTo(const MimeCase& c, std::ostream* os) { *os << '"' << c.contentType << '"'; }
class ESCLPageMime : public ::testing::TestWithParam<MimeCase> {};
// A declared image type is kept in its own spelling with the parameters cut off, while an empty or
// non-image type gives way to what the page bytes show. The page format is the same in all cases,
// so image/png is reported on the strength of the header alone.
TEST_P(ESCLPageMime, MediaTypeOfPage) {
  ESCLDeviceOptions o = freePort();
  o.PageContentType = GetParam().contentType;
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  ScanRecorder rec;
  ScanResult r = ScanESCL(core::Context::Background(), profileFor(*dev), rec.Callbacks(), nullptr, settings("platen"));
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(rec.pages.size(), 1u);
  EXPECT_EQ(rec.pages[0].MimeType, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Types, ESCLPageMime,
                         ::testing::Values(MimeCase{"Image/JPEG; charset=binary", "Image/JPEG"},
                                           MimeCase{"", "image/jpeg"},
                                           MimeCase{"application/octet-stream", "image/jpeg"},
                                           MimeCase{"image/png", "image/png"}));

// The page whose storing failed is still counted, so Pages is 2 although only the first page was
// accepted. The callback's own error comes back unchanged, and the job is deleted all the same.
TEST(ScanESCL, PageStoreFailureStopsWithThatErrorAndDeletes) {
  auto dev = startDevice(freePort());
  ASSERT_TRUE(dev);
  ScanRecorder rec;
  rec.onPage = [](const ScannedPage& p) -> Status {
    if (p.PageNumber == 2) return core::Error("диск заполнен");
    return core::OK();
  };
  ScanResult r = ScanESCL(core::Context::Background(), profileFor(*dev), rec.Callbacks(), nullptr, settings("adf"));
  EXPECT_EQ(r.Pages, 2);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "диск заполнен");
  dev->Stop();
  EXPECT_EQ(dev->Log().All().back().Method, "DELETE");
}

TEST(ScanESCL, CancelWhileWaitingForAPageReturnsAtOnceAndDeletes) {
  ESCLDeviceOptions o = freePort();
  o.HangAtPage = 2;
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Waiting for the second page request makes the cancel land while the driver waits for page 2.
    // If that request never comes, the cancel follows after ten seconds anyway, so the scan cannot
    // hang and the time check fails instead.
    dev->Log().WaitFor([](const auto& reqs) { return countPath(reqs, "/NextDocument") >= 2; }, std::chrono::seconds(10));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  ScanRecorder rec;
  ScanResult r = ScanESCL(ctx, profileFor(*dev), rec.Callbacks(), nullptr, settings("adf"));
  // The join comes before any ASSERT: returning early with a joinable thread would terminate the
  // whole test program.
  canceller.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Pages, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  // The DELETE may be logged after the scan has returned, so it is waited for instead of being
  // read at once.
  ASSERT_TRUE(dev->Log().WaitFor([](const auto& reqs) { return !reqs.empty() && reqs.back().Method == "DELETE"; },
                                 std::chrono::seconds(3)));
}

TEST(ScanESCL, CancelDuringBusyWaitEndsTheWait) {
  ESCLDeviceOptions o = freePort();
  // Enough busy answers that the device never gets to deliver a page before the cancel, which
  // comes after the first request.
  o.BusyBeforePage = 100;
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    dev->Log().WaitFor([](const auto& reqs) { return countPath(reqs, "/NextDocument") >= 1; }, std::chrono::seconds(10));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The empty callbacks also show that the driver runs when nobody listens for status.
  ScanResult r = ScanESCL(ctx, profileFor(*dev), {}, nullptr, settings("platen"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");
  dev->Stop();
  EXPECT_EQ(dev->Log().All().back().Method, "DELETE");
}

// Shortens only the pause between retries. The number of attempts stays the driver's own, so the
// test below still sees the real limit, and its pauses add up to about 0.3 seconds.
ESCLTiming fastTiming() {
  ESCLTiming t;
  t.Retry = std::chrono::milliseconds(10);
  return t;
}

TEST(ScanESCL, ThirtyBusyAnswersFailThePage) {
  ESCLDeviceOptions o = freePort();
  // Far above the limit of 30, so it is the driver that gives up and not the device that becomes
  // ready.
  o.BusyBeforePage = 1000;
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  ScanResult r =
      ScanESCLWithTiming(core::Context::Background(), profileFor(*dev), {}, nullptr, settings("adf"), fastTiming());
  EXPECT_EQ(r.Pages, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "ошибка eSCL NextDocument: HTTP 503");
  dev->Stop();
  auto reqs = dev->Log().All();
  EXPECT_EQ(countPath(reqs, "/NextDocument"), 30);
  EXPECT_EQ(reqs.back().Method, "DELETE");
}

TEST(ScanESCL, NoDeviceIsATransportError) {
  ScannerInfo info;
  // No base URL is given, so the driver has to build the address from the IP alone.
  info.IP = "127.0.1.2";  // nothing listens there
  ScanResult r = ScanESCL(core::Context::Background(), info, {}, nullptr, settings("platen"));
  ASSERT_TRUE(r.Err);
  // rfind with position 0 matches only at the start of the text. What follows the prefix depends
  // on the system's network error, so it is not compared.
  EXPECT_EQ(r.Err->Message().rfind("ошибка связи eSCL: ", 0), 0u) << r.Err->Message();
  ASSERT_NE(r.Err->Cause(), nullptr);
}

TEST(ScanESCL, HTTPSWithSelfSignedCertificate) {
  ESCLDeviceOptions o = freePort();
  o.TLS = true;
  auto dev = startDevice(o);
  ASSERT_TRUE(dev);
  // Makes sure the scan below really goes over TLS, as a plain HTTP device would let it pass too.
  ASSERT_EQ(dev->BaseURL().rfind("https://", 0), 0u);
  ScanRecorder rec;
  ScanResult r = ScanESCL(core::Context::Background(), profileFor(*dev), rec.Callbacks(), nullptr, settings("platen"));
  EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Pages, 1);
}

// --- probe ---

TEST(ProbeESCL, FindsDeviceOnlyOnPort8080) {
  ESCLDeviceOptions o;
  o.Port = 8080;
  auto dev = startDevice(o, "127.0.1.10");
  ASSERT_TRUE(dev);
  ScannerInfo info;
  // A generic name of this form, with the address in it, is replaced by the model the device
  // reports; the parser test below shows that a name of another form stays.
  info.Name = "Сканер (127.0.1.10)";
  ASSERT_TRUE(ProbeESCL(core::Context::Background(), "127.0.1.10", "", info, nullptr));
  EXPECT_TRUE(info.HasESCL);
  EXPECT_EQ(info.ESCLBaseURL, "http://127.0.1.10:8080/eSCL");
  EXPECT_EQ(info.Model, "Pelorix SimScan E100");
  EXPECT_EQ(info.Name, "Pelorix SimScan E100");
  EXPECT_EQ(info.Serial, "ESCL-0001");
  EXPECT_TRUE(info.SupportsPlaten);
  EXPECT_TRUE(info.SupportsADF);
  EXPECT_TRUE(info.SupportsDuplex);
  // Sizes are in thousandths of an inch: 2550 three-hundredths × 1000 / 300 = 8500.
  EXPECT_EQ(info.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(info.MaxPlatenHeight1000, 11693);
  EXPECT_EQ(info.SupportedDPIs, (std::vector<int>{75, 150, 300, 600}));
}

// Without its slash the hint equals an address the probe would try by itself. The single logged
// request shows that it is recognised as the same one and that one answer is enough.
TEST(ProbeESCL, HintWithTrailingSlashIsTriedFirstAndOnlyOnce) {
  auto dev = startDevice(ESCLDeviceOptions{}, "127.0.1.11");
  ASSERT_TRUE(dev);
  ScannerInfo info;
  ASSERT_TRUE(ProbeESCL(core::Context::Background(), "127.0.1.11", "http://127.0.1.11/eSCL/", info, nullptr));
  EXPECT_EQ(info.ESCLBaseURL, "http://127.0.1.11/eSCL");
  EXPECT_EQ(dev->Log().All().size(), 1u);
}

TEST(ProbeESCL, HTTPSOnly) {
  ESCLDeviceOptions o;
  o.TLS = true;
  o.Port = 443;
  auto dev = startDevice(o, "127.0.1.12");
  ASSERT_TRUE(dev);
  ScannerInfo info;
  ASSERT_TRUE(ProbeESCL(core::Context::Background(), "127.0.1.12", "", info, nullptr));
  // 443 is the default port of https, so it does not appear in the stored address.
  EXPECT_EQ(info.ESCLBaseURL, "https://127.0.1.12/eSCL");
}

TEST(ProbeESCL, NothingAnswersLeavesRecordUnchanged) {
  ScannerInfo info;
  info.Name = "x";
  // The whole record is compared, so a probe that fails after writing any compared field is
  // caught.
  ScannerInfo before = info;
  EXPECT_FALSE(ProbeESCL(core::Context::Background(), "127.0.1.13", "", info, nullptr));
  EXPECT_EQ(info, before);
}

TEST(ProbeESCL, CancelledContextProbesNothing) {
  // The device is running and could be found, so the empty log proves that the cancelled context
  // stopped the probe before its first request.
  auto dev = startDevice(ESCLDeviceOptions{}, "127.0.1.14");
  ASSERT_TRUE(dev);
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  ScannerInfo info;
  EXPECT_FALSE(ProbeESCL(ctx, "127.0.1.14", "", info, nullptr));
  EXPECT_TRUE(dev->Log().All().empty());
}

// --- documents ---

TEST(ParseESCLCapabilities, ResolutionsAreaAndName) {
  // The resolutions come unsorted, with a repeated 300, one tag without a prefix, a 2400 and a
  // word. The result is sorted and free of repeats, the unprefixed tag counts, and 2400 and "abc"
  // are left out.
  std::string caps =
      "<scan:ScannerCapabilities><pwg:MakeAndModel>HP X</pwg:MakeAndModel>"
      "<scan:Platen><scan:PlatenInputCaps><scan:MaxWidth>2550</scan:MaxWidth><scan:MaxHeight>300</scan:MaxHeight>"
      "</scan:PlatenInputCaps></scan:Platen>"
      "<scan:XResolution>300</scan:XResolution><scan:XResolution>75</scan:XResolution>"
      "<XResolution>1200</XResolution><scan:XResolution>2400</scan:XResolution>"
      "<scan:XResolution>300</scan:XResolution><scan:XResolution>600</scan:XResolution>"
      "<scan:XResolution>abc</scan:XResolution>"
      "<scan:Adf><scan:AdfSimplexInputCaps/></scan:Adf></scan:ScannerCapabilities>";
  ScannerInfo info;
  info.Name = "Бухгалтерия";
  // Set beforehand so that an untouched field can be told from a converted one: a height of 300
  // would otherwise give 300 × 1000 / 300 = 1000.
  info.MaxPlatenHeight1000 = 11700;
  parseESCLCapabilities(caps, info);
  EXPECT_EQ(info.Model, "HP X");
  EXPECT_EQ(info.Name, "Бухгалтерия");  // a user-given name stays
  EXPECT_EQ(info.SupportedDPIs, (std::vector<int>{75, 300, 600, 1200}));
  EXPECT_EQ(info.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(info.MaxPlatenHeight1000, 11700);  // 300 or below leaves the field
  EXPECT_TRUE(info.SupportsADF);
  EXPECT_FALSE(info.SupportsDuplex);
}

// Compares the whole text, so a change in element order, prefixes or spacing fails here even if
// the values stay right. The scanner record is empty, which shows that unknown maximum sizes do
// not shrink the region.
TEST(BuildESCLSettingsXML, ExactDocumentForA4Flatbed) {
  ScannerInfo info;
  ScanSettings s = settings("platen");
  s.ColorMode = "color";
  s.PaperSize = "a4";
  EXPECT_EQ(buildESCLSettingsXML(info, s),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings "
            "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
            "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.0</pwg:Version>"
            "<scan:Intent>Document</scan:Intent><pwg:ScanRegions><pwg:ScanRegion><pwg:Height>3508</pwg:Height>"
            "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:Width>2480</pwg:Width>"
            "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>"
            "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
            "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
            "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt><scan:XResolution>300</scan:XResolution>"
            "<scan:YResolution>300</scan:YResolution></scan:ScanSettings>");
}

TEST(BuildESCLSettingsXML, RegionsAndModes) {
  ScannerInfo info;
  ScanSettings s = settings("platen");
  s.PaperSize = "letter";
  std::string x = buildESCLSettingsXML(info, s);
  EXPECT_EQ(XMLFirst(x, "Width"), "2550");
  EXPECT_EQ(XMLFirst(x, "Height"), "3295");
  // With automatic paper size the feeder job asks for the full feeder area, here 2550 × 4200,
  // which is 8.5 × 14 inches.
  s.PaperSize = "auto";
  s.Source = "adf";
  s.ColorMode = "bw";
  x = buildESCLSettingsXML(info, s);
  EXPECT_EQ(XMLFirst(x, "Width"), "2550");
  EXPECT_EQ(XMLFirst(x, "Height"), "4200");
  EXPECT_EQ(XMLFirst(x, "InputSource"), "Feeder");
  EXPECT_EQ(XMLFirst(x, "ColorMode"), "BlackAndWhite1");
  // For one-sided feeding the element is left out altogether and not sent as false.
  EXPECT_EQ(x.find("Duplex"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::protocol
